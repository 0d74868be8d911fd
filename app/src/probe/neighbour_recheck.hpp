#pragma once
// After the first pass, the addresses the neighbour discovery asked without an answer are
// asked again, one at a time, round and round, at a hundredth of the neighbour rate (two a
// second by default, one in office-safe mode). A device whose link comes up later then
// gets into the system's neighbour table, where the next pass's reading of the ARP cache
// finds it; the cost is a few ARP requests a second.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "evidence/evidence_store.hpp"
#include "probe/neighbour_feed.hpp"
#include "tdl/context.hpp"

namespace locator {

inline constexpr int kNeighbourRecheckShare = 100;  // of the neighbour rate

// Per second for a neighbour rate: at least one.
[[nodiscard]] int neighbourRecheckRate(int neighbourRate);

// The addresses still to ask, in the order of the feed's ranges; those the store knows a
// MAC for on that interface are passed over. Touched by one thread.
class NeighbourRecheckCursor {
public:
    NeighbourRecheckCursor(std::shared_ptr<const NeighbourFeed> feed, std::shared_ptr<EvidenceStore> store)
        : feed_(std::move(feed)), store_(std::move(store)) {}
    // The next address to ask, starting again at the first after the last; none when no
    // asked address is left without an answer.
    std::optional<std::uint32_t> next();

private:
    bool known(const std::string& iface, std::uint32_t addr);

    std::shared_ptr<const NeighbourFeed> feed_;
    std::shared_ptr<EvidenceStore> store_;
    size_t range_ = 0;
    std::uint64_t addr_ = 0;  // the next to look at in the current range; 0: its first
    std::uint64_t revision_ = ~std::uint64_t{0};
    std::set<std::pair<std::string, std::uint32_t>> known_;
};

// Asks until ctx is cancelled: one empty UDP datagram to port 9 each time, as the
// neighbour discovery does.
void runNeighbourRecheck(const tdl::Context& ctx, std::shared_ptr<const NeighbourFeed> feed,
                         std::shared_ptr<EvidenceStore> store, int perSecond);

}  // namespace locator
