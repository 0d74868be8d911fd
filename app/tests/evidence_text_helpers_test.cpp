// The normalisers every part of the evidence and device model leans on.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "evidence/records.hpp"
#include "tdl/time.hpp"

namespace locator {
namespace {

using Strings = std::vector<std::string>;

TEST(EvidenceTextHelpers, MACAndOUINormalisation) {
    struct Case {
        std::string in, compact, mac, oui;
    };
    const Case cases[] = {
        {"aa-bb-cc-dd-ee-ff", "AABBCCDDEEFF", "AA:BB:CC:DD:EE:FF", "AA:BB:CC"},
        {" aa:bb:cc:dd:ee:ff\r\n", "AABBCCDDEEFF", "AA:BB:CC:DD:EE:FF", "AA:BB:CC"},
        {"aabb.ccdd.eeff", "AABBCCDDEEFF", "AA:BB:CC:DD:EE:FF", "AA:BB:CC"},
        // Compacts to six characters: no MAC, but an OUI.
        {"0:1:2:3:4:5", "012345", "", "01:23:45"},
        {"02-7b-3d", "027B3D", "", "02:7B:3D"},
        {"aabbc", "AABBC", "", ""},
        {"aabbccddeeff00", "AABBCCDDEEFF00", "", "AA:BB:CC"},
        // No check that the rest is hexadecimal.
        {"zz:zz:zz:zz:zz:zz", "ZZZZZZZZZZZZ", "ZZ:ZZ:ZZ:ZZ:ZZ:ZZ", "ZZ:ZZ:ZZ"},
        {"", "", "", ""},
        // Longer than the stack buffer used for MAC-sized text.
        {"aa-aa-aa-aa-aa-aa-aa-aa-aa-aa-aa-aa-aa-aa-aa", std::string(30, 'A'), "", "AA:AA:AA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compactHex(c.in), c.compact) << c.in;
        EXPECT_EQ(normalizeMAC(c.in), c.mac) << c.in;
        EXPECT_EQ(normalizeOUI(c.in), c.oui) << c.in;
    }
}

TEST(EvidenceTextHelpers, UniqueStringsTrimsDropsBlanksAndKeepsFirstSeenOrder) {
    EXPECT_EQ(uniqueStrings({" a ", "a", "", "  ", "b", "A", "b "}), (Strings{"a", "b", "A"}));
    EXPECT_EQ(uniqueStrings({}), Strings{});
    // Long lists take another path; the result must not change.
    Strings many;
    Strings expected;
    for (int i = 0; i < 40; ++i) {
        many.push_back(" n" + std::to_string(i % 25) + " ");
        if (i < 25) expected.push_back("n" + std::to_string(i));
    }
    EXPECT_EQ(uniqueStrings(many), expected);
}

TEST(EvidenceTextHelpers, UniqueNumbersDropsNonPositiveAndSorts) {
    EXPECT_EQ(uniqueNumbers({443, 80, 0, 443, -1}), (std::vector<int>{80, 443}));
    EXPECT_EQ(uniqueNumbers({}), std::vector<int>{});
    EXPECT_EQ(intSliceStrings({80, -1}), (Strings{"80", "-1"}));
}

TEST(EvidenceTextHelpers, JoinedValues) {
    struct Case {
        std::string value, separator;
        Strings parts;
    };
    const Case cases[] = {
        {"eth0 & wlan0", "&", {"eth0", "wlan0"}},
        {"eth0&wlan0 &eth0", "&", {"eth0", "wlan0"}},
        {"a&&b", "&", {"a", "b"}},
        {"arp+tcp_probe", "+", {"arp", "tcp_probe"}},
        {"   ", "&", {}},
        {"aa:bb/cc:dd", "/", {"aa:bb", "cc:dd"}},
        {" single ", "/", {"single"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(splitJoined(c.value, c.separator), c.parts) << c.value;
        EXPECT_EQ(firstJoinedValue(c.value, c.separator), c.parts.empty() ? "" : c.parts.front()) << c.value;
    }
    EXPECT_EQ(joinUnique("eth0 & wlan0", "wlan0", "&"), "eth0 & wlan0");
    EXPECT_EQ(joinUnique("", " eth1 ", "&"), "eth1");
    EXPECT_EQ(joinUnique("arp_cache", "mdns+arp_cache", "+"), "arp_cache + mdns");
    EXPECT_EQ(joinUnique(" ", "", "+"), "");
}

TEST(EvidenceTextHelpers, FirstValuesAndHostnames) {
    EXPECT_EQ(firstValue({" ", "\t", " b ", "c"}), "b");
    EXPECT_EQ(firstValue({}), "");
    EXPECT_EQ(firstNonEmpty(" ", std::string(""), " x ", "y"), "x");
    EXPECT_EQ(firstNonEmpty("", " "), "");
    EXPECT_EQ(normalizedHostname(" Box.Local. "), "box.local");
    EXPECT_EQ(normalizedHostname("a.."), "a.");
    EXPECT_EQ(normalizedHostname("."), "");
}

TEST(EvidenceTextHelpers, TimestampValues) {
    EXPECT_EQ(timestampValue("1970-01-01T00:00:01Z"), 1000);
    EXPECT_EQ(timestampValue("2026-01-02T04:04:05+01:00"), timestampValue("2026-01-02T03:04:05Z"));
    EXPECT_EQ(timestampValue("2026-01-02T03:04:05.250Z"), timestampValue("2026-01-02T03:04:05Z") + 250);
    EXPECT_EQ(timestampValue(""), 0);
    EXPECT_EQ(timestampValue("yesterday"), 0);
    EXPECT_LT(timestampValue("1969-12-31T23:59:59Z"), 0);
}

// The common form is read by hand; it must agree with the general RFC 3339 reader on
// every text, valid or not (the reader is checked against tdl's where tdl's is exact).
TEST(EvidenceTextHelpers, TimestampShortcutAgreesWithTheGeneralReader) {
    const char* texts[] = {
        "2026-01-02T03:04:05Z",  "2024-02-29T12:00:00Z", "2023-02-29T12:00:00Z", "2026-02-30T00:00:00Z",
        "2026-01-02T24:00:00Z",  "2026-01-02T23:60:00Z", "2026-01-02T23:59:60Z", "2026-13-01T00:00:00Z",
        "2026-00-10T00:00:00Z",  "2026-01-00T00:00:00Z", "2026-1-02T03:04:05Z",  "2026-01-02t03:04:05z",
        "2026-01-02 03:04:05Z",  "2026-01-02T03:04:05",  "2026-01-02T03:04:5Z",  "2026-01-02T03:04:05+1:00",
        "2026-01-02T03:04:05ZZ", "1970-01-01T00:00:00Z", "2200-06-30T12:00:00Z", "1800-01-01T00:00:00Z",
    };
    for (const char* text : texts) {
        auto parsed = tdl::parseRFC3339(text);
        std::int64_t expected =
            parsed ? std::chrono::floor<std::chrono::milliseconds>(parsed->time_since_epoch()).count() : 0;
        EXPECT_EQ(timestampValue(text), expected) << text;
        // The same instant written another way takes the general path.
        if (parsed && std::string_view(text).size() == 20 && std::string_view(text).ends_with('Z')) {
            EXPECT_EQ(timestampValue(std::string(text).replace(19, 1, "+00:00")), expected) << text;
        }
    }
}

// Random dates, valid and not, in both spellings: the shortcut and the general reader agree.
TEST(EvidenceTextHelpers, TimestampShortcutAgreesOnRandomDates) {
    std::mt19937 rng(2026);
    auto two = [](unsigned v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
    for (int i = 0; i < 5000; ++i) {
        unsigned year = rng() % 10000, month = rng() % 14, day = rng() % 33;
        std::string text = std::string(4 - std::min<size_t>(4, std::to_string(year).size()), '0') +
                           std::to_string(year) + "-" + two(month) + "-" + two(day) + "T" + two(rng() % 25) + ":" +
                           two(rng() % 61) + ":" + two(rng() % 61);
        ASSERT_EQ(timestampValue(text + "Z"), timestampValue(text + "+00:00")) << text;
    }
}

// Years a nanosecond clock cannot hold still compare correctly (a device may report any).
TEST(EvidenceTextHelpers, TimestampsFarFromNow) {
    EXPECT_EQ(timestampValue("0000-01-01T00:00:00Z"), -62167219200000);
    EXPECT_EQ(timestampValue("9999-12-31T23:59:59Z"), 253402300799000);
    EXPECT_EQ(timestampValue("9999-12-31T23:59:59+01:00"), 253402297199000);
    EXPECT_EQ(timestampValue("2026-01-02T03:04:05.123456789Z"), timestampValue("2026-01-02T03:04:05Z") + 123);
    EXPECT_EQ(laterTimestamp("2026-01-02T03:04:05Z", "9999-12-31T23:59:59+01:00"), "9999-12-31T23:59:59+01:00");
}

TEST(EvidenceTextHelpers, LaterTimestamp) {
    const std::string early = "2026-01-02T03:04:05Z", late = "2026-01-02T03:04:06Z";
    struct Case {
        std::string current, candidate, expected;
    };
    const Case cases[] = {
        {"", late, late},
        {early, "", early},
        {early, late, late},
        {late, early, late},
        {late, "junk", late},
        {"junk", early, early},
        // Equal instants keep the current text.
        {early, "2026-01-02T04:04:05+01:00", early},
        {"junk", "also junk", "junk"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(laterTimestamp(c.current, c.candidate), c.expected) << c.current << " / " << c.candidate;
}

TEST(EvidenceTextHelpers, ServiceRecordHelpers) {
    ServiceRecord http{"Box", "_http._tcp", "local", "box.local", "10.0.0.1", 80, {}, "mdns", "t1"};
    ServiceRecord sameKey = http;
    sameKey.txt = {{"k", "v"}};
    sameKey.source = "dns_sd";
    ServiceRecord otherPort = http;
    otherPort.port = 8080;
    ServiceRecord untyped{"Named only", "", "local", "", "", 1, {}, "", ""};
    auto unique = uniqueServiceRecords({http, sameKey, otherPort, untyped});
    ASSERT_EQ(unique.size(), 3u);
    EXPECT_EQ(unique[0], http);
    EXPECT_EQ(unique[1], otherPort);
    EXPECT_EQ(serviceTypes(unique), (Strings{"_http._tcp", "_http._tcp", "Named only"}));
    // The key joins the fields with "|" exactly as stored, so these two count as one.
    ServiceRecord a{"a|b", "c", "", "", "", 0, {}, "", ""};
    ServiceRecord b{"a", "b|c", "", "", "", 0, {}, "", ""};
    EXPECT_EQ(uniqueServiceRecords({a, b}).size(), 1u);
}

}  // namespace
}  // namespace locator
