#pragma once
// Fans the backend's events out to every connected event-stream client, in order.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace locator {

class EventHub {
public:
    struct Client {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::string> queue;  // complete "event:/data:" frames
        bool closed = false;
    };

    std::shared_ptr<Client> subscribe();
    void unsubscribe(const std::shared_ptr<Client>& c);
    // Queues one frame for every client. A client too slow to keep up loses its oldest
    // frames rather than growing without bound.
    void publish(const std::string& name, const std::string& dataJson);
    // Wakes every waiting client and refuses new frames.
    void closeAll();

    // The frames queued for c, oldest first, in one piece of at most kMaxBatchBytes (or
    // one larger frame): a burst of events goes out in one write. Waits up to timeout;
    // nullopt on timeout or when closed.
    static std::optional<std::string> next(Client& c, std::chrono::milliseconds timeout);

    static constexpr size_t kMaxQueuedFrames = 4096;
    static constexpr size_t kMaxBatchBytes = 256 * 1024;

private:
    std::mutex mu_;
    std::set<std::shared_ptr<Client>> clients_;
    bool closed_ = false;
};

}  // namespace locator
