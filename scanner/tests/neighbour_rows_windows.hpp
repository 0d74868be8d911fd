#pragma once
// Neighbour tables laid out as the IP Helper API returns them, with rows the test writes.
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "subnet/subnet.hpp"
#include "tdl/platform/neighbours_windows.hpp"

namespace scanner::testing {
using Mac = std::array<UCHAR, 6>;
constexpr Mac kDevice{0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};

struct Row {
    const char* ip;
    NL_NEIGHBOR_STATE state = NlnsReachable;
    Mac mac = kDevice;
    ULONG macLength = 6;
    NET_IFINDEX index = 7;
    ADDRESS_FAMILY family = AF_INET;
    bool unreachable = false;  // the row's IsUnreachable flag
};

// A table laid out as the system returns it: a count and the rows behind it.
class Table {
public:
    explicit Table(const std::vector<Row>& rows)
        : storage_(std::make_unique<uint64_t[]>(
              (sizeof(MIB_IPNET_TABLE2) + rows.size() * sizeof(MIB_IPNET_ROW2)) / sizeof(uint64_t) + 1)) {
        table()->NumEntries = static_cast<ULONG>(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            MIB_IPNET_ROW2& r = table()->Table[i];
            r = MIB_IPNET_ROW2{};
            r.Address.si_family = rows[i].family;
            r.Address.Ipv4.sin_addr.s_addr = htonl(subnet::parseIPv4(rows[i].ip).value_or(0));
            r.State = rows[i].state;
            std::memcpy(r.PhysicalAddress, rows[i].mac.data(), rows[i].mac.size());
            r.PhysicalAddressLength = rows[i].macLength;
            r.InterfaceIndex = rows[i].index;
            r.IsUnreachable = rows[i].unreachable;
        }
    }
    MIB_IPNET_TABLE2* table() const { return reinterpret_cast<MIB_IPNET_TABLE2*>(storage_.get()); }

private:
    std::unique_ptr<uint64_t[]> storage_;
};

}  // namespace scanner::testing
