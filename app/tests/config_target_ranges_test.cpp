#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ipv4.hpp"
#include "config/target_ranges.hpp"

using namespace locator;
using Strings = std::vector<std::string>;

namespace {
const std::string kCIDR = kTargetCIDRMessage;
const std::string kSingle = kTargetSingleMessage;
const std::string kRange = kTargetRangeMessage;
const std::string kOrder = kTargetRangeOrderMessage;

ScanSettings settingsWith(const char* scope, const char* customScope = "", bool officeSafe = false) {
    ScanSettings s;
    s.scope = scope;
    s.customScope = customScope;
    s.officeSafeMode = officeSafe;
    return s;
}

std::string failureOf(const tdl::Status& s) { return s ? std::string("ok") : s.error().message(); }
}  // namespace

TEST(TargetRange, ParsesEachKind) {
    struct Case {
        const char* text;
        TargetRange want;
    } cases[] = {
        {" 10.0.0.7 ", {"single", "10.0.0.7", "10.0.0.7", "10.0.0.7", 32}},
        {"10.0.0.10 - 10.0.0.50", {"range", "10.0.0.10 - 10.0.0.50", "10.0.0.10", "10.0.0.50", 0}},
        {"10.0.0.10-10.0.0.10", {"range", "10.0.0.10-10.0.0.10", "10.0.0.10", "10.0.0.10", 0}},
        {"192.168.1.77/24", {"cidr", "192.168.1.77/24", "192.168.1.0", "192.168.1.255", 24}},
        {"10.0.0.0 /+8", {"cidr", "10.0.0.0 /+8", "10.0.0.0", "10.255.255.255", 8}},
        {"010.0.0.1", {"single", "010.0.0.1", "010.0.0.1", "010.0.0.1", 32}},  // as typed
    };
    for (const auto& c : cases) {
        auto r = parseTargetRange(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error().message();
        EXPECT_EQ(*r, c.want) << c.text;
    }
}

TEST(TargetRange, RejectsBadTargetsWithTheirMessages) {
    struct Case {
        const char* text;
        const std::string& message;
    } cases[] = {
        {"10.0.0.0/0", kCIDR},
        {"10.0.0.0/33", kCIDR},
        {"10.0.0.0/ 24", kCIDR},
        {"10.0.0/24", kCIDR},
        {"10.0.0.0/", kCIDR},
        {"/24", kCIDR},
        {"10.0.0.1-10.0.0.9/24", kCIDR},
        {"256.1.1.1", kSingle},
        {"printer.local", kSingle},
        {"10.0.0.1 10.0.0.2", kSingle},
        {"10.0.0.1-printer", kRange},
        {"-10.0.0.1", kRange},
        {"10.0.0.1-", kRange},
        {"10.0.0.1-10.0.0.5-10.0.0.9", kRange},
        {"10.0.0.50-10.0.0.10", kOrder},
        {"10.0.1.0-10.0.0.255", kOrder},
    };
    for (const auto& c : cases) {
        auto r = parseTargetRange(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
}

TEST(TargetRanges, SplitsAtSeparatorRunsAndDropsRepeats) {
    auto r = parseTargetRanges("10.0.0.1, 10.0.0.2;10.0.0.3\n10.0.0.4");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 4u);
    for (const auto& t : *r) EXPECT_EQ(t.kind, "single");
    EXPECT_EQ((*r)[3].input, "10.0.0.4");

    auto onlySeparators = parseTargetRanges(" ,;\n ;,, \r\n");
    ASSERT_TRUE(onlySeparators);
    EXPECT_TRUE(onlySeparators->empty());

    // The key ignores Input: the second block is the same block.
    auto blocks = parseTargetRanges("10.0.0.0/24\n10.0.0.77/24;;10.0.0.1,10.0.0.1");
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 2u);
    EXPECT_EQ((*blocks)[0].input, "10.0.0.0/24");
    EXPECT_EQ((*blocks)[1].input, "10.0.0.1");

    // Nothing of a partly valid text is used.
    auto partly = parseTargetRanges("10.0.0.1, printer, 10.0.0.0/99");
    ASSERT_FALSE(partly);
    EXPECT_EQ(partly.error().message(), kSingle);
}

TEST(TargetRanges, CountsAndHosts) {
    struct Case {
        const char* text;
        std::int64_t count;
        size_t hosts;
        const char* first;
        const char* last;
    } cases[] = {
        {"192.168.1.77/24", 256, 254, "192.168.1.1", "192.168.1.254"},
        {"10.0.0.8/31", 2, 0, "", ""},
        {"10.0.0.9/32", 1, 1, "10.0.0.9", "10.0.0.9"},
        {"10.0.0.5", 1, 1, "10.0.0.5", "10.0.0.5"},
        {"10.0.0.250-10.0.1.4", 11, 11, "10.0.0.250", "10.0.1.4"},  // a range keeps its ends
        {"255.255.255.250-255.255.255.255", 6, 6, "255.255.255.250", "255.255.255.255"},
    };
    for (const auto& c : cases) {
        auto r = parseTargetRange(c.text);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(targetHostCount(*r), c.count) << c.text;
        auto hosts = hostsInRange(*r, 1024);
        ASSERT_TRUE(hosts) << c.text;
        ASSERT_EQ(hosts->size(), c.hosts) << c.text;
        if (c.hosts > 0) {
            EXPECT_EQ(hosts->front(), c.first) << c.text;
            EXPECT_EQ(hosts->back(), c.last) << c.text;
        }
    }
    auto whole = parseTargetRange("0.0.0.0-255.255.255.255");
    ASSERT_TRUE(whole);
    EXPECT_EQ(targetHostCount(*whole), std::int64_t{1} << 32);
    EXPECT_EQ(totalTargetHostCount({*whole, *whole}), std::int64_t{1} << 33);

    auto tooMany = hostsInRange(*parseTargetRange("10.0.0.0/22"), 1023);
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error().message(),
              "Target range has 1024 addresses. Narrow the range or disable Office Safe Mode.");
}

