// The child programs here are /bin/sh scripts only for convenience; production code
// never runs a shell.
#include "tdl/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tdl {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ProcessOptions shell(std::string script) { return {.argv = {"/bin/sh", "-c", std::move(script)}}; }

size_t openDescriptorCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// Gone, or a zombie: a killed grandchild waits for whichever reaper adopted it.
bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool eventually(const std::function<bool()>& condition, Clock::duration limit = 2s) {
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
constexpr Reader kStdout = &ChildProcess::readStdout;
constexpr Reader kStderr = &ChildProcess::readStderr;

// Blocking reads, as the callers of ChildProcess do them.
std::string readLine(ChildProcess& child, Reader read = kStdout) {
    std::string line;
    char c;
    for (Result<size_t> n; (n = (child.*read)({&c, 1})) && *n == 1 && c != '\n';) line += c;
    return line;
}
std::string readAll(ChildProcess& child, Reader read) {
    std::string text;
    char buffer[4096];
    for (Result<size_t> n; (n = (child.*read)(std::span<char>(buffer))) && *n > 0;) text.append(buffer, *n);
    return text;
}

std::string scratchPath(const std::string& name) {
    return testing::TempDir() + "process_test_" + std::to_string(::getpid()) + "_" + name;
}

// Every test must leave no descriptor open and no child running or unreaped.
class ProcessTest : public testing::Test {
protected:
    void SetUp() override { descriptorsBefore_ = openDescriptorCount(); }
    void TearDown() override {
        EXPECT_EQ(openDescriptorCount(), descriptorsBefore_) << "a descriptor was left open";
        errno = 0;
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left running or unreaped";
        EXPECT_EQ(errno, ECHILD);
    }

private:
    size_t descriptorsBefore_ = 0;
};

TEST_F(ProcessTest, RunsProgramsAndCapturesTheirOutput) {
    ASSERT_EQ(::setenv("TDL_PROCESS_TEST_MARK", "inherited", 1), 0);
    // Opened without close-on-exec, as careless code elsewhere in the application might.
    int stray = ::fcntl(2, F_DUPFD, 50);
    ASSERT_GE(stray, 50);
    const std::string strayPath = "/proc/$$/fd/" + std::to_string(stray);

    struct Case {
        const char* what;
        ProcessOptions options;
        ProcessOutput expected;
    };
    const Case cases[] = {
        {"both streams and the exit code", shell("printf out; printf err >&2; exit 3"), {3, 0, "out", "err"}},
        {"death by a signal", shell("printf partial; kill -KILL $$"), {-1, SIGKILL, "partial", ""}},
        {"argv reaches the program verbatim",
         {.argv = {"/bin/echo", "a  b", "$HOME", "*"}},
         {0, 0, "a  b $HOME *\n", ""}},
        {"standard input is the null device", shell("readlink /proc/self/fd/0"), {0, 0, "/dev/null\n", ""}},
        {"leads its own process group",
         shell("read -r _ _ _ _ group _ < /proc/$$/stat; [ \"$group\" = $$ ] && echo leader"),
         {0, 0, "leader\n", ""}},
        {"no stray descriptor", shell("[ -e " + strayPath + " ] && echo leaked || echo clean"), {0, 0, "clean\n", ""}},
        {"inherited environment", shell("echo \"${TDL_PROCESS_TEST_MARK-unset}\""), {0, 0, "inherited\n", ""}},
        {"replaced environment",
         {.argv = shell("echo \"$GREETING ${TDL_PROCESS_TEST_MARK-unset}\"").argv,
          .environment = std::vector<std::string>{"GREETING=hi"}},
         {0, 0, "hi unset\n", ""}},
        {"the group ends with the child", shell("sleep 30 & echo done"), {0, 0, "done\n", ""}},
        {"working directory", {.argv = shell("pwd -P").argv, .workingDirectory = "/proc"}, {0, 0, "/proc\n", ""}},
    };
    for (const auto& c : cases) {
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
    ::close(stray);
    ::unsetenv("TDL_PROCESS_TEST_MARK");
}

TEST_F(ProcessTest, ReportsWhyAProgramCouldNotStart) {
    struct Case {
        ProcessOptions options;
        std::string message;
    };
    const Case cases[] = {
        {{.argv = {"/no/such"}}, "start /no/such: No such file or directory"},
        {{.argv = {"/proc"}}, "start /proc: Permission denied"},
        {{.argv = {"/bin/true"}, .workingDirectory = "/no/such/dir"},
         "start /bin/true: working directory /no/such/dir: No such file or directory"},
        {{}, "start: empty command line"},
    };
    auto ctx = Context::background();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto run = runProcess(ctx, c.options);
        ASSERT_FALSE(run);
        EXPECT_EQ(run.error().message(), c.message);
        EXPECT_FALSE(isCancelled(run.error()));
        auto child = ChildProcess::start(ctx, c.options);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().message(), c.message);
    }
}

TEST_F(ProcessTest, ReadsLargeOutputOnBothStreamsWithoutBlocking) {
    // Standard error first: a reader that drained standard output to its end before
    // touching standard error would wait forever on a child blocked writing to it.
    constexpr size_t errSize = 4 << 20, outSize = 8 << 20;
    auto ctx = Context::background();
    Watchdog watchdog(ctx);
    auto out = runProcess(ctx, shell("head -c " + std::to_string(errSize) + " /dev/zero | tr '\\0' e >&2; head -c " +
                                     std::to_string(outSize) + " /dev/zero | tr '\\0' o"));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->exitCode, 0);
    ASSERT_EQ(out->standardError.size(), errSize);
    ASSERT_EQ(out->standardOutput.size(), outSize);
    EXPECT_TRUE(std::ranges::all_of(out->standardError, [](char c) { return c == 'e'; }));
    EXPECT_TRUE(std::ranges::all_of(out->standardOutput, [](char c) { return c == 'o'; }));
}

