/*
 * Keeps one-shot timers in two indexes under one mutex, by due time to find the next and by id to
 * hold its callback. Arming and cancelling change both together. One worker thread sleeps until
 * the earliest entry is due, removes it from both and runs it.
 */
#include "tdl/timer_service.hpp"

namespace tdl {

TimerService::TimerService() : thread_([this](std::stop_token st) { run(st); }) {}

TimerService::~TimerService() {
    thread_.request_stop();
    cv_.notify_all();
}

TimerService& TimerService::shared() {
    // Never destroyed: timers may be cancelled from static destructors of other objects.
    static TimerService* service = new TimerService();
    return *service;
}

TimerService::TimerId TimerService::schedule(Clock::duration delay, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    TimerId id = next_++;
    auto at = Clock::now() + delay;
    timers_.emplace(id, std::pair{at, std::move(fn)});
    due_.emplace(at, id);
    cv_.notify_all();
    return id;
}

bool TimerService::cancel(TimerId id) {
    std::lock_guard lock(mu_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return false;
    // Timers may share a due time, so the id picks the right entry among equals.
    auto [first, last] = due_.equal_range(it->second.first);
    for (auto d = first; d != last; ++d) {
        if (d->second == id) {
            due_.erase(d);
            break;
        }
    }
    timers_.erase(it);
    return true;
}

void TimerService::run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
        if (due_.empty()) {
            cv_.wait(lock, stop, [&] { return !due_.empty(); });
            continue;
        }
        auto [at, id] = *due_.begin();
        if (Clock::now() < at) {
            // Also wakes when a newly armed timer is due before the one waited for; the loop then
            // reads the front again.
            cv_.wait_until(lock, stop, at, [&] { return !due_.empty() && due_.begin()->first < at; });
            continue;
        }
        due_.erase(due_.begin());
        auto node = timers_.extract(id);
        // The callback runs unlocked, so it can arm or cancel timers itself; cancelling its own id
        // returns false.
        lock.unlock();
        if (!node.empty() && node.mapped().second) node.mapped().second();
        lock.lock();
    }
}

}  // namespace tdl
