#include "shell/event_hub.hpp"

namespace locator {

std::shared_ptr<EventHub::Client> EventHub::subscribe() {
    auto c = std::make_shared<Client>();
    std::lock_guard lock(mu_);
    if (closed_) c->closed = true;
    clients_.insert(c);
    return c;
}

void EventHub::unsubscribe(const std::shared_ptr<Client>& c) {
    std::lock_guard lock(mu_);
    clients_.erase(c);
}

void EventHub::publish(const std::string& name, const std::string& dataJson) {
    // One data line: the payload is compact JSON, which holds no raw line breaks.
    std::string frame = "event: " + name + "\ndata: " + dataJson + "\n\n";
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (const auto& c : clients_) {
        std::lock_guard cl(c->mu);
        if (c->queue.size() >= kMaxQueuedFrames) c->queue.pop_front();
        c->queue.push_back(frame);
        c->cv.notify_all();
    }
}

void EventHub::closeAll() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const auto& c : clients_) {
        std::lock_guard cl(c->mu);
        c->closed = true;
        c->cv.notify_all();
    }
}

std::optional<std::string> EventHub::next(Client& c, std::chrono::milliseconds timeout) {
    std::unique_lock lock(c.mu);
    c.cv.wait_for(lock, timeout, [&] { return c.closed || !c.queue.empty(); });
    if (c.queue.empty()) return std::nullopt;
    std::string frames = std::move(c.queue.front());
    c.queue.pop_front();
    while (!c.queue.empty() && frames.size() + c.queue.front().size() <= kMaxBatchBytes) {
        frames += c.queue.front();
        c.queue.pop_front();
    }
    return frames;
}

}  // namespace locator
