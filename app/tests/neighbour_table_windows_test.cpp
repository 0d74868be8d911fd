// The neighbour table of the IP Helper API, against rows and errors the test writes.
#include "platform/neighbour_table_windows.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "platform/neighbour_table.hpp"

using namespace locator;
using namespace locator::windows;

namespace {

struct Row {
    ULONG ip;  // in host order
    NL_NEIGHBOR_STATE state;
    std::array<UCHAR, 6> mac;
    ULONG macLength = 6;
    ADDRESS_FAMILY family = AF_INET;
};

// A count and the rows behind it, laid out as the system hands the table over.
std::vector<std::uint64_t> tableOf(const std::vector<Row>& rows) {
    std::vector<std::uint64_t> storage((sizeof(MIB_IPNET_TABLE2) + rows.size() * sizeof(MIB_IPNET_ROW2)) / 8 + 1);
    auto* table = reinterpret_cast<MIB_IPNET_TABLE2*>(storage.data());
    table->NumEntries = static_cast<ULONG>(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        MIB_IPNET_ROW2& r = table->Table[i];
        r = MIB_IPNET_ROW2{};
        r.Address.si_family = rows[i].family;
        r.Address.Ipv4.sin_addr.s_addr = htonl(rows[i].ip);
        r.State = rows[i].state;
        std::memcpy(r.PhysicalAddress, rows[i].mac.data(), rows[i].mac.size());
        r.PhysicalAddressLength = rows[i].macLength;
    }
    return storage;
}
const MIB_IPNET_TABLE2& asTable(const std::vector<std::uint64_t>& storage) {
    return *reinterpret_cast<const MIB_IPNET_TABLE2*>(storage.data());
}

constexpr ULONG ip(int last) { return (198u << 24) | (18u << 16) | (1u << 8) | static_cast<ULONG>(last); }
constexpr std::array<UCHAR, 6> kDevice{0x02, 0x7b, 0x3d, 0x12, 0x01, 0x0a};
constexpr std::array<UCHAR, 6> kOther{0x02, 0x7b, 0x3d, 0x12, 0x01, 0x0b};

}  // namespace

TEST(WindowsNeighbourTable, OnlyResolvedRowsWithAnInterfaceMacCount) {
    const auto storage = tableOf({
        {ip(10), NlnsReachable, kDevice},
        {ip(11), NlnsIncomplete, kDevice},
        {ip(12), NlnsUnreachable, kDevice},
        {ip(13), NlnsStale, {0, 0, 0, 0, 0, 0}},  // absent host
        {ip(14), NlnsPermanent, {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}},
        {ip(15), NlnsPermanent, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {ip(16), NlnsReachable, kDevice, 0},  // no link-layer address
        {ip(17), NlnsReachable, kDevice, 6, AF_INET6},
        // An unusable row first, then the neighbour's own.
        {ip(18), NlnsIncomplete, kOther},
        {ip(18), NlnsDelay, kDevice},
        {ip(19), NlnsProbe, kOther},
        {ip(150), NlnsStale, kDevice},
    });
    struct Case {
        const char* ip;
        const char* mac;
    } cases[] = {
        {"198.18.1.10", "02:7B:3D:12:01:0A"},
        {"198.18.1.11", ""},
        {"198.18.1.12", ""},
        {"198.18.1.13", ""},
        {"198.18.1.14", ""},
        {"198.18.1.15", ""},
        {"198.18.1.16", ""},
        {"198.18.1.17", ""},
        {"198.18.1.18", "02:7B:3D:12:01:0A"},
        {"198.18.1.19", "02:7B:3D:12:01:0B"},
        {"198.18.1.1", ""},  // no row, though .10 to .19 and .150 start with its text
        {"", ""},
        {"fe80::1", ""},
        {"198.18.1.010", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(neighbourMACInRows(asTable(storage), c.ip), c.mac) << c.ip;
}

namespace {
NETIO_STATUS answer = NO_ERROR;
const MIB_IPNET_TABLE2* answered = nullptr;
std::vector<PVOID> freed;

NETIO_STATUS NETIOAPI_API_ fakeGetIpNetTable2(ADDRESS_FAMILY family, PMIB_IPNET_TABLE2* table) {
    EXPECT_EQ(family, AF_INET);
    *table = const_cast<MIB_IPNET_TABLE2*>(answered);
    return answer;
}
VOID NETIOAPI_API_ fakeFreeMibTable(PVOID memory) { freed.push_back(memory); }

std::string readWith(NETIO_STATUS rc, const MIB_IPNET_TABLE2* table, const char* address) {
    answer = rc;
    answered = table;
    freed.clear();
    return readNeighbourMAC({fakeGetIpNetTable2, fakeFreeMibTable}, address);
}
}  // namespace

TEST(WindowsNeighbourTable, TableCallOutcomes) {
    const auto storage = tableOf({{ip(10), NlnsReachable, kDevice}});
    EXPECT_EQ(readWith(NO_ERROR, &asTable(storage), "198.18.1.10"), "02:7B:3D:12:01:0A");
    EXPECT_EQ(freed, std::vector<PVOID>{const_cast<MIB_IPNET_TABLE2*>(&asTable(storage))});
    EXPECT_EQ(readWith(NO_ERROR, &asTable(storage), "198.18.1.11"), "");
    EXPECT_EQ(freed.size(), 1u) << "the table goes back when nothing matched too";

    for (NETIO_STATUS failed :
         {static_cast<NETIO_STATUS>(ERROR_NOT_FOUND), static_cast<NETIO_STATUS>(ERROR_ACCESS_DENIED)}) {
        EXPECT_EQ(readWith(failed, nullptr, "198.18.1.10"), "");
        EXPECT_TRUE(freed.empty());
    }
}

TEST(WindowsNeighbourTable, TheSystemsTableIsRead) {
    // Loopback never has a neighbour; what matters is that the real call and its table
    // are handled (and that nothing calls GetIpNetEntry2, which ends a program under wine).
    EXPECT_EQ(neighbourMAC("127.0.0.1"), "");
}
