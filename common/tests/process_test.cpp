// What child processes do the same way on every system. The children are the helper
// program (process_test_helper.cpp); what differs is tested beside each system's shims.
#include "tdl/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_test_support.hpp"

namespace tdl::test {
namespace {

TEST_F(ProcessTest, RunsProgramsAndCapturesTheirOutput) {
    // The mark is set before any child starts: one row expects to inherit it, while the
    // replaced-environment row expects "unset", which shows that a given environment replaces ours
    // instead of adding to it.
    setVariable("TDL_PROCESS_TEST_MARK", "inherited \xc3\xa9");
    const RunCase cases[] = {
        {"both streams and the exit code", helper({"out", "out", "err", "err", "exit", "3"}), {3, 0, "out", "err"}},
        {"standard input is the null device", helper({"stdin"}), {0, 0, "eof\n", ""}},
        {"inherited environment", helper({"env", "TDL_PROCESS_TEST_MARK"}), {0, 0, "inherited \xc3\xa9\n", ""}},
        {"replaced environment",
         {.argv = helper({"env", "GREETING", "env", "ZED", "env", "TDL_PROCESS_TEST_MARK"}).argv,
          .environment = std::vector<std::string>{"ZED=z", "GREETING=hi w\xc3\xb6rld"}},
         {0, 0, "hi w\xc3\xb6rld\nz\nunset\n", ""}},
        {"what the child leaves running ends with it", helper({"grandchild", "out", "done"}), {0, 0, "done", ""}},
    };
    // The last row's grandchild sleeps 30 s while holding the run's output streams. A run that
    // waited for those streams to close without ending the group would last until the watchdog
    // cancels it at 20 s, and expectRun would then report an error instead of "done".
    for (const auto& c : cases) expectRun(c);
    setVariable("TDL_PROCESS_TEST_MARK", nullptr);
}

TEST_F(ProcessTest, RunsInTheGivenWorkingDirectory) {
    // A blank, a two-byte and a three-byte character: the name must survive the conversion from
    // UTF-8 to the system's form and back.
    const std::string name = "dir \xc3\xa9 \xe4\xb8\xad";
    const auto dir = pathOf(scratchPath(name));
    std::filesystem::create_directory(dir);
    auto ctx = Context::background();
    Watchdog watchdog(ctx);
    auto options = helper({"cwd"});
    options.workingDirectory = textOf(dir);
    auto out = runProcess(ctx, options);
    ASSERT_TRUE(out) << out.error().message();
    // The child may see its directory under another spelling, for example through a symbolic link,
    // so only the last part is compared as text. The file system then decides whether both paths
    // mean the same directory.
    ASSERT_TRUE(out->standardOutput.ends_with(name + "\n")) << out->standardOutput;
    // Drops the newline, which the assertion above has shown to be there, so that the rest is a
    // usable path.
    out->standardOutput.pop_back();
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::equivalent(pathOf(out->standardOutput), dir, ec)) << out->standardOutput;
    std::filesystem::remove(dir);
}

TEST_F(ProcessTest, ReportsWhyAProgramCouldNotStart) {
    auto ctx = Context::background();
    // Both ways to start a child must fail with the same text, and runProcess must not pass a
    // failed start off as a cancellation.
    for (const auto& c : startFailures()) {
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
    auto out = runProcess(ctx, helper({"flood-err", std::to_string(errSize), "flood-out", std::to_string(outSize)}));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->exitCode, 0);
    ASSERT_EQ(out->standardError.size(), errSize);
    ASSERT_EQ(out->standardOutput.size(), outSize);
    // Sizes alone would not notice bytes swapped between the streams. The helper fills standard
    // error with 'e' and standard output with 'o', and checking a single bool keeps megabytes of
    // text out of a failure message.
    EXPECT_TRUE(std::ranges::all_of(out->standardError, [](char c) { return c == 'e'; }));
    EXPECT_TRUE(std::ranges::all_of(out->standardOutput, [](char c) { return c == 'o'; }));
}

TEST_F(ProcessTest, CancellingARunKillsItsWholeGroupPromptly) {
    const std::string pids = scratchPath("pids");
    auto ctx = Context::background();
    Watchdog watchdog(ctx);
    std::optional<Result<ProcessOutput>> result;
    Clock::time_point returned;
    // runProcess blocks until the child ends, so it runs on a thread of its own while this one
    // cancels. The thread writes result and returned, and they are read only after join, so they
    // need no lock.
    std::thread run([&] {
        result = runProcess(ctx, helper({"grandchild", "pidfile", pids, "sleep", "30000"}));
        returned = Clock::now();
    });
    ProcessId child = 0, grandchild = 0;
    // The helper writes a temporary file and renames it, so the file appears with both numbers in
    // it. Each poll opens it afresh, and the grandchild is already started by then.
    ASSERT_TRUE(eventually([&] { return static_cast<bool>(std::ifstream(pathOf(pids)) >> child >> grandchild); }, 10s))
        << "the child did not start";
    auto cancelled = Clock::now();
    ctx.cancel();
    run.join();
    std::filesystem::remove(pathOf(pids));

    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_TRUE(isCancelled(result->error()));
    EXPECT_LT(returned - cancelled, 200ms);
    // A cancelled run returns only when its own child is gone, so this is checked at once. The
    // grandchild is not our child and may take a moment longer to disappear, hence the polling.
    EXPECT_TRUE(processGone(child)) << "the child lives";
    EXPECT_TRUE(eventually([&] { return processGone(grandchild); })) << "the grandchild lives";
}

TEST_F(ProcessTest, AnAlreadyCancelledContextStartsNothing) {
    const std::string marker = scratchPath("marker");
    auto ctx = Context::background();
    ctx.cancel();
    auto run = runProcess(ctx, helper({"touch", marker}));
    ASSERT_FALSE(run);
    EXPECT_TRUE(isCancelled(run.error()));
    auto child = ChildProcess::start(ctx, helper({"touch", marker}));
    ASSERT_FALSE(child);
    EXPECT_TRUE(isCancelled(child.error()));
    // The touch step creates the marker, so the file would betray a child that ran in spite of the
    // cancelled context.
    EXPECT_FALSE(std::filesystem::exists(pathOf(marker)));
}

TEST_F(ProcessTest, ChildProcessStreamsOutputAndReportsTheExitCode) {
    auto ctx = Context::background();
    Watchdog watchdog(ctx);
    auto child =
        ChildProcess::start(ctx, helper({"out", "one\n", "sleep", "100", "out", "two\n", "err", "oops", "exit", "5"}));
    ASSERT_TRUE(child) << child.error().message();
    // The helper flushes each piece and pauses 100 ms between the two lines, so the first line can
    // arrive while the child is still running.
    EXPECT_EQ(readLine(*child), "one");
    EXPECT_EQ(readLine(*child), "two");
    EXPECT_EQ(readAll(*child, kStdout), "");
    // Standard error is read only after standard output has ended. That order is fine for four
    // bytes, which fit in the pipe; the large-output test covers what does not.
    EXPECT_EQ(readAll(*child, kStderr), "oops");
    auto code = child->wait();
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(*code, 5);
    // The fallback -2 stands for a failed wait and cannot be confused with the expected 5 or with
    // the -1 of a killed child.
    EXPECT_EQ(child->wait().value_or(-2), 5) << "a second wait repeats the result";

    // The identifier the system gives the child, as the child itself sees it.
    auto counted = ChildProcess::start(ctx, helper({"pids"}));
    ASSERT_TRUE(counted) << counted.error().message();
    const std::string id = std::to_string(counted->processId());
    // The helper prints its own pid, a blank and 0, as it has no grandchild. For pid 412 the line
    // is "412 0" and its first four characters must be "412 "; including the blank keeps a longer
    // number from matching.
    EXPECT_EQ(readLine(*counted).substr(0, id.size() + 1), id + " ");
    EXPECT_EQ(counted->wait().value_or(-2), 0);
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
             // A child ended by kill still gives a successful wait, with -1 as its code; the
             // cancelled case below gets an error from wait instead.
             EXPECT_EQ(*code, -1);
             child->kill();  // harmless once it is gone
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
            auto started = ChildProcess::start(ctx, helper({"grandchild", "pids", "sleep", "30000"}));
            ASSERT_TRUE(started) << started.error().message();
            // The child moves into an optional so that the "destroy" case can run its destructor
            // at a chosen moment, with no other owner left in scope.
            child.emplace(std::move(*started));
        }
        ProcessId pid = 0, grandchild = 0;
        // The helper prints this line after starting the grandchild, so both processes exist
        // before the stop is timed.
        ASSERT_TRUE(std::istringstream(readLine(*child)) >> pid >> grandchild);
        auto before = Clock::now();
        c.stop(child, ctx);
        EXPECT_LT(Clock::now() - before, 200ms);
        // Does nothing after the "destroy" case, and releases the ended child in the other two.
        child.reset();
        EXPECT_TRUE(processGone(pid)) << "the child lives";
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
                // Every run gets its own word, so output delivered to the wrong run is noticed:
                // thread 3 in round 7 expects "307".
                auto word = std::to_string(t * 100 + i);
                auto out = runProcess(ctx, helper({"out", word}));
                // The threads only count successes; the one assertion follows the joins and
                // expects 8 * 10 = 80.
                if (out && out->exitCode == 0 && out->standardOutput == word) ++good;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, 80);
}

