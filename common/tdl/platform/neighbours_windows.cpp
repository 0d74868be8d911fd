#include "tdl/platform/neighbours_windows.hpp"

namespace tdl::platform {

NeighbourApi& neighbourApi() {
    static NeighbourApi api;
    return api;
}

// The states in which the neighbour has answered at some time, so its MAC is its own:
// reachable, stale, delay and probe (the kernel is only re-checking a known address),
// and permanent (set by hand). Incomplete and unreachable rows carry no address the
// neighbour gave. These are the states the Linux table marks complete.
bool resolvedNeighbourState(NL_NEIGHBOR_STATE state) {
    switch (state) {
        case NlnsProbe:
        case NlnsDelay:
        case NlnsStale:
        case NlnsReachable:
        case NlnsPermanent:
            return true;
        default:
            return false;
    }
}

std::string resolvedRowMAC(const MIB_IPNET_ROW2& row) {
    constexpr ULONG kMacLength = 6;
    if (row.Address.si_family != AF_INET || row.PhysicalAddressLength != kMacLength) return {};
    if (!resolvedNeighbourState(row.State)) return {};
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (ULONG i = 0; i < kMacLength; ++i) {
        if (i > 0) out += ':';
        out += kHex[row.PhysicalAddress[i] >> 4];
        out += kHex[row.PhysicalAddress[i] & 0x0F];
    }
    return out;
}

}  // namespace tdl::platform
