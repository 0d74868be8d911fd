#pragma once
// The operating system's neighbour (ARP) table, read by the application itself: a page
// fetched from an address on the local link came from the interface whose MAC the
// table resolved for that address, whatever MAC the page prints.
#include <string>
#include <string_view>

namespace locator {

// The MAC of a complete neighbour entry for the IPv4 address, normalised
// ("AA:BB:CC:DD:EE:FF"); empty when there is none (a routed address, an unresolved or
// failed entry, a MAC no interface has) or the table cannot be read.
[[nodiscard]] std::string neighbourMAC(std::string_view ip);

// The MAC of a resolved entry as the table wrote it, normalised; empty when no interface
// could have answered with it: not a MAC, all zero (a host that never answered), or a
// group address (multicast, broadcast). Both systems' tables go through this.
[[nodiscard]] std::string neighbourEntryMAC(std::string_view mac);

// The same lookup in the text of the kernel's table as /proc/net/arp prints it.
[[nodiscard]] std::string neighbourMACInTable(std::string_view table, std::string_view ip);

}  // namespace locator
