#include "probe/neighbour_recheck.hpp"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "config/ipv4.hpp"

namespace locator {

namespace {
// The discard port: nothing is expected to answer there, and nothing listening minds.
constexpr unsigned short kQuestionPort = 9;
}  // namespace

int neighbourRecheckRate(int neighbourRate) { return std::max(1, neighbourRate / kNeighbourRecheckShare); }

bool NeighbourRecheckCursor::known(const std::string& iface, std::uint32_t addr) {
    if (auto revision = store_->revision(); revision != revision_) {
        revision_ = revision;
        known_.clear();
        const auto records = store_->shared();
        for (const auto& r : *records) {
            if (!r->mac.empty() && isIPv4(r->ip)) known_.insert({r->interfaceName, ipToNumber(r->ip)});
        }
    }
    return known_.contains({iface, addr});
}

std::optional<std::uint32_t> NeighbourRecheckCursor::next() {
    const auto ranges = feed_->askedRanges();
    std::uint64_t total = 0;
    for (const auto& r : ranges) total += std::uint64_t{r.last} - r.first + 1;
    // At most one whole round to find an address still without an answer.
    for (std::uint64_t looked = 0; looked < total; ++looked) {
        if (range_ >= ranges.size()) range_ = 0;
        const auto& r = ranges[range_];
        if (addr_ < r.first || addr_ > r.last) addr_ = r.first;  // the range's start
        const auto addr = static_cast<std::uint32_t>(addr_);
        if (addr == r.last) {
            ++range_;
            addr_ = 0;
        } else {
            ++addr_;
        }
        if (!known(r.interfaceName, addr)) return addr;
    }
    return std::nullopt;
}

void runNeighbourRecheck(const tdl::Context& ctx, std::shared_ptr<const NeighbourFeed> feed,
                         std::shared_ptr<EvidenceStore> store, int perSecond) {
    NeighbourRecheckCursor cursor(std::move(feed), std::move(store));
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    asio::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (ec) return;  // no question can be sent: the passes' readings still go on
    socket.non_blocking(true, ec);
    const auto interval = std::chrono::milliseconds(1000 / std::max(perSecond, 1));
    while (tdl::sleepFor(ctx, interval)) {
        auto addr = cursor.next();
        if (!addr) continue;
        // A datagram the system cannot take now is simply asked again next round.
        (void)socket.send_to(asio::const_buffer(nullptr, 0),
                             asio::ip::udp::endpoint(asio::ip::address_v4(*addr), kQuestionPort), 0, ec);
    }
}

}  // namespace locator
