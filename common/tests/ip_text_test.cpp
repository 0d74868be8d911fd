/*
 * Runs tables of address texts through the IPv4 and IPv6 parsers and checks the value or the
 * rejection. IPv6 texts that parse are also written back, so one row covers both directions. The
 * last test feeds parsed IPv6 addresses to the lookup of an embedded IPv4 address.
 */
#include "tdl/ip_text.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tdl {
namespace {

TEST(IPText, ReadsOnlyStrictDottedQuads) {
    const struct {
        const char* text;
        std::optional<uint32_t> value;
    } cases[] = {
        {"0.0.0.0", 0},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"192.168.1.5", 0xC0A80105u},
        {"10.0.100.0", 0x0A006400u},
        {"", std::nullopt},
        {"1.2.3", std::nullopt},
        {"127.1", std::nullopt},  // Windows' own parser takes this one
        {"1.2.3.4.", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {".1.2.3.4", std::nullopt},
        {"1..2.3", std::nullopt},
        {"01.2.3.4", std::nullopt},
        {"1.2.3.00", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"1.2.3.1000", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"1.2.3.-4", std::nullopt},
        {"::ffff:1.2.3.4", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseIPv4Text(c.text), c.value) << c.text;
}

TEST(IPText, ReadsAndWritesIPv6) {
    // Text read, and how it is written back (nullptr: not an address).
    const struct {
        const char* text;
        const char* written;
    } cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of equally long runs
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},              // the longest run
        {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},         // a single zero group stays
        {"0001:0db8:0000:0000:0000:0000:0000:000a", "1:db8::a"},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"::1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"::FFFF:0102:0304", "::ffff:1.2.3.4"},
        {"::ffff:0.0.0.0", "::ffff:0.0.0.0"},
        {"::1.2.3.4", "::1.2.3.4"},
        {"::0.0.0.1", "::1"},
        {"::0.1.0.0", "::0.1.0.0"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"", nullptr},
        {":", nullptr},
        {":::", nullptr},
        {":1::2", nullptr},
        {"1:", nullptr},
        {"1::2::3", nullptr},
        {"12345::", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1:2:3:4:5:6:7:8::", nullptr},  // "::" must stand for a group
        {"1:2:3:4:5:6:7", nullptr},
        {"::1.2.3", nullptr},
        {"::1.2.3.4:5", nullptr},
        {"::1.2.3.4.5", nullptr},
        {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
        {"1.2.3.4", nullptr},
        {"fe80::1%eth0", nullptr},
        {"::g", nullptr},
        {" ::1", nullptr},
    };
    for (const auto& c : cases) {
        auto parsed = parseIPv6Text(c.text);
        if (c.written == nullptr) {
            EXPECT_FALSE(parsed) << c.text;
            continue;
        }
        // Ends the test on a failed parse, because the next line dereferences the optional.
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(formatIPv6(*parsed), c.written) << c.text;
    }
}

TEST(IPText, FindsTheIPv4AddressOfAMappedOne) {
    EXPECT_EQ(mappedIPv4(parseIPv6Text("::ffff:10.0.0.1").value()), 0x0A000001u);
    // Hex groups count as well as a dotted tail, and the result is a present 0, distinct from
    // nullopt.
    EXPECT_EQ(mappedIPv4(parseIPv6Text("::ffff:0:0").value()), 0u);
    // Each of these three breaks one part of the ::ffff:0:0/96 prefix: no ffff group, a nonzero
    // first group, then fffe in place of ffff.
    EXPECT_FALSE(mappedIPv4(parseIPv6Text("::10.0.0.1").value()));
    EXPECT_FALSE(mappedIPv4(parseIPv6Text("1::ffff:10.0.0.1").value()));
    EXPECT_FALSE(mappedIPv4(parseIPv6Text("::fffe:10.0.0.1").value()));
}

}  // namespace
}  // namespace tdl
