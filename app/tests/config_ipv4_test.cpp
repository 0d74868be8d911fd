#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/ipv4.hpp"

using namespace locator;

TEST(IPv4, RecognisesDottedQuads) {
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t number;
    } cases[] = {
        {"10.0.0.1", true, 0x0A000001u},
        {" 192.168.1.10\t", true, 0xC0A8010Au},  // surrounding blanks are trimmed
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFFu},
        {"010.0.0.1", true, 0x0A000001u},  // parts are plain decimal integers
        {"+1.2.3.4", true, 0x01020304u},   // an explicit sign is accepted...
        {"-0.0.0.1", true, 1},             // ...and minus zero is zero
        {"256.1.1.1", false, 0},
        {"1.2.3.-1", false, 0},
        {"1.2.3", false, 0},
        {"1.2.3.4.5", false, 0},
        {"1.2.3.4.", false, 0},
        {"1..3.4", false, 0},
        {"1.2.3. 4", false, 0},
        {"a.b.c.d", false, 0},
        {"printer.local", false, 0},
        {"99999999999999999999.1.1.1", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isIPv4(c.text), c.ok) << c.text;
        EXPECT_EQ(ipToNumber(c.text), c.number) << c.text;
    }
}

TEST(IPv4, NumbersAndMasks) {
    EXPECT_EQ(numberToIP(0), "0.0.0.0");
    EXPECT_EQ(numberToIP(0xC0A80125u), "192.168.1.37");
    EXPECT_EQ(numberToIP(0xFFFFFFFFu), "255.255.255.255");
    EXPECT_EQ(prefixMask(0), 0u);
    EXPECT_EQ(prefixMask(1), 0x80000000u);
    EXPECT_EQ(prefixMask(24), 0xFFFFFF00u);
    EXPECT_EQ(prefixMask(32), 0xFFFFFFFFu);
}

TEST(IPv4, NetworkAndBroadcastAddresses) {
    struct Case {
        const char* ip;
        int prefix;
        const char* network;
        const char* broadcast;
    } cases[] = {
        {"192.168.1.77", 24, "192.168.1.0", "192.168.1.255"},
        {"192.168.3.77", 22, "192.168.0.0", "192.168.3.255"},
        {"10.0.0.5", 31, "10.0.0.4", "10.0.0.5"},
        {"10.0.0.5", 32, "10.0.0.5", "10.0.0.5"},
        {"200.1.2.3", 1, "128.0.0.0", "255.255.255.255"},
        {" 010.0.0.9 ", 24, "10.0.0.0", "10.0.0.255"},  // canonical form out
    };
    for (const auto& c : cases) {
        EXPECT_EQ(networkAddress(c.ip, c.prefix), c.network) << c.ip << "/" << c.prefix;
        EXPECT_EQ(broadcastAddress(c.ip, c.prefix), c.broadcast) << c.ip << "/" << c.prefix;
    }
}

TEST(IPv4, CompareOrdersAddressesNumericallyThenOtherTexts) {
    EXPECT_LT(compareIP("10.0.0.9", "10.0.0.10"), 0);
    EXPECT_GT(compareIP("10.0.0.10", "10.0.0.9"), 0);
    EXPECT_EQ(compareIP("10.0.0.1", " 010.0.0.1"), 0);
    EXPECT_LT(compareIP("255.255.255.255", "abc"), 0);
    EXPECT_GT(compareIP("", "1.2.3.4"), 0);
    EXPECT_LT(compareIP("abc", "abd"), 0);
    EXPECT_EQ(compareIP("host", "host"), 0);
    EXPECT_LT(compareIP("a", "\xff"), 0);  // bytes compare unsigned

    std::vector<std::string> list = {"printer", "10.0.0.10", "", "9.255.255.255", "10.0.0.9", "alpha"};
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return compareIP(a, b) < 0; });
    EXPECT_EQ(list, (std::vector<std::string>{"9.255.255.255", "10.0.0.9", "10.0.0.10", "", "alpha", "printer"}));
}