TEST(TargetRanges, SizeLimitMessages) {
    ScanSettings safe = settingsWith("24", "", true);
    ScanSettings open = settingsWith("24");
    open.targetHostLimit = 8192;
    struct Case {
        const char* text;
        const ScanSettings& settings;
        std::string result;
    } cases[] = {
        {"10.0.0.0/22", safe, "ok"},
        {"10.0.0.0/22, 10.0.4.1", safe,
         "Office Safe Mode limits a single scan to 1024 target addresses. Target ranges have 1025 "
         "addresses total. Narrow the ranges or turn Office Safe Mode off."},
        {"10.0.0.0/21", safe,
         "Office Safe Mode limits a single scan to 1024 target addresses. Target range has 2048 "
         "addresses total. Narrow the ranges or turn Office Safe Mode off."},
        {"10.0.0.0/16", open,
         "Target ranges are too large for this build. Target range has 65536 addresses total. "
         "Narrow the ranges to 8192 addresses or fewer before scanning."},
        {"10.0.0.0/19", open, "ok"},
        {"10.0.0.0/19;10.1.0.1-10.1.0.2", open,
         "Target ranges are too large for this build. Target ranges have 8194 addresses total. "
         "Narrow the ranges to 8192 addresses or fewer before scanning."},
    };
    for (const auto& c : cases) {
        auto ranges = parseTargetRanges(c.text);
        ASSERT_TRUE(ranges) << c.text;
        EXPECT_EQ(failureOf(ensureRangesAllowed(*ranges, effectiveScanProfile(c.settings))), c.result) << c.text;
        EXPECT_EQ(failureOf(validateScanTargets(UnifiedScanOptions{{}, c.text, c.settings})), c.result) << c.text;
    }
}

TEST(TargetRanges, ValidateScanTargetsNormalisesAndChecksOnlyRequestedRanges) {
    // No targets: local subnets are not checked here.
    EXPECT_EQ(failureOf(validateScanTargets(UnifiedScanOptions{})), "ok");
    // A parse failure is reported as is.
    EXPECT_EQ(failureOf(validateScanTargets(UnifiedScanOptions{{}, "10.0.0.1-printer", {}})), kRange);
    // The custom scope is the request when no target text is given.
    UnifiedScanOptions custom{{}, " ", settingsWith("custom", "10.0.0.0/8")};
    EXPECT_EQ(failureOf(validateScanTargets(custom)),
              "Target ranges are too large for this build. Target range has 16777216 addresses total. "
              "Narrow the ranges to 8192 addresses or fewer before scanning.");
    // A raw host limit above the ceiling is clamped before it is used.
    UnifiedScanOptions wide{{}, "10.0.0.0/15", {}};
    wide.settings.targetHostLimit = 1 << 30;
    EXPECT_EQ(failureOf(validateScanTargets(wide)),
              "Target ranges are too large for this build. Target range has 131072 addresses total. "
              "Narrow the ranges to 65536 addresses or fewer before scanning.");
}

