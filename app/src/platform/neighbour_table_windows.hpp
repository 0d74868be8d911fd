#pragma once
// The neighbour table of the IP Helper API, behind a table of the calls it makes so tests
// can answer with rows and errors of their own. GetIpNetEntry2 is never used: wine does
// not implement it, and a program calling it there crashes.
#include <winsock2.h>
#include <ws2ipdef.h>
// After the Winsock headers, whose types it needs to declare its newer calls.
#include <iphlpapi.h>

#include <string>
#include <string_view>

namespace locator::windows {

struct NeighbourApi {
    NETIO_STATUS(NETIOAPI_API_* getIpNetTable2)(ADDRESS_FAMILY, PMIB_IPNET_TABLE2*) = ::GetIpNetTable2;
    VOID(NETIOAPI_API_* freeMibTable)(PVOID) = ::FreeMibTable;
};
// The table neighbourMAC calls; tests replace its entries.
NeighbourApi& neighbourApi();

// The MAC of the first row for the IPv4 address whose neighbour has answered (reachable,
// stale, delay, probe or permanent: the states the Linux table marks complete) and whose
// MAC an interface can have; empty when there is none.
[[nodiscard]] std::string neighbourMACInRows(const MIB_IPNET_TABLE2& table, std::string_view ip);

// One read of the system's IPv4 table; empty when it cannot be read.
[[nodiscard]] std::string readNeighbourMAC(const NeighbourApi& api, std::string_view ip);

}  // namespace locator::windows
