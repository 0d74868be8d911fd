// The neighbour table of the IP Helper API turned into ARP entries, against rows and
// errors the test writes itself.
#include "platform/arp_table_windows.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

#include "neighbour_rows_windows.hpp"
#include "subnet/subnet.hpp"

using namespace scanner;
using namespace scanner::platform;

namespace {
using namespace scanner::testing;

// Knows a single interface, number 7; an empty name stands for any other.
std::string nameOf(NET_IFINDEX index) { return index == 7 ? "Ethernet" : ""; }
}  // namespace

// Stale, delay and probe count as resolved: the neighbour's address was learned earlier and is
// merely due for confirmation.
TEST(WindowsNeighbours, ResolvedStatesAreThoseWhereTheNeighbourAnswered) {
    const std::vector<std::pair<NL_NEIGHBOR_STATE, bool>> cases{
        {NlnsUnreachable, false}, {NlnsIncomplete, false}, {NlnsProbe, true},     {NlnsDelay, true},
        {NlnsStale, true},        {NlnsReachable, true},   {NlnsPermanent, true},
    };
    for (const auto& [state, resolved] : cases) {
        EXPECT_EQ(resolvedNeighbourState(state), resolved) << "state " << state;
    }
}

// The row on interface 9 shows that an unknown interface does not drop an entry, it just leaves
// its name empty. The other rows each fail for one reason: the state, an all-zero, multicast or
// broadcast MAC, a zero address length, or the IPv6 family.
TEST(WindowsNeighbours, OnlyResolvedUnicastIPv4RowsBecomeEntries) {
    Table table({
        {"192.168.1.10"},
        {"192.168.1.11", NlnsStale, {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a}, 6, 9},
        {"192.168.1.12", NlnsIncomplete},
        {"192.168.1.13", NlnsUnreachable},
        {"192.168.1.14", NlnsReachable, {0, 0, 0, 0, 0, 0}},                   // absent host
        {"224.0.0.251", NlnsPermanent, {0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB}},  // multicast
        {"192.168.1.255", NlnsPermanent, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"192.168.1.15", NlnsReachable, kDevice, 0},  // no link-layer address
        {"192.168.1.16", NlnsReachable, kDevice, 6, 7, AF_INET6},
    });
    const std::vector<arp::Entry> want{
        {"", "192.168.1.10", "00:1B:2C:3D:4E:5F", "Ethernet", ""},
        {"", "192.168.1.11", "02:00:00:00:00:0A", "", ""},
    };
    EXPECT_EQ(entriesFromNeighbourRows(*table.table(), nameOf), want);
}

namespace {
// The calls in the table are plain function pointers that carry no context, so the scripted answer
// and the record of what was called live in globals.
NETIO_STATUS answer = NO_ERROR;
MIB_IPNET_TABLE2* answered = nullptr;
int reads = 0;
std::vector<PVOID> freed;

NETIO_STATUS NETIOAPI_API_ fakeGetIpNetTable2(ADDRESS_FAMILY family, PMIB_IPNET_TABLE2* table) {
    EXPECT_EQ(family, AF_INET);
    ++reads;
    *table = answered;
    return answer;
}
// Records the pointer without releasing anything, as the memory belongs to the test's own Table.
VOID NETIOAPI_API_ fakeFreeMibTable(PVOID memory) { freed.push_back(memory); }

tdl::Result<std::vector<arp::Entry>> readWith(NETIO_STATUS rc, MIB_IPNET_TABLE2* table) {
    answer = rc;
    answered = table;
    // The counters start afresh for each read, so an expectation covers the latest readWith alone.
    reads = 0;
    freed.clear();
    // Both entries are replaced, so the system's real table is neither read nor freed.
    NeighbourApi api;
    api.getIpNetTable2 = fakeGetIpNetTable2;
    api.freeMibTable = fakeFreeMibTable;
    return readNeighbourTable(api, nameOf);
}
}  // namespace

TEST(WindowsNeighbours, TableCallOutcomes) {
    Table table({{"10.0.0.2"}, {"10.0.0.3", NlnsIncomplete}});
    auto read = readWith(NO_ERROR, table.table());
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, (std::vector<arp::Entry>{{"", "10.0.0.2", "00:1B:2C:3D:4E:5F", "Ethernet", ""}}));
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(freed, (std::vector<PVOID>{table.table()}));  // the system's table goes back

    // No neighbours at all is an empty table, not an error.
    for (NETIO_STATUS none : {static_cast<NETIO_STATUS>(ERROR_NOT_FOUND), static_cast<NETIO_STATUS>(ERROR_NO_DATA)}) {
        // The null table goes with the code here, so the reader must look at the code before it
        // touches any row.
        auto empty = readWith(none, nullptr);
        ASSERT_TRUE(empty) << none;
        EXPECT_TRUE(empty->empty());
    }

    auto failed = readWith(ERROR_ACCESS_DENIED, nullptr);
    ASSERT_FALSE(failed);
    // rfind from position 0 can match at the start only, which makes this a prefix test; the rest
    // of the text is the system's wording and may vary with its language.
    EXPECT_EQ(failed.error().message().rfind("read ARP table: ", 0), 0u) << failed.error().message();
    // ERROR_ACCESS_DENIED is 5, and the number is expected in the message whatever the wording.
    EXPECT_NE(failed.error().message().find("(error 5)"), std::string::npos) << failed.error().message();
    // No table was handed out, so none may be given back.
    EXPECT_TRUE(freed.empty());
}
