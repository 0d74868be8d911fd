#pragma once
// A thread that takes its work in batches: whatever was queued while it handled one batch
// is the next. Pushing never waits for the handling, so a producer that must not block
// (the probes' I/O thread) can hand work to it.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace scanner {

template <typename T>
class BatchWorker {
public:
    using Handler = std::function<void(const std::vector<T>&)>;

    explicit BatchWorker(Handler handle) : handle_(std::move(handle)), thread_([this] { run(); }) {}
    ~BatchWorker() { finish(); }
    BatchWorker(const BatchWorker&) = delete;
    BatchWorker& operator=(const BatchWorker&) = delete;

    void push(T item) {
        {
            std::lock_guard lock(mu_);
            pending_.push_back(std::move(item));
        }
        ready_.notify_one();
    }

    // Returns once everything pushed so far has been handled; the thread then ends.
    void finish() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        ready_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            ready_.wait(lock, [&] { return closed_ || !pending_.empty(); });
            if (pending_.empty()) return;
            std::vector<T> batch;
            batch.swap(pending_);
            lock.unlock();
            handle_(batch);
            lock.lock();
        }
    }

    Handler handle_;
    std::mutex mu_;
    std::condition_variable ready_;
    std::vector<T> pending_;
    bool closed_ = false;
    std::jthread thread_;  // last: it starts once everything it uses exists
};

}  // namespace scanner
