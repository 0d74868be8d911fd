#include "platform/stop_signals.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace locator;
using namespace std::chrono_literals;

TEST(StopSignals, WakeEndsAWaitThatIsRunningOrAboutToRun) {
    {
        StopSignals stop;
        stop.wake();
        stop.wait();  // woken before: returns at once
    }
    StopSignals stop;
    std::jthread waiter([&] { stop.wait(); });
    std::this_thread::sleep_for(50ms);  // most likely inside the wait by now; either way it ends
    stop.wake();
    waiter.join();  // a wait that missed its wake would hang here and time the test out
}