TEST_F(ProcessTest, CancellingARunKillsItsWholeGroupPromptly) {
    const std::string pids = scratchPath("pids");
    auto ctx = Context::background();
    Watchdog watchdog(ctx);
    std::optional<Result<ProcessOutput>> result;
    Clock::time_point returned;
    std::thread run([&] {
        result =
            runProcess(ctx, shell("sleep 30 & echo $$ $! > " + pids + ".tmp; mv " + pids + ".tmp " + pids + "; wait"));
        returned = Clock::now();
    });
    pid_t child = 0, grandchild = 0;
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(std::ifstream(pids) >> child >> grandchild); }, 10s))
        << "the child did not start";
    auto cancelled = Clock::now();
    ctx.cancel();
    run.join();
    std::filesystem::remove(pids);

    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_TRUE(isCancelled(result->error()));
    EXPECT_LT(returned - cancelled, 200ms);
    errno = 0;
    EXPECT_EQ(::kill(child, 0), -1);
    EXPECT_EQ(errno, ESRCH) << "the child was not reaped";
    EXPECT_TRUE(eventually([&] { return processGone(grandchild); })) << "the grandchild lives";
}

TEST_F(ProcessTest, AnAlreadyCancelledContextStartsNothing) {
    const std::string marker = scratchPath("marker");
    auto ctx = Context::background();
    ctx.cancel();
    auto run = runProcess(ctx, shell("touch " + marker));
    ASSERT_FALSE(run);
    EXPECT_TRUE(isCancelled(run.error()));
    auto child = ChildProcess::start(ctx, shell("touch " + marker));
    ASSERT_FALSE(child);
    EXPECT_TRUE(isCancelled(child.error()));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ProcessTest, ChildProcessStreamsOutputAndReportsTheExitCode) {
    auto ctx = Context::background();
    Watchdog watchdog(ctx);
    auto child = ChildProcess::start(ctx, shell("echo one; sleep 0.1; echo two; printf oops >&2; exit 5"));
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(readLine(*child), "one");
    EXPECT_EQ(readLine(*child), "two");
    EXPECT_EQ(readAll(*child, kStdout), "");
    EXPECT_EQ(readAll(*child, kStderr), "oops");
    auto code = child->wait();
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(*code, 5);
    EXPECT_EQ(child->wait().value_or(-2), 5) << "a second wait repeats the result";
}

TEST_F(ProcessTest, StoppingAChildProcessEndsItsWholeGroup) {
    struct Case {
        const char* how;
        // Stops the child and checks what it reports.
        std::function<void(std::optional<ChildProcess>&, const Context&)> stop;
    };
    const Case cases[] = {
        {"kill",
         [](std::optional<ChildProcess>& child, const Context&) {
             child->kill();
             auto code = child->wait();
             ASSERT_TRUE(code) << code.error().message();
             EXPECT_EQ(*code, -1);
             child->kill();  // harmless once reaped
         }},
        {"cancel the start context",
         [](std::optional<ChildProcess>& child, const Context& ctx) {
             ctx.cancel();
             EXPECT_EQ(readAll(*child, kStdout), "") << "reads end once the group is killed";
             auto code = child->wait();
             ASSERT_FALSE(code);
             EXPECT_TRUE(isCancelled(code.error()));
         }},
        {"destroy", [](std::optional<ChildProcess>& child, const Context&) { child.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        auto ctx = Context::background();
        Watchdog watchdog(ctx);
        std::optional<ChildProcess> child;
        {
            auto started = ChildProcess::start(ctx, shell("sleep 30 & echo $$ $!; wait"));
            ASSERT_TRUE(started) << started.error().message();
            child.emplace(std::move(*started));
        }
        pid_t pid = 0, grandchild = 0;
        ASSERT_TRUE(std::istringstream(readLine(*child)) >> pid >> grandchild);
        auto before = Clock::now();
        c.stop(child, ctx);
        EXPECT_LT(Clock::now() - before, 200ms);
        child.reset();
        errno = 0;
        EXPECT_EQ(::kill(pid, 0), -1);
        EXPECT_EQ(errno, ESRCH) << "the child was not reaped";
        EXPECT_TRUE(eventually([&] { return processGone(grandchild); })) << "the grandchild lives";
    }
}

TEST_F(ProcessTest, RunsFromManyThreadsAtOnce) {
    auto ctx = Context::background();
    Watchdog watchdog(ctx);
    std::atomic<int> good = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                auto word = std::to_string(t * 100 + i);
                auto out = runProcess(ctx, {.argv = {"/bin/echo", word}});
                if (out && out->exitCode == 0 && out->standardOutput == word + "\n") ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 80);
}

// Children are forked on a thread that lives as long as the application, so one
// started from a short-lived thread survives that thread but not the application.
TEST_F(ProcessTest, ChildrenDieWithTheApplication) {
    auto ctx = Context::background();
    Watchdog watchdog(ctx);
    auto app = ChildProcess::start(ctx, {.argv = {TDL_PROCESS_TEST_HELPER}});
    ASSERT_TRUE(app) << app.error().message();
    const std::string line = readLine(*app);
    ASSERT_FALSE(line.empty()) << readAll(*app, kStderr);
    const pid_t sleeper = std::stoi(line);

    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(processGone(sleeper)) << "the child died with the thread that started it";
    app->kill();
    EXPECT_EQ(app->wait().value_or(0), -1);
    EXPECT_TRUE(eventually([&] { return processGone(sleeper); })) << "the child outlived the application";
    if (!processGone(sleeper)) ::kill(sleeper, SIGKILL);
}

}  // namespace
}  // namespace tdl
