// The console's stop events, delivered by the test itself: wine sends none to a program
// without a console window.
#include "platform/stop_signals_windows.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/stop_signals.hpp"

using namespace locator;
using namespace std::chrono_literals;

TEST(WindowsStopSignals, CtrlCAndCtrlBreakEndTheWait) {
    for (DWORD event : {DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}}) {
        StopSignals stop;
        std::jthread waiter([&] { stop.wait(); });
        // From a thread of its own, as the system calls it.
        EXPECT_TRUE(std::async(std::launch::async, [event] { return windows::consoleStopHandler(event); }).get());
        waiter.join();  // a stop that missed the wait would hang here and time the test out
    }
    // A stop before the wait is not lost.
    StopSignals stop;
    EXPECT_TRUE(windows::consoleStopHandler(CTRL_C_EVENT));
    stop.wait();
}

TEST(WindowsStopSignals, OtherEventsKeepTheSystemsHandling) {
    StopSignals stop;
    auto waited = std::async(std::launch::async, [&] { stop.wait(); });
    for (DWORD event : {DWORD{CTRL_LOGOFF_EVENT}, DWORD{CTRL_SHUTDOWN_EVENT}, DWORD{42}}) {
        EXPECT_FALSE(windows::consoleStopHandler(event)) << event;
    }
    EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
    stop.wake();
    waited.get();
}

TEST(WindowsStopSignals, ClosingWaitsUntilTheServerHasStopped) {
    std::future<BOOL> close;
    {
        StopSignals stop;
        close = std::async(std::launch::async, [] { return windows::consoleStopHandler(CTRL_CLOSE_EVENT); });
        stop.wait();
        // The system would end the process as soon as the close returned.
        EXPECT_EQ(close.wait_for(100ms), std::future_status::timeout);
    }
    EXPECT_EQ(close.wait_for(2s), std::future_status::ready) << "the close returns once the server has stopped";
    EXPECT_TRUE(close.get());
    // With nothing to wait for, a close returns at once.
    EXPECT_EQ(std::async(std::launch::async, [] { return windows::consoleStopHandler(CTRL_CLOSE_EVENT); }).wait_for(2s),
              std::future_status::ready);
}
