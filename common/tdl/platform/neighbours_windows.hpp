#pragma once
// The IP Helper API's neighbour table as both programs read it: behind a table of the
// calls it makes, so tests can answer with rows and errors of their own. GetIpNetEntry2
// is never used: wine does not implement it, and a program calling it there crashes.
#include <winsock2.h>
#include <ws2ipdef.h>
// After the Winsock headers, whose types it needs to declare its newer calls.
#include <iphlpapi.h>

#include <string>

namespace tdl::platform {

struct NeighbourApi {
    NETIO_STATUS(NETIOAPI_API_* getIpNetTable2)(ADDRESS_FAMILY, PMIB_IPNET_TABLE2*) = ::GetIpNetTable2;
    VOID(NETIOAPI_API_* freeMibTable)(PVOID) = ::FreeMibTable;
};
// The table the programs call; tests replace its entries.
NeighbourApi& neighbourApi();

// Whether a row's link-layer address is one the neighbour has given.
bool resolvedNeighbourState(NL_NEIGHBOR_STATE state);

// An IPv4 row in a resolved state with a 6-byte address: its MAC as "AA:BB:CC:DD:EE:FF";
// else empty. Whether the MAC is one an interface can have is the caller's rule.
std::string resolvedRowMAC(const MIB_IPNET_ROW2& row);

}  // namespace tdl::platform
