#pragma once
// What one find learns of its neighbours while its first pass runs, shared by the
// neighbour discovery (which asks every address once), the ARP cache reading, the ARP
// sweep and the TCP probe: the neighbours as they are reported, the ranges that were
// asked in full, and the addresses the TCP probe has taken. With it the TCP probe can
// start on live devices at once, and the slower walks leave alone what was already asked.
//
//   auto feed = std::make_shared<NeighbourFeed>();
//   auto sub = feed->subscribe([](const Neighbour& n) { ... });   // earlier ones replayed
//   feed->found({"eth0", "192.168.1.20", "02:7B:3D:00:00:01"});
//   feed->asked("eth0", first, last);  feed->discoveryDone();
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tdl/context.hpp"
#include "tdl/error.hpp"

namespace locator {

struct Neighbour {
    std::string interfaceName;
    std::string ip;
    std::string mac;
};

class NeighbourFeed {
public:
    using Listener = std::function<void(const Neighbour&)>;

    // Ends a subscription when it goes; no call of its listener runs after that.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept { *this = std::move(other); }
        Subscription& operator=(Subscription&& other) noexcept;
        ~Subscription() { reset(); }
        void reset();

    private:
        friend class NeighbourFeed;
        Subscription(NeighbourFeed* feed, int id) : feed_(feed), id_(id) {}
        NeighbourFeed* feed_ = nullptr;
        int id_ = 0;
    };

    NeighbourFeed() = default;
    NeighbourFeed(const NeighbourFeed&) = delete;
    NeighbourFeed& operator=(const NeighbourFeed&) = delete;

    // A neighbour the system's table holds; each address is passed on once per interface.
    void found(const Neighbour& neighbour);
    // Every host address from first to last was asked on the interface: what was not found
    // there did not answer.
    void asked(const std::string& interfaceName, std::uint32_t first, std::uint32_t last);
    [[nodiscard]] bool wasAsked(const std::string& interfaceName, std::uint32_t addr) const;
    // Every (interface, first, last) asked in full, in the order asked.
    struct AskedRange {
        std::string interfaceName;
        std::uint32_t first = 0;
        std::uint32_t last = 0;
    };
    [[nodiscard]] std::vector<AskedRange> askedRanges() const;
    // Nothing more is asked in this find (also after a failure or a stop).
    void discoveryDone();
    [[nodiscard]] bool discoveryFinished() const;
    // Until discoveryDone(), or the cancellation error when ctx is cancelled first.
    [[nodiscard]] tdl::Status waitForDiscovery(const tdl::Context& ctx) const;

    // The listener gets every neighbour found so far (in the order found), then each new
    // one, on the thread that reports it.
    [[nodiscard]] Subscription subscribe(Listener listener);

    // True the first time an address is taken for a port probe in this find.
    [[nodiscard]] bool claimProbe(const std::string& interfaceName, const std::string& ip);
    // Every (interface, address) taken so far.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> probed() const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable_any done_;
    std::vector<Neighbour> found_;
    std::set<std::pair<std::string, std::string>> seen_;  // (interface, ip)
    std::vector<AskedRange> asked_;
    bool discoveryDone_ = false;
    std::map<int, Listener> listeners_;
    int nextListener_ = 1;
    std::set<std::pair<std::string, std::string>> probed_;
    std::vector<std::pair<std::string, std::string>> probedOrder_;
};

}  // namespace locator
