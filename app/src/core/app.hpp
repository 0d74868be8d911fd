#pragma once
// The application object: one per process. Owns the scan bookkeeping (at most one
// active scan), the event channel to the page and the identity rules.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/scan_settings.hpp"
#include "config/unified_scan_options.hpp"
#include "core/export_file.hpp"
#include "core/shell.hpp"
#include "evidence/evidence_store.hpp"
#include "evidence/identity_rules.hpp"
#include "scan/unified_scan.hpp"
#include "session/scan_session.hpp"
#include "tdl/context.hpp"
#include "tdl/error.hpp"

namespace locator {

struct AppMetadata {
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
AppMetadata loadAppMetadata(std::string_view manifestJson);

class App final : public ScanSession {
public:
    explicit App(AppMetadata meta);
    // Stops the active scan and waits for every background scan task.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The shell's start-up hook: from here on events reach the page.
    void startup(std::shared_ptr<Shell> shell);

    AppInfo GetAppInfo() const;

    // Scan bookkeeping.
    std::pair<std::int64_t, tdl::Context> beginScan();
    void finishScan(std::int64_t id);
    void stopActiveScan();

    // The running scan's view of the application.
    bool isActiveScan(std::int64_t id) const override;
    tdl::Status ensureActiveScan(std::int64_t id) const override;
    void emitScanEvent(ScanEvent event) override;
    void emitUnifiedDevices(std::int64_t scanID, const EvidenceStore& store, const ScanSettings& settings) override;
    const TeskIdentityRules& rules() const override { return rules_; }
    std::string userAgent() const override { return meta_.name + "/" + meta_.version; }

    // Scans. UnifiedScan blocks until the scan is stopped or fails and returns that
    // error; StartUnifiedScan and StartStreamingScan return the new scan's identifier
    // at once and report through events.
    tdl::Status UnifiedScan(UnifiedScanOptions options);
    tdl::Result<std::int64_t> StartUnifiedScan(UnifiedScanOptions options);
    std::int64_t StartStreamingScan(std::vector<std::string> interfaceNames, ScanOptions options);
    // What unified scans run; set before the first scan (tests put fakes here).
    void setUnifiedScanSeams(UnifiedScanSeams seams);

    // Save dialog and file write: true when written, false when the user cancelled.
    tdl::Result<bool> SaveExportFile(ExportFileRequest request);
    // Opens http://ADDRESS (IPv6 in brackets) in the default browser; only hexadecimal
    // digits, ":" and "." are accepted, so no host name or other text reaches the shell.
    tdl::Status OpenDevicePage(std::string address);

private:
    struct ActiveScan {
        std::int64_t id;
        tdl::Context ctx;
    };

    std::shared_ptr<Shell> shell() const;
    // Runs fn on a thread of its own, joined by the destructor (finished ones sooner).
    void spawn(std::function<void()> fn);

    AppMetadata meta_;
    const TeskIdentityRules rules_;  // loaded once, read by every scan
    mutable std::mutex shellMu_;
    std::shared_ptr<Shell> shell_;
    mutable std::mutex scanMu_;
    std::mutex listMu_;  // device-list emissions, one at a time
    std::mutex emitMu_;  // sending events
    std::optional<ActiveScan> active_;
    std::atomic<std::int64_t> nextScanID_{0};
    UnifiedScanSeams seams_;
    struct Task {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex tasksMu_;
    std::list<Task> tasks_;
};

}  // namespace locator