// A child started from a short-lived thread survives that thread but not the
// application, even one killed without a chance to clean up.
TEST_F(ProcessTest, ChildrenDieWithTheApplication) {
    auto ctx = Context::background();
    Watchdog watchdog(ctx);
    auto app = ChildProcess::start(ctx, helper({"app", "sleep", "30000"}));
    ASSERT_TRUE(app) << app.error().message();
    ProcessId appId = 0, sleeper = 0;
    ASSERT_TRUE(std::istringstream(readLine(*app)) >> appId >> sleeper) << readAll(*app, kStderr);

    // The helper joined the starting thread before it printed the pids, so that thread has already
    // ended. The pause gives a death tied to it time to show.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(processGone(sleeper)) << "the child died with the thread that started it";
    // Kills the application alone, so that the sleeper's end has to follow from the application's.
    // The sleeper is checked before app is waited for or destroyed, so neither of those can be
    // what ended it.
    killProcessOnly(appId);
    EXPECT_EQ(readAll(*app, kStdout), "");  // the application is gone
    EXPECT_TRUE(eventually([&] { return processGone(sleeper); })) << "the child outlived the application";
    EXPECT_TRUE(app->wait());
    // After a failure, keeps the sleeper from running on for the rest of its 30 s.
    if (!processGone(sleeper)) killProcessOnly(sleeper);
}

}  // namespace
}  // namespace tdl::test
