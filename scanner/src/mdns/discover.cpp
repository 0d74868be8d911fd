#include "mdns/discover.hpp"

namespace scanner::mdns {

// Browsing is not wired in yet: the phase runs and finds nothing.
DiscoverOutcome Discover(const tdl::Context& ctx, const std::vector<InterfaceInfo>&,
                         const BrowseOptions&, const EmitFn&) {
    DiscoverOutcome out;
    if (auto e = ctx.err(); !e) out.error = e.error();
    return out;
}

}  // namespace scanner::mdns
