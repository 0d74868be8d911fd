#pragma once
// The datagrams of the name questions asked of a device itself: the NetBIOS node status
// query (UDP 137) and the link-local multicast name resolution PTR query (UDP 5355,
// asked unicast). Building and reading only; the exchange is in name_lookup.
//
// Readers are strict: they read with the DNS cursor of tdl/dns_reader.hpp (no forward
// compression pointers or loops, no name running past its record, names within 255
// octets), every length is checked against the datagram, and anything that does not add
// up is an error, never a guess.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tdl/error.hpp"

namespace locator {

inline constexpr std::uint16_t kNetbiosNamePort = 137;
inline constexpr std::uint16_t kLlmnrPort = 5355;
// Receive room for one answer: more than any UDP datagram over IPv4 (65,507 bytes), so a
// node status answer with its full table of 255 names is never cut short.
inline constexpr size_t kMaxNameAnswerBytes = 65536;

// What a node status answer says: the host name (may be empty when the node lists no
// unique workstation name) and the unit ID from its statistics ("AA:BB:..." or empty).
struct NetbiosNodeStatus {
    std::string hostname;
    std::string unitId;
    bool operator==(const NetbiosNodeStatus&) const = default;
};

// Whether datagram is a response to the query with this id. What is not is another
// exchange's datagram (or noise) and is passed over while the answer is awaited.
[[nodiscard]] bool isAnswerTo(std::string_view datagram, std::uint16_t id);

// A node status request for the wildcard name "*".
[[nodiscard]] std::vector<std::uint8_t> netbiosNodeStatusQuery(std::uint16_t id);
// The answer to the query with this id: the first unique name with suffix 0x00, trailing
// blanks removed.
[[nodiscard]] tdl::Result<NetbiosNodeStatus> parseNetbiosNodeStatus(std::string_view datagram, std::uint16_t id);

// "d.c.b.a.in-addr.arpa" for a.b.c.d; empty when ip is not a dotted quad.
[[nodiscard]] std::string reverseLookupName(std::string_view ip);
// A PTR question for name (a dotted name of labels of 1 to 63 characters).
[[nodiscard]] std::vector<std::uint8_t> llmnrPtrQuery(std::uint16_t id, std::string_view name);
// The first PTR answer's target, without the final dot; empty when the answer has none.
[[nodiscard]] tdl::Result<std::string> parseLlmnrPtrAnswer(std::string_view datagram, std::uint16_t id);
// The host name the system resolver gave for an address, held to the rules of a PTR
// target read off the wire: labels of 1 to 63 printable characters, 255 octets in all;
// without the final dot.
[[nodiscard]] tdl::Result<std::string> checkResolvedName(std::string_view name);

}  // namespace locator
