/*
 * Checks the text parsers for neighbour tables against fixed samples: the BSD and Windows layouts,
 * which go through the same Parse, and Linux's table file. Expected entries are compared whole and
 * in order, so a row that is wrongly kept, dropped or moved fails the test. MACs come out in upper
 * case with colons and two digits per byte, whatever the input used.
 */
#include "arp/arp.hpp"

#include <gtest/gtest.h>

using scanner::arp::Entry;
using scanner::arp::Parse;

// The first row has its single digits padded, 0:1b:2 becoming 00:1B:02, and the final dot of its
// name removed. A "?" means no name, and a row without "on" keeps an empty interface. The
// incomplete row, the IPv6 row and the one with a malformed MAC disappear.
TEST(ArpParse, BsdLayout) {
    const char* out =
        "router.lan. (192.168.1.1) at 0:1b:2:3:4:5 on en0 ifscope [ethernet]\n"
        "? (192.168.1.20) at (incomplete) on en0 ifscope [ethernet]\n"
        "printer (192.168.1.30) at aa:bb:cc:dd:ee:ff on en1 [ethernet]\n"
        "? (192.168.1.255) at ff:ff:ff:ff:ff:ff on en0 ifscope [ethernet]\n"
        "v6host (fe80::1) at 00:11:22:33:44:55 on en0\n"
        "bad (192.168.1.40) at zz:zz on en0\n"
        "plain (192.168.1.50) at 00:11:22:33:44:56\n";
    auto entries = Parse(out);
    std::vector<Entry> want{
        {"router.lan", "192.168.1.1", "00:1B:02:03:04:05", "en0", ""},
        {"printer", "192.168.1.30", "AA:BB:CC:DD:EE:FF", "en1", ""},
        {"", "192.168.1.255", "FF:FF:FF:FF:FF:FF", "en0", ""},  // removed later, not here
        {"plain", "192.168.1.50", "00:11:22:33:44:56", "", ""},
    };
    EXPECT_EQ(entries, want);
}

// An "Interface:" line sets the address that the rows below it carry in their last field, until
// the next such line. The rows name no interface, so that field stays empty. Multicast and
// broadcast rows are kept; the one without a valid MAC is not.
TEST(ArpParse, WindowsBlocksCarryTheirInterfaceAddress) {
    const char* out =
        "\r\n"
        "Interface: 192.168.1.10 --- 0xb\r\n"
        "  Internet Address      Physical Address      Type\r\n"
        "  192.168.1.1           00-1b-02-03-04-05     dynamic   \r\n"
        "  192.168.1.255         ff-ff-ff-ff-ff-ff     static    \r\n"
        "\r\n"
        "Interface: 10.0.0.2 --- 0x5\r\n"
        "  Internet Address      Physical Address      Type\r\n"
        "  10.0.0.1              aa-bb-cc-dd-ee-ff     dynamic   \r\n"
        "  224.0.0.22            01-00-5e-00-00-16     static    \r\n"
        "  10.0.0.9              not-a-mac-address     dynamic   \r\n";
    auto entries = Parse(out);
    std::vector<Entry> want{
        {"", "192.168.1.1", "00:1B:02:03:04:05", "", "192.168.1.10"},
        {"", "192.168.1.255", "FF:FF:FF:FF:FF:FF", "", "192.168.1.10"},
        {"", "10.0.0.1", "AA:BB:CC:DD:EE:FF", "", "10.0.0.2"},
        {"", "224.0.0.22", "01:00:5E:00:00:16", "", "10.0.0.2"},
    };
    EXPECT_EQ(entries, want);
}

// Just one final dot goes, so "host.." keeps its other one.
TEST(ArpParse, CleanName) {
    EXPECT_EQ(scanner::arp::cleanName(" ? "), "");
    EXPECT_EQ(scanner::arp::cleanName("host.lan."), "host.lan");
    EXPECT_EQ(scanner::arp::cleanName("host.."), "host.");
}

// The flags are hexadecimal with 0x2 marking a complete entry: 0x6 contains that bit and is kept,
// 0x0 is not. Flags that do not parse drop the row even though its MAC is well formed.
TEST(ArpProcTable, KeepsOnlyCompleteEntriesWithTheirDevice) {
    const char* text =
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "198.18.1.10      0x1         0x2         02:54:44:00:00:0a     *        lab0\n"
        "198.18.1.11      0x1         0x0         00:00:00:00:00:00     *        lab0\n"
        "198.18.1.12      0x1         0x6         02:54:44:00:00:0c     *        lab1\n"
        "garbage line\n"
        "198.18.1.13      0x1         zz          02:54:44:00:00:0d     *        lab0\n";
    auto entries = scanner::arp::parseProcNetArp(text);
    std::vector<Entry> want{
        {"", "198.18.1.10", "02:54:44:00:00:0A", "lab0", ""},
        {"", "198.18.1.12", "02:54:44:00:00:0C", "lab1", ""},
    };
    EXPECT_EQ(entries, want);
}
