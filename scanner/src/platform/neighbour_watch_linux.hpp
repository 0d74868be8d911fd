#pragma once
// The kernel's neighbour messages (rtnetlink) as the Linux neighbour watch reads them.
// The reader is separate from the socket so tests can feed it damaged datagrams.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/neighbours.hpp"

namespace scanner::platform {

// One neighbour message, as far as the watch uses it.
struct NeighbourMessage {
    bool deleted = false;  // RTM_DELNEIGH: the entry went away, which tells nothing of an answer
    int ifindex = 0;
    uint16_t state = 0;  // NUD_* bits
    uint32_t addr = 0;   // host order
    std::optional<std::array<uint8_t, 6>> mac;
    bool operator==(const NeighbourMessage&) const = default;
};

struct NetlinkBatch {
    std::vector<NeighbourMessage> neighbours;
    std::vector<uint32_t> finished;  // sequence numbers of requests that ended (done or refused)
};

// Reads the messages of one datagram. Only IPv4 neighbour messages with a 4-byte
// destination are kept; a message whose header, body or attributes do not fit inside
// it is skipped, and a length that runs past the datagram ends the reading.
NetlinkBatch parseNetlinkNeighbours(std::span<const uint8_t> datagram);

// What a message says of its address on `device`: resolved when its state carries a
// link-layer address the neighbour gave (reachable, stale, delay, probe, permanent) and
// it has a 6-byte one, failed when the kernel gave up; nothing otherwise.
std::optional<NeighbourSighting> sightingFrom(const NeighbourMessage& m, const std::string& device);

}  // namespace scanner::platform
