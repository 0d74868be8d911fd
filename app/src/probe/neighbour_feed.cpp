/*
 * Keeps what a find learns about its neighbours behind one mutex and passes each new neighbour to
 * the subscribed listeners. Reporters call found and asked, then discoveryDone, which releases
 * those blocked in waitForDiscovery; claimProbe lets one caller take each address. Listeners run
 * with the mutex held, so they must not call back into the feed or end a subscription.
 */
#include "probe/neighbour_feed.hpp"

#include <algorithm>

namespace locator {

NeighbourFeed::Subscription& NeighbourFeed::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        feed_ = std::exchange(other.feed_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

// Waits for a listener call in progress, as that holds the same mutex. The feed must outlive its
// subscriptions, which keep a plain pointer to it.
void NeighbourFeed::Subscription::reset() {
    if (feed_ == nullptr) return;
    std::lock_guard lock(feed_->mu_);
    feed_->listeners_.erase(id_);
    feed_ = nullptr;
}

void NeighbourFeed::found(const Neighbour& neighbour) {
    // Listeners run under the lock: an ended subscription then never sees a late call.
    // They only hand the neighbour on, so nothing waits long here.
    std::lock_guard lock(mu_);
    // The MAC is not part of the key: the same address reported later with another MAC is dropped.
    if (!seen_.insert({neighbour.interfaceName, neighbour.ip}).second) return;
    found_.push_back(neighbour);
    for (const auto& [id, listener] : listeners_) listener(neighbour);
}

void NeighbourFeed::asked(const std::string& interfaceName, std::uint32_t first, std::uint32_t last) {
    if (last < first) return;
    std::lock_guard lock(mu_);
    asked_.push_back({interfaceName, first, last});
}

bool NeighbourFeed::wasAsked(const std::string& interfaceName, std::uint32_t addr) const {
    std::lock_guard lock(mu_);
    return std::any_of(asked_.begin(), asked_.end(), [&](const AskedRange& r) {
        return r.interfaceName == interfaceName && addr >= r.first && addr <= r.last;
    });
}

std::vector<NeighbourFeed::AskedRange> NeighbourFeed::askedRanges() const {
    std::lock_guard lock(mu_);
    return asked_;
}

void NeighbourFeed::discoveryDone() {
    {
        std::lock_guard lock(mu_);
        discoveryDone_ = true;
    }
    done_.notify_all();
}

bool NeighbourFeed::discoveryFinished() const {
    std::lock_guard lock(mu_);
    return discoveryDone_;
}

tdl::Status NeighbourFeed::waitForDiscovery(const tdl::Context& ctx) const {
    std::unique_lock lock(mu_);
    if (!done_.wait(lock, ctx.token(), [&] { return discoveryDone_; })) return tdl::fail(tdl::Error::cancelled());
    return {};
}

NeighbourFeed::Subscription NeighbourFeed::subscribe(Listener listener) {
    std::lock_guard lock(mu_);
    // Replay and registration share one lock, so a neighbour reported meanwhile is neither missed
    // nor delivered twice.
    for (const auto& n : found_) listener(n);
    const int id = nextListener_++;
    listeners_.emplace(id, std::move(listener));
    return Subscription(this, id);
}

bool NeighbourFeed::claimProbe(const std::string& interfaceName, const std::string& ip) {
    std::lock_guard lock(mu_);
    if (!probed_.insert({interfaceName, ip}).second) return false;
    probedOrder_.emplace_back(interfaceName, ip);
    return true;
}

std::vector<std::pair<std::string, std::string>> NeighbourFeed::probed() const {
    std::lock_guard lock(mu_);
    return probedOrder_;
}

}  // namespace locator
