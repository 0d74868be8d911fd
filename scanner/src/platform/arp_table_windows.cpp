/*
 * Turns the system's IPv4 neighbour table into ARP entries. Table first builds a lookup of adapter
 * names, then fetches the neighbour rows through the API table; rows without a resolved unicast
 * MAC are dropped, and the others get their interface name from the lookup. The names are a
 * snapshot, read once per call of Table.
 */
#include "platform/arp_table_windows.hpp"

#include <memory>
#include <unordered_map>

#include "platform/interfaces_windows.hpp"
#include "subnet/subnet.hpp"
#include "tdl/platform/windows_text.hpp"

namespace scanner::platform {

bool unicastMac(const UCHAR* mac) {
    constexpr size_t kMacLength = 6;
    bool zero = true;
    for (size_t i = 0; i < kMacLength; ++i) zero = zero && mac[i] == 0;
    // The group bit is set in multicast MACs and in the broadcast address.
    return !zero && (mac[0] & 0x01) == 0;
}

// The returned function shares ownership of the map, so copies of it stay cheap and valid after
// this call returns. An index that is not in the map gives an empty name.
std::function<std::string(NET_IFINDEX)> adapterNames() {
    auto names = std::make_shared<std::unordered_map<NET_IFINDEX, std::string>>();
    if (auto list = readAdapters(adapterApi())) {
        for (auto* a = list->first(); a != nullptr; a = a->Next) {
            if (a->FriendlyName != nullptr) (*names)[a->IfIndex] = tdl::platform::utf8(a->FriendlyName);
        }
    }
    return [names](NET_IFINDEX index) {
        auto it = names->find(index);
        return it == names->end() ? std::string() : it->second;
    };
}

std::vector<arp::Entry> entriesFromNeighbourRows(const MIB_IPNET_TABLE2& table,
                                                 const std::function<std::string(NET_IFINDEX)>& interfaceName) {
    std::vector<arp::Entry> out;
    for (ULONG i = 0; i < table.NumEntries; ++i) {
        const MIB_IPNET_ROW2& row = table.Table[i];
        std::string mac = tdl::platform::resolvedRowMAC(row);
        if (mac.empty() || !unicastMac(row.PhysicalAddress)) continue;
        const uint32_t ip = ntohl(row.Address.Ipv4.sin_addr.s_addr);
        out.push_back({"", subnet::formatIPv4(ip), std::move(mac),
                       interfaceName ? interfaceName(row.InterfaceIndex) : std::string(), ""});
    }
    return out;
}

tdl::Result<std::vector<arp::Entry>> readNeighbourTable(const NeighbourApi& api,
                                                        const std::function<std::string(NET_IFINDEX)>& interfaceName) {
    MIB_IPNET_TABLE2* table = nullptr;
    const NETIO_STATUS rc = api.getIpNetTable2(AF_INET, &table);
    if (rc == ERROR_NOT_FOUND || rc == ERROR_NO_DATA) return std::vector<arp::Entry>{};
    if (rc != NO_ERROR) return tdl::fail("read ARP table: " + tdl::platform::systemMessage(rc));
    if (table == nullptr) return std::vector<arp::Entry>{};
    auto entries = entriesFromNeighbourRows(*table, interfaceName);
    // The system allocated this table, so it must go back through the API's own free call, and
    // only after the entries have been built from its rows.
    api.freeMibTable(table);
    return entries;
}

}  // namespace scanner::platform

namespace scanner::arp {

tdl::Result<std::vector<Entry>> Table(const tdl::Context&) {
    return platform::readNeighbourTable(platform::neighbourApi(), platform::adapterNames());
}

}  // namespace scanner::arp
