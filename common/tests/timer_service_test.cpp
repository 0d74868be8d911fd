/*
 * Runs tdl::TimerService against the real clock, so the gaps between the delays and the sleeps
 * must stay wide enough for a busy machine. Callbacks record what ran, and the test thread checks
 * it after sleeping.
 */
#include "tdl/timer_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(TimerService, RunsInDueOrderOnOneThreadAndHonoursCancel) {
    tdl::TimerService timers;
    std::mutex mu;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    auto record = [&](int n) {
        return [&, n] {
            std::lock_guard lock(mu);
            order.push_back(n);
            threads.push_back(std::this_thread::get_id());
        };
    };
    // Queued as 3, 1, 99, 2, so running in insertion order could not pass for due order.
    timers.schedule(60ms, record(3));
    timers.schedule(20ms, record(1));
    auto cancelled = timers.schedule(40ms, record(99));
    timers.schedule(40ms, record(2));
    EXPECT_TRUE(timers.cancel(cancelled));
    EXPECT_FALSE(timers.cancel(cancelled));
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(threads[0], threads[2]);
    EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST(TimerService, EarlierTimerArmedLaterStillFiresFirst) {
    tdl::TimerService timers;
    std::atomic<int> first{0};
    timers.schedule(5s, [&] { first = 2; });  // never due while this test runs
    // The exchange succeeds only from 0, so a final 1 proves this callback ran before the 5 s one.
    timers.schedule(10ms, [&] {
        int expected = 0;
        first.compare_exchange_strong(expected, 1);
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(first.load(), 1);
}
