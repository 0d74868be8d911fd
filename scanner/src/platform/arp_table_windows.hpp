#pragma once
// The neighbour table as the helper's ARP entries: one table read answers a whole batch
// of addresses.
#include <functional>
#include <string>
#include <vector>

#include "arp/arp.hpp"
#include "tdl/platform/neighbours_windows.hpp"

namespace scanner::platform {

using tdl::platform::NeighbourApi;
using tdl::platform::neighbourApi;
using tdl::platform::resolvedNeighbourState;

// Whether a row's 6-byte address is one a neighbour's interface can have: not all
// zero (an absent host), not a group address.
bool unicastMac(const UCHAR* mac);

// Adapter names by interface index, from one read of the adapter list; an unreadable
// list leaves the names out rather than losing the neighbours.
std::function<std::string(NET_IFINDEX)> adapterNames();

// Resolved IPv4 rows with a unicast MAC; interfaceName names each row's interface
// (empty when unknown).
std::vector<arp::Entry> entriesFromNeighbourRows(const MIB_IPNET_TABLE2& table,
                                                 const std::function<std::string(NET_IFINDEX)>& interfaceName);

// One read of the IPv4 table; no neighbours at all is an empty list.
tdl::Result<std::vector<arp::Entry>> readNeighbourTable(const NeighbourApi& api,
                                                        const std::function<std::string(NET_IFINDEX)>& interfaceName);

}  // namespace scanner::platform
