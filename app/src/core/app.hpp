#pragma once
// The application object: one per process. Owns the scan bookkeeping (at most one
// active scan), the event channel to the page and the identity rules.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/scan_event.hpp"
#include "core/shell.hpp"
#include "tdl/context.hpp"
#include "tdl/error.hpp"

namespace locator {

struct appMetadata {
    std::string name;
    std::string version;
};

struct AppInfo {
    std::string name;
    std::string version;
    std::string platform;
    std::string arch;
    std::string electronVersion;
};
tdl::Json toJson(const AppInfo& info);

inline constexpr const char* kDefaultAppName = "TESK Device Locator";
inline constexpr const char* kDefaultAppVersion = "1.0.0";

// Name and version from the embedded front-end package manifest, with the defaults
// for anything missing or unreadable.
appMetadata loadAppMetadata(std::string_view manifestJson);

class App {
public:
    explicit App(appMetadata meta);

    // The shell's start-up hook: from here on events reach the page.
    void startup(std::shared_ptr<Shell> shell);

    AppInfo GetAppInfo() const;

    // Scan bookkeeping.
    std::pair<std::int64_t, tdl::Context> beginScan();
    void finishScan(std::int64_t id);
    void stopActiveScan();
    bool isActiveScan(std::int64_t id) const;
    tdl::Status ensureActiveScan(std::int64_t id) const;

    // Drops the event before start-up; never blocks on the page.
    void emitScanEvent(ScanEvent event);

    // Serialises device-list emissions so each "diagnostic" is followed by its "devices".
    std::mutex& emitMutex() { return emitMu_; }

private:
    struct activeScan {
        std::int64_t id;
        tdl::Context ctx;
    };

    std::shared_ptr<Shell> shell() const;

    appMetadata meta_;
    mutable std::mutex shellMu_;
    std::shared_ptr<Shell> shell_;
    mutable std::mutex scanMu_;
    std::mutex emitMu_;
    std::optional<activeScan> active_;
    std::atomic<std::int64_t> nextScanID_{0};
};

}  // namespace locator