TEST(TargetRanges, RequestedRangesComeFromTheTextOrTheCustomScope) {
    struct Case {
        const char* text;
        const char* scope;
        const char* customScope;
        Strings inputs;  // empty: local subnets
    } cases[] = {
        {"10.0.0.1", "custom", "10.1.0.0/24", {"10.0.0.1"}},
        {"", "custom", "10.1.0.0/24", {"10.1.0.0/24"}},
        {"", "custom", "  ", {}},
        {"", "24", "10.1.0.0/24", {}},
        {" ;; ", "custom", "10.1.0.0/24, 10.2.0.1", {"10.1.0.0/24", "10.2.0.1"}},
    };
    std::vector<InterfaceInfo> interfaces = {{"eth0", "192.168.1.37", "192.168.1.37/24"}};
    for (const auto& c : cases) {
        ScanSettings s = settingsWith(c.scope, c.customScope);
        auto requested = requestedTargetRanges(c.text, s);
        ASSERT_TRUE(requested) << c.text;
        Strings inputs;
        for (const auto& r : *requested) inputs.push_back(r.input);
        EXPECT_EQ(inputs, c.inputs) << c.text << " / " << c.customScope;

        auto explicitRanges = hasExplicitTargetRanges(c.text, s);
        ASSERT_TRUE(explicitRanges);
        EXPECT_EQ(*explicitRanges, !c.inputs.empty());

        auto plans = activeArpProbePlans(interfaces, c.text, s);
        ASSERT_TRUE(plans);
        EXPECT_EQ(plans->size(), c.inputs.empty() ? 1u : 0u) << c.text;

        auto forScan = targetRangesForScan(interfaces, c.text, s);
        ASSERT_TRUE(forScan);
        if (c.inputs.empty())
            EXPECT_EQ(*forScan, localInterfaceRanges(interfaces, s));
        else
            EXPECT_EQ(*forScan, *requested);
    }

    auto bad = requestedTargetRanges("", settingsWith("custom", "10.0.0.0/40"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), kCIDR);
    EXPECT_FALSE(hasExplicitTargetRanges("", settingsWith("custom", "10.0.0.0/40")).has_value());
    EXPECT_FALSE(activeArpProbePlans(interfaces, "nonsense", {}).has_value());
    EXPECT_FALSE(targetRangesForScan(interfaces, "nonsense", {}).has_value());
}

TEST(TargetRanges, LocalSubnetsFollowTheScope) {
    struct Case {
        const char* scope;
        int prefix;
        const char* start;
        const char* end;
    } cases[] = {
        {"24", 24, "192.168.1.0", "192.168.1.255"}, {"23", 23, "192.168.0.0", "192.168.1.255"},
        {"22", 22, "192.168.0.0", "192.168.3.255"}, {"custom", 24, "192.168.1.0", "192.168.1.255"},
        {"", 24, "192.168.1.0", "192.168.1.255"},
    };
    std::vector<InterfaceInfo> interfaces = {
        {"eth0", "192.168.1.37", "192.168.1.37/24"},
        {"down", "", ""},  // no address, no subnet to sweep
        {"eth1", "10.9.8.7", "10.9.8.7/16"},
    };
    for (const auto& c : cases) {
        ScanSettings s = settingsWith(c.scope);
        EXPECT_EQ(localScopePrefixLength(s), c.prefix);
        auto ranges = localInterfaceRanges(interfaces, s);
        ASSERT_EQ(ranges.size(), 2u) << c.scope;
        EXPECT_EQ(ranges[0],
                  (TargetRange{"cidr", "192.168.1.37/" + std::to_string(c.prefix), c.start, c.end, c.prefix}));
        EXPECT_EQ(ranges[1].startIP, networkAddress("10.9.8.7", c.prefix));

        auto plans = activeArpProbePlans(interfaces, "", s);
        ASSERT_TRUE(plans);
        ASSERT_EQ(plans->size(), 2u);
        EXPECT_EQ((*plans)[0], (ActiveProbePlan{interfaces[0], c.prefix, "192.168.1.37"}));
        EXPECT_EQ((*plans)[1], (ActiveProbePlan{interfaces[2], c.prefix, "10.9.8.7"}));
    }
    EXPECT_EQ(cidrFromIP("10.0.0.77", 30), (TargetRange{"cidr", "10.0.0.77/30", "10.0.0.76", "10.0.0.79", 30}));
}
