#include "platform/neighbour_table_windows.hpp"

#include "platform/neighbour_table.hpp"
#include "tdl/ip_text.hpp"

namespace locator {

namespace windows {

std::string neighbourMACInRows(const MIB_IPNET_TABLE2& table, std::string_view ip) {
    const auto address = tdl::parseIPv4Text(ip);
    if (!address) return {};
    const ULONG wanted = htonl(*address);
    for (ULONG i = 0; i < table.NumEntries; ++i) {
        const MIB_IPNET_ROW2& row = table.Table[i];
        if (row.Address.si_family != AF_INET || row.Address.Ipv4.sin_addr.s_addr != wanted) continue;
        if (std::string usable = neighbourEntryMAC(tdl::platform::resolvedRowMAC(row)); !usable.empty()) return usable;
    }
    return {};
}

std::string readNeighbourMAC(const NeighbourApi& api, std::string_view ip) {
    MIB_IPNET_TABLE2* table = nullptr;
    if (api.getIpNetTable2(AF_INET, &table) != NO_ERROR || table == nullptr) return {};
    std::string mac = neighbourMACInRows(*table, ip);
    api.freeMibTable(table);
    return mac;
}

}  // namespace windows

std::string neighbourMAC(std::string_view ip) { return windows::readNeighbourMAC(windows::neighbourApi(), ip); }

}  // namespace locator
