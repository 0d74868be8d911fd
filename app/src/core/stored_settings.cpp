/*
 * Checks the page's settings and moves them between JSON and one file. storedSettingsProblem is
 * the gate in both directions: save refuses what it rejects, and load treats a file with such
 * content as unreadable. A load may therefore rename the file, while a save goes through a pending
 * file that takes the place of the old one as its last step.
 */
#include "core/stored_settings.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/files.hpp"

namespace locator {

namespace fs = std::filesystem;

namespace {
constexpr const char* kCannotStore = "The settings could not be stored";
}

std::string storedSettingsProblem(const tdl::Json& entries) {
    if (!entries.is_object()) return "the settings are not a set of entries";
    if (entries.size() > kMaxStoredSettingsEntries) {
        return fmt::format("more than {} entries", kMaxStoredSettingsEntries);
    }
    size_t bytes = 0;
    for (const auto& [key, value] : entries.items()) {
        if (!key.starts_with(kStoredSettingsKeyPrefix)) return fmt::format("the key \"{}\" is not the page's", key);
        if (!value.is_string()) return fmt::format("the entry \"{}\" is not a text", key);
        // Counts the raw key and text, without JSON quotes or escapes: "lanFinder.a" with the text
        // "dark" adds 11 + 4 = 15 bytes.
        bytes += key.size() + value.get_ref<const std::string&>().size();
    }
    if (bytes > kMaxStoredSettingsBytes) return fmt::format("more than {} KiB", kMaxStoredSettingsBytes / 1024);
    return {};
}

tdl::Result<StoredSettings> StoredSettings::inUserDataFolder() {
    auto root = userDataDirectory();
    if (!root) return tdl::fail(root.error());
    return StoredSettings(utf8Path(pathFromUtf8(*root) / kAppFolderName / "page-settings.json"));
}

tdl::Result<tdl::Json> StoredSettings::load() const {
    const fs::path file = pathFromUtf8(path_);
    std::error_code ec;
    if (!fs::exists(file, ec)) return tdl::Json::object();
    // A file far larger than a save can write is not ours: it is moved aside unread.
    const auto size = fs::file_size(file, ec);
    std::optional<tdl::Json> doc;
    // The limit is 2 × 256 KiB = 512 KiB. A failed size query leaves doc empty as well and leads
    // to the rename below.
    if (!ec && size <= 2 * kMaxStoredSettingsBytes) {
        std::ifstream in(file, std::ios::binary);
        // A file that cannot be opened is reported and stays where it is; the rename is for files
        // whose size or content rules them out.
        if (!in) return tdl::fail(fmt::format("read {}: cannot open it", path_));
        std::ostringstream text;
        text << in.rdbuf();
        if (auto parsed = tdl::parseJson(text.str()); parsed && storedSettingsProblem(*parsed).empty()) {
            doc = std::move(*parsed);
        }
    }
    if (doc) return *doc;
    fs::rename(file, pathFromUtf8(path_ + ".unreadable"), ec);
    if (ec) return tdl::fail(fmt::format("{} is unreadable and cannot be moved aside: {}", path_, ec.message()));
    return tdl::Json::object();
}

tdl::Status StoredSettings::save(const tdl::Json& entries) const {
    if (std::string problem = storedSettingsProblem(entries); !problem.empty()) {
        return tdl::fail(fmt::format("{}: {}.", kCannotStore, problem));
    }
    auto fail = [this](const tdl::Error& err) {
        return tdl::fail(fmt::format("{} in {}: {}.", kCannotStore, path_, err.message()));
    };
    if (auto made = makePrivateDirectories(utf8Path(pathFromUtf8(path_).parent_path())); !made)
        return fail(made.error());
    auto file = PendingFile::create(path_);
    if (!file) return fail(file.error());
    if (auto r = file->write(tdl::dumpCompact(entries)); !r) return fail(r.error());
    if (auto r = file->close(); !r) return fail(r.error());
    // Reached only after write and close have both succeeded; an earlier failure returns before
    // the stored file is replaced.
    if (auto r = file->replace(path_); !r) return fail(r.error());
    return {};
}

}  // namespace locator
