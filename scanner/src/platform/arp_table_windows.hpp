#pragma once
// The neighbour table of the IP Helper API, behind a table of the calls it makes so tests
// can answer with rows and errors of their own. GetIpNetEntry2 is never used: one table
// read answers a whole batch of addresses (and wine does not implement it).
#include <winsock2.h>
#include <ws2ipdef.h>
// After the Winsock headers, whose types it needs to declare its newer calls.
#include <iphlpapi.h>

#include <functional>
#include <string>
#include <vector>

#include "arp/arp.hpp"

namespace scanner::platform {

struct NeighbourApi {
    NETIO_STATUS(NETIOAPI_API_* getIpNetTable2)(ADDRESS_FAMILY, PMIB_IPNET_TABLE2*) = ::GetIpNetTable2;
    VOID(NETIOAPI_API_* freeMibTable)(PVOID) = ::FreeMibTable;
};
// The table the platform file calls; tests replace its entries.
NeighbourApi& neighbourApi();

// Whether a row's link-layer address is one the neighbour has given.
bool resolvedNeighbourState(NL_NEIGHBOR_STATE state);

// Resolved IPv4 rows with a unicast MAC; interfaceName names each row's interface
// (empty when unknown).
std::vector<arp::Entry> entriesFromNeighbourRows(const MIB_IPNET_TABLE2& table,
                                                 const std::function<std::string(NET_IFINDEX)>& interfaceName);

// One read of the IPv4 table; no neighbours at all is an empty list.
tdl::Result<std::vector<arp::Entry>> readNeighbourTable(const NeighbourApi& api,
                                                        const std::function<std::string(NET_IFINDEX)>& interfaceName);

}  // namespace scanner::platform
