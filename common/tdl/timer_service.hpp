#pragma once
// One thread for every one-shot timer of the process: debounced emitters arm timers
// often, and a thread each would be wasteful.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace tdl {

class TimerService {
public:
    using Clock = std::chrono::steady_clock;
    using TimerId = std::uint64_t;

    TimerService();
    ~TimerService();  // runs no pending callback; joins the thread
    TimerService(const TimerService&) = delete;
    TimerService& operator=(const TimerService&) = delete;

    // Calls fn on the timer thread after delay. Callbacks run one at a time.
    TimerId schedule(Clock::duration delay, std::function<void()> fn);
    // True when the timer was still pending (its callback will not run).
    bool cancel(TimerId id);

    // The process-wide instance.
    static TimerService& shared();

private:
    void run(std::stop_token stop);

    std::mutex mu_;
    std::condition_variable_any cv_;
    std::multimap<Clock::time_point, TimerId> due_;
    std::map<TimerId, std::pair<Clock::time_point, std::function<void()>>> timers_;
    TimerId next_ = 1;
    std::jthread thread_;
};

}  // namespace tdl
