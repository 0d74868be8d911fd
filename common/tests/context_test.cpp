#include "tdl/context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <semaphore>
#include <thread>

using namespace std::chrono_literals;

TEST(Context, CancellationFlowsDownNeverUp) {
    auto root = tdl::Context::background();
    auto pass = root.child();
    auto provider = pass.child();
    auto sibling = root.child();

    provider.cancel();
    EXPECT_TRUE(provider.cancelled());
    EXPECT_FALSE(pass.cancelled());

    pass.cancel();
    EXPECT_FALSE(root.cancelled());
    EXPECT_FALSE(sibling.cancelled());

    root.cancel();
    EXPECT_TRUE(sibling.cancelled());
    // A child made after the cancel starts cancelled.
    EXPECT_TRUE(root.child().cancelled());
    ASSERT_FALSE(sibling.err());
    EXPECT_TRUE(tdl::isCancelled(sibling.err().error()));
}

TEST(Context, ChildOutlivingParentHandleStillCancels) {
    tdl::Context child = [] {
        auto root = tdl::Context::background();
        auto c = root.child();
        root.cancel();
        return c;
    }();
    EXPECT_TRUE(child.cancelled());
}

TEST(Context, SleepWakesOnCancel) {
    auto ctx = tdl::Context::background();
    std::jthread t([&] {
        std::this_thread::sleep_for(50ms);
        ctx.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = tdl::sleepFor(ctx.child(), 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Scan cancelled");

    EXPECT_TRUE(tdl::sleepFor(tdl::Context::background(), 1ms));
}

TEST(Error, WrapKeepsCauseAndKind) {
    auto inner = tdl::Error::cancelled();
    auto outer = tdl::Error::wrap("run scanner", inner);
    EXPECT_EQ(outer.message(), "run scanner: Scan cancelled");
    EXPECT_TRUE(tdl::isCancelled(outer));
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->message(), "Scan cancelled");
    EXPECT_FALSE(tdl::isCancelled(tdl::Error::wrap("create scanner cache", tdl::Error("denied"))));
    EXPECT_FALSE(tdl::isCancelled(tdl::Error("Scan cancelled")));  // by kind, not by text
}

// A cancel hands the end of its callbacks over to a waiter that is leaving through a
// semaphore. One build's semaphore could miss a release that came while its waiter was
// going to sleep, and hold the waiter for ever: a stuck find, a call that never returned.
// Two threads hand a semaphore pair back and forth, each handover a chance to miss.
TEST(Context, SemaphoreHandoversAreNeverMissed) {
    auto rounds = std::async(std::launch::async, [] {
        std::binary_semaphore ping{0}, pong{0};
        constexpr int kRounds = 200000;
        std::jthread other([&] {
            for (int i = 0; i < kRounds; ++i) {
                ping.acquire();
                pong.release();
            }
        });
        for (int i = 0; i < kRounds; ++i) {
            ping.release();
            pong.acquire();
        }
    });
    if (rounds.wait_for(120s) != std::future_status::ready) {
        ADD_FAILURE() << "a semaphore release was missed";
        std::_Exit(1);  // the threads cannot be joined: end here rather than hang the run
    }
}
