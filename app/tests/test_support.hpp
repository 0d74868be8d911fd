#pragma once
// Shared test doubles: scratch directories, a stand-in scanner helper and a shell that
// records the events it is asked to send.
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/shell.hpp"
#include "platform/files.hpp"
#include "scan/scanner_client.hpp"
#include "session/scan_session.hpp"
#include "tdl/json.hpp"
#include "test_processes.hpp"

namespace locator::testing {

namespace fs = std::filesystem;

// A scratch directory removed after the test.
struct TempDir {
    fs::path path;
    TempDir() {
#ifdef _WIN32
        static std::atomic<int> counter = 0;
        path = fs::temp_directory_path() /
               ("tdl-client-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++));
        fs::create_directories(path);
#else
        char tmpl[] = "/tmp/tdl-client-XXXXXX";
        path = mkdtemp(tmpl);
#endif
    }
    ~TempDir() { fs::remove_all(path); }
};

// Sets (or, given nullptr, unsets) an environment variable for the test's duration and
// puts back what was there before.
struct ScopedEnv {
    std::string name;
    std::optional<std::string> saved;
    ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
        if (const char* old = std::getenv(name.c_str())) saved = old;
        set(value);
    }
    ~ScopedEnv() { set(saved ? saved->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const char* value) const {
#ifdef _WIN32
        // An empty value removes the variable there.
        (void)_putenv_s(name.c_str(), value != nullptr ? value : "");
#else
        if (value != nullptr)
            setenv(name.c_str(), value, 1);
        else
            unsetenv(name.c_str());
#endif
    }
};

using tdl::test::processGone;

// A stand-in helper: a copy of helper_stand_in.cpp's program, run in place of the real
// one, doing the steps it is given (listed there).
struct FakeHelper {
    TempDir dir;
    fs::path program = dir.path / kScannerFileName;
    explicit FakeHelper(const std::string& steps) {
        fs::copy_file(pathFromUtf8(TDL_HELPER_STAND_IN), program);
        setSteps(steps);
        std::string p = utf8Path(program);
        setScannerPathResolver([p]() -> tdl::Result<std::string> { return p; });
    }
    ~FakeHelper() { setScannerPathResolver(nullptr); }
    FakeHelper(const FakeHelper&) = delete;
    FakeHelper& operator=(const FakeHelper&) = delete;
    void setSteps(const std::string& steps) const {
        std::ofstream(fs::path(program).replace_extension(".steps"), std::ios::binary) << steps << "\n";
    }
    // Where the step "log" writes: one line per run.
    fs::path log() const { return dir.path / "calls.log"; }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::ifstream in(log());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
};

// A shell that records every event it is asked to send.
class RecordingShell : public Shell {
public:
    tdl::Context context() const override { return ctx; }
    void emitEvent(const std::string& name, const std::string& payload) override {
        std::lock_guard lock(mu);
        events.push_back({name, tdl::parseJson(payload).value()});
    }
    std::vector<tdl::Json> payloads() {
        std::lock_guard lock(mu);
        std::vector<tdl::Json> out;
        for (auto& [n, p] : events) out.push_back(p);
        return out;
    }
    std::vector<std::string> types() {
        std::vector<std::string> out;
        for (const auto& p : payloads()) out.push_back(p.value("type", ""));
        return out;
    }
    // Records the dialog's options and answers with dialogAnswer.
    tdl::Result<std::string> saveFileDialog(const SaveDialogOptions& options) override {
        std::lock_guard lock(mu);
        dialogs.push_back(options);
        return dialogAnswer;
    }
    void openURL(const std::string& url) override {
        std::lock_guard lock(mu);
        openedURLs.push_back(url);
    }
    tdl::Context ctx = tdl::Context::background();
    std::mutex mu;
    std::vector<std::pair<std::string, tdl::Json>> events;
    tdl::Result<std::string> dialogAnswer = std::string();
    std::vector<SaveDialogOptions> dialogs;
    std::vector<std::string> openedURLs;
};

// A scan session without the application: keeps what the scan sends the page and
// answers "active" for scan until stop().
class RecordingSession : public ScanSession {
public:
    void emitScanEvent(ScanEvent event) override {
        auto payload = tdl::parseJson(scanEventJson(event)).value();
        std::lock_guard lock(mu);
        events.push_back(std::move(payload));
    }
    void emitUnifiedDevices(std::int64_t id, const EvidenceStore&, const ScanSettings&) override {
        std::lock_guard lock(mu);
        if (isActiveScan(id)) ++deviceLists;
    }
    bool isActiveScan(std::int64_t id) const override { return id == scan && !ctx.cancelled(); }
    tdl::Status ensureActiveScan(std::int64_t id) const override {
        if (isActiveScan(id)) return {};
        return tdl::fail(tdl::Error::cancelled());
    }
    const TeskIdentityRules& rules() const override { return identityRules; }
    std::string userAgent() const override { return agent; }

    void stop() { ctx.cancel(); }
    std::vector<tdl::Json> payloads() {
        std::lock_guard lock(mu);
        return events;
    }

    std::int64_t scan = 1;
    tdl::Context ctx = tdl::Context::background();
    TeskIdentityRules identityRules = defaultTeskIdentityRules();
    std::string agent = "TESK Device Locator/1.2.3";
    std::mutex mu;
    std::vector<tdl::Json> events;
    int deviceLists = 0;
};

}  // namespace locator::testing
