#pragma once
// The page's stored settings, kept by the application in the user's data folder. A
// browser keeps a page's storage per address and port, and the window's page is served
// on a new port each start: kept there, every start would begin with the defaults. The
// page hands over and reads back its whole set of entries (key → text); what it keeps
// in them is the page's own business.
#include <string>

#include "tdl/error.hpp"
#include "tdl/json.hpp"

namespace locator {

// What the page may keep: keys of its own prefix, and little of it.
inline constexpr const char* kStoredSettingsKeyPrefix = "lanFinder.";
inline constexpr size_t kMaxStoredSettingsEntries = 64;
inline constexpr size_t kMaxStoredSettingsBytes = 256 * 1024;

class StoredSettings {
public:
    // Keeps the entries in the file at path, making its folder when needed.
    explicit StoredSettings(std::string path) : path_(std::move(path)) {}

    // The file in the user's data folder: <data>/TESKDeviceLocator/page-settings.json.
    [[nodiscard]] static tdl::Result<StoredSettings> inUserDataFolder();

    // The stored entries, an empty object when there are none yet. A file that is not a
    // set of entries (damaged, or written by something else) is moved aside to
    // "<path>.unreadable" rather than overwritten by the next save.
    [[nodiscard]] tdl::Result<tdl::Json> load() const;

    // Replaces every entry with entries (an object of texts), written whole in one step.
    [[nodiscard]] tdl::Status save(const tdl::Json& entries) const;

    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Empty when entries is something the page may keep; else why not.
[[nodiscard]] std::string storedSettingsProblem(const tdl::Json& entries);

}  // namespace locator
