/*
 * Checks the IPv4 range and address helpers and the MAC address helpers, mostly through tables of
 * input and expected text. The helpers report bad input as an error value with a message, except
 * for the yes-or-no checks, which answer false. Tests therefore assert success before they read a
 * result.
 */
#include <gtest/gtest.h>

#include "macutil/mac.hpp"
#include "subnet/subnet.hpp"

using namespace scanner;

TEST(Subnet, RangeOfCommonPrefixes) {
    struct Case {
        const char* cidr;
        const char* first;
        const char* last;
        uint32_t count;
    } cases[] = {
        {"192.168.1.0/24", "192.168.1.1", "192.168.1.254", 254},
        {"192.168.1.77/24", "192.168.1.1", "192.168.1.254", 254},  // host bits ignored
        {"10.0.0.5/31", "10.0.0.4", "10.0.0.5", 2},
        {"10.0.0.5/32", "10.0.0.5", "10.0.0.5", 1},
        {"10.0.0.0/30", "10.0.0.1", "10.0.0.2", 2},
        {"10.1.0.0/16", "10.1.0.1", "10.1.255.254", 65534},
    };
    for (const auto& c : cases) {
        auto r = subnet::Range(c.cidr);
        ASSERT_TRUE(r) << c.cidr;
        EXPECT_EQ(subnet::formatIPv4(r->first), c.first) << c.cidr;
        EXPECT_EQ(subnet::formatIPv4(r->last), c.last) << c.cidr;
        EXPECT_EQ(r->count, c.count) << c.cidr;
        // This is the width of the address, not the prefix length, so it is the same in each row.
        EXPECT_EQ(r->bits, 32);
    }
}

TEST(Subnet, RangeErrors) {
    auto v6 = subnet::Range("fe80::/64");
    ASSERT_FALSE(v6);
    EXPECT_EQ(v6.error().message(), "CIDR \"fe80::/64\" is not IPv4");
    // In turn: nothing at all, no prefix, a prefix above 32, one that is no number, an octet above
    // 255 and a negative prefix.
    for (const char* bad : {"", "10.0.0.1", "10.0.0.1/33", "10.0.0.1/x", "300.1.1.1/24", "10.0.0.1/-1"}) {
        EXPECT_FALSE(subnet::Range(bad)) << bad;
    }
}

TEST(Subnet, ForEachHostVisitsInOrderAndStops) {
    std::vector<std::string> seen;
    ASSERT_TRUE(subnet::ForEachHost("10.0.0.0/29", [&](uint32_t a) {
        seen.push_back(subnet::formatIPv4(a));
        // The callback returns true to go on. A /29 has six hosts; the third call returns false
        // and ends the walk, which still counts as success.
        return seen.size() < 3;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));

    // The last address of the whole space must not wrap around into an endless loop.
    int n = 0;
    // The last address is the largest 32-bit value, so adding one gives 0 and a plain "address <=
    // last" loop would start over. The bound of 10 lets the test fail instead of hanging.
    ASSERT_TRUE(subnet::ForEachHost("255.255.255.254/31", [&](uint32_t) { return ++n < 10; }));
    EXPECT_EQ(n, 2);
}

TEST(Subnet, UsableHostExcludesNetworkAndBroadcast) {
    // Dereferences the result unchecked, so pass it valid addresses only.
    auto ip = [](const char* s) { return *subnet::parseIPv4(s); };
    EXPECT_FALSE(subnet::UsableHost("192.168.1.0/24", ip("192.168.1.0")));
    EXPECT_FALSE(subnet::UsableHost("192.168.1.0/24", ip("192.168.1.255")));
    EXPECT_TRUE(subnet::UsableHost("192.168.1.0/24", ip("192.168.1.1")));
    EXPECT_FALSE(subnet::UsableHost("192.168.1.0/24", ip("192.168.2.1")));
    EXPECT_FALSE(subnet::UsableHost("not a cidr", ip("192.168.1.1")));
}

TEST(Subnet, CIDRForIPAndNetworkCIDR) {
    EXPECT_EQ(*subnet::CIDRForIP("192.168.7.77", 16), "192.168.0.0/16");
    // An IPv4 address in its IPv6-mapped form is accepted and written in plain form; other IPv6
    // addresses are refused.
    EXPECT_EQ(*subnet::CIDRForIP("::ffff:192.168.7.77", 24), "192.168.7.0/24");
    EXPECT_EQ(subnet::CIDRForIP("192.168.7.77", 33).error().message(), "invalid IPv4 prefix /33");
    EXPECT_EQ(subnet::CIDRForIP("192.168.7.77", 0).error().message(), "invalid IPv4 prefix /0");
    EXPECT_EQ(subnet::CIDRForIP("fe80::1", 24).error().message(), "IP \"fe80::1\" is not IPv4");
    EXPECT_EQ(subnet::NetworkCIDR(*subnet::parseIPv4("192.168.1.23"), 0xFFFFFF00u), "192.168.1.0/24");
    EXPECT_EQ(subnet::NetworkCIDR(*subnet::parseIPv4("10.1.2.3"), 0xFFFFFFFFu), "10.1.2.3/32");
    EXPECT_EQ(subnet::NetworkCIDR(*subnet::parseIPv4("10.1.2.3"), 0xFF00FF00u), "10.0.2.0/0");
}

TEST(Subnet, ParseIPv4Forms) {
    EXPECT_EQ(subnet::parseIPv4("::ffff:192.168.1.7").value(), *subnet::parseIPv4("192.168.1.7"));
    // Parsing is strict: a leading space or a leading zero as in "01" is refused along with wrong
    // octet counts and values.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "fe80::1", " 1.2.3.4", "01.2.3.4"}) {
        EXPECT_FALSE(subnet::parseIPv4(bad)) << bad;
    }
}

