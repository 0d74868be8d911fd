#pragma once
// What the process tests share: the helper program (process_test_helper.cpp) that plays
// every child, bounded waits, blocking reads, and a fixture that fails a test which
// leaves a handle open or a child unreaped. The system's side of them lives in
// process_posix_test.cpp and process_windows_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tdl/process.hpp"
#include "test_processes.hpp"

namespace tdl::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Per system.
std::string helperProgram();
size_t openHandleCount();
bool childLeftUnreaped();
// Kills that process alone, not its group or job.
void killProcessOnly(ProcessId pid);
// Sets (or with nullptr removes) a variable of this process's environment.
void setVariable(const std::string& name, const char* value);
struct StartFailure {
    ProcessOptions options;
    std::string message;
};
std::vector<StartFailure> startFailures();

// The helper, doing steps.
inline ProcessOptions helper(std::vector<std::string> steps) {
    steps.insert(steps.begin(), helperProgram());
    return {.argv = std::move(steps)};
}

inline bool eventually(const std::function<bool()>& condition, Clock::duration limit = 2s) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
        if (condition()) return true;
    }
    return condition();
}

// Cancels target if the test runs too long, so a hang fails the test instead of the suite.
class Watchdog {
public:
    explicit Watchdog(Context target, std::chrono::seconds limit = 20s)
        : thread_([this, target, limit] {
              if (sleepFor(guard_, limit)) target.cancel();
          }) {}
    ~Watchdog() {
        guard_.cancel();
        thread_.join();
    }

private:
    Context guard_ = Context::background();
    std::thread thread_;
};

using Reader = Result<size_t> (ChildProcess::*)(std::span<char>);
inline constexpr Reader kStdout = &ChildProcess::readStdout;
inline constexpr Reader kStderr = &ChildProcess::readStderr;

// Blocking reads, as the callers of ChildProcess do them.
inline std::string readLine(ChildProcess& child, Reader read = kStdout) {
    std::string line;
    char c;
    for (Result<size_t> n; (n = (child.*read)({&c, 1})) && *n == 1 && c != '\n';) line += c;
    return line;
}
inline std::string readAll(ChildProcess& child, Reader read) {
    std::string text;
    char buffer[4096];
    for (Result<size_t> n; (n = (child.*read)(std::span<char>(buffer))) && *n > 0;) text.append(buffer, *n);
    return text;
}

// Runs a child to its end and checks everything it reports.
struct RunCase {
    const char* what;
    ProcessOptions options;
    ProcessOutput expected;
};
inline void expectRun(const RunCase& c) {
    SCOPED_TRACE(c.what);
    auto ctx = Context::background();
    Watchdog watchdog(ctx);
    auto out = runProcess(ctx, c.options);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->exitCode, c.expected.exitCode);
    EXPECT_EQ(out->signal, c.expected.signal);
    EXPECT_EQ(out->standardOutput, c.expected.standardOutput);
    EXPECT_EQ(out->standardError, c.expected.standardError);
}

// Paths in UTF-8, as ProcessOptions carries them.
inline std::filesystem::path pathOf(const std::string& utf8) { return std::u8string(utf8.begin(), utf8.end()); }
inline std::string textOf(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return {text.begin(), text.end()};
}

// A fresh path in the temporary folder (tests of several builds may run at once).
inline std::string scratchPath(const std::string& name) {
    return testing::TempDir() + "process_test_" + std::to_string(std::random_device()()) + "_" + name;
}

// Every test must leave no handle open and no child running or unreaped.
class ProcessTest : public testing::Test {
protected:
    void SetUp() override { handlesBefore_ = openHandleCount(); }
    void TearDown() override {
        EXPECT_EQ(openHandleCount(), handlesBefore_) << "a handle was left open";
        EXPECT_FALSE(childLeftUnreaped()) << "a child was left running or unreaped";
    }

private:
    size_t handlesBefore_ = 0;
};

}  // namespace tdl::test
