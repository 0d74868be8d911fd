#pragma once
// The neighbour table looked up for one address.
#include <string>
#include <string_view>

#include "tdl/platform/neighbours_windows.hpp"

namespace locator::windows {

using tdl::platform::NeighbourApi;
using tdl::platform::neighbourApi;

// The MAC of the first row for the IPv4 address whose neighbour has answered (reachable,
// stale, delay, probe or permanent: the states the Linux table marks complete) and whose
// MAC an interface can have; empty when there is none.
[[nodiscard]] std::string neighbourMACInRows(const MIB_IPNET_TABLE2& table, std::string_view ip);

// One read of the system's IPv4 table; empty when it cannot be read.
[[nodiscard]] std::string readNeighbourMAC(const NeighbourApi& api, std::string_view ip);

}  // namespace locator::windows
