#pragma once
// Neighbour discovery: every address of a range is asked once, with the cheapest packet
// that makes the system resolve it by ARP, and each neighbour is reported the moment the
// system's neighbour table has it. The watch over the table and the questions are the
// platform's; pacing, the once-per-address rule and the end of the run are here.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arp/arp.hpp"
#include "engine/options.hpp"
#include "models/models.hpp"
#include "tdl/context.hpp"
#include "tdl/error.hpp"

namespace scanner {

// What the neighbour table says of one address at one time.
struct NeighbourSighting {
    arp::Entry entry;     // ip, and for a resolved one its MAC; interfaceName: the device
    bool failed = false;  // the system gave up resolving the address
};

class NeighbourWatch {
public:
    using Clock = std::chrono::steady_clock;
    enum class Asked {
        sent,
        busy,         // the system holds too many questions: ask again a little later
        unreachable,  // the system refused it at once (no on-link route): its outcome
    };

    virtual ~NeighbourWatch() = default;
    // Sends the question for addr out of the interface at position iface of the list the
    // watch was opened for. Never waits.
    virtual Asked ask(size_t iface, uint32_t addr) = 0;
    // Returns what the table showed since the last call, waiting for news until `until`
    // at most (empty then). Fails with the cancellation error when ctx is cancelled.
    virtual tdl::Result<std::vector<NeighbourSighting>> wait(const tdl::Context& ctx, Clock::time_point until) = 0;
    virtual Clock::time_point now() const { return Clock::now(); }
};

// Opens the watch for the given interfaces; it sees the table as it is before the first
// question, so neighbours already known come first.
using NeighbourWatchOpener =
    std::function<tdl::Result<std::unique_ptr<NeighbourWatch>>(const tdl::Context&, const std::vector<InterfaceInfo>&)>;

tdl::Result<std::unique_ptr<NeighbourWatch>> openNeighbourWatch(const tdl::Context& ctx,
                                                                const std::vector<InterfaceInfo>& interfaces);

// Linux retries a question three times, one second apart; after that it has given up.
inline constexpr Millis kNeighbourSettle{3500};
// While the system holds too many questions, the next waits this long.
inline constexpr Millis kNeighbourBusyPause{50};
// An address the system stays too busy to take this often counts as unanswered.
inline constexpr int kNeighbourBusyTries = 100;

struct NeighbourDiscovery {
    long long rate = DefaultNeighbourRate;  // questions per second across the run
    Millis settle = kNeighbourSettle;       // how long after the last question to watch
    // By interface: the networks its link has (every address of each interface's
    // device). An address off them is not asked: the system would hand its question to
    // a router, or to another interface, and no neighbour of ours could answer it.
    // None for an interface: its whole range is asked.
    std::vector<std::vector<std::string>> onLink;
};

// Asks every usable host of each interface's range that is on its link (its own address
// left out), in address order, interface after interface, and reports each neighbour
// once, in the order the table showed them. Ends when every address asked has an
// outcome, or `settle` after the last question.
tdl::Status discoverNeighbours(const tdl::Context& ctx, NeighbourWatch& watch,
                               const std::vector<InterfaceInfo>& interfaces, const NeighbourDiscovery& how,
                               const std::function<tdl::Status(const Device&)>& report);

}  // namespace scanner