TEST(Mac, NormalizeAcceptedSpellings) {
    // With separators, a group of one digit is padded, so "2" becomes "02". Dotted groups of four
    // and twelve bare digits are also read, and outer spaces are dropped.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"0:1b:2:3:4:5", "00:1B:02:03:04:05"},         {"001b.0203.0405", "00:1B:02:03:04:05"},
        {"00-1b-02-03-04-05", "00:1B:02:03:04:05"},    {"001B02030405", "00:1B:02:03:04:05"},
        {"  aa:bb:cc:dd:ee:ff ", "AA:BB:CC:DD:EE:FF"}, {"00 1b 02 03 04 05", "00:1B:02:03:04:05"},
    };
    for (const auto& c : cases) {
        auto r = macutil::Normalize(c.in);
        ASSERT_TRUE(r) << c.in;
        EXPECT_EQ(*r, c.out);
    }
}

TEST(Mac, NormalizeRejects) {
    EXPECT_EQ(macutil::Normalize("  ").error().message(), "empty MAC address");
    EXPECT_EQ(macutil::Normalize("00:1b:02:03:04").error().message(), "invalid MAC address \"00:1b:02:03:04\"");
    // These fail on a non-hex digit, a group of three digits, an empty group, mixed separators,
    // and bare runs of 10 and 14 digits where 12 are needed.
    for (const char* bad : {"00:1b:02:03:04:5g", "001:b:02:03:04:05", "00:1b:02::04:05", "00-1b:02-03-04-05-06",
                            "0011223344", "00112233445566"}) {
        EXPECT_FALSE(macutil::Normalize(bad)) << bad;
    }
}

TEST(Mac, BroadcastAndOUI) {
    EXPECT_TRUE(macutil::IsBroadcast("ff-ff-ff-ff-ff-ff"));
    EXPECT_FALSE(macutil::IsBroadcast("ff-ff-ff-ff-ff-fe"));
    // Text that is no MAC address is simply not broadcast; no error reaches the caller.
    EXPECT_FALSE(macutil::IsBroadcast("garbage"));
    // The address is normalised before its first three bytes are taken, so short groups come out
    // padded.
    EXPECT_EQ(*macutil::OUI("0:1b:2:3:4:5"), "00:1B:02");
    EXPECT_FALSE(macutil::OUI("nope"));
}
