#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "config/scan_settings.hpp"
#include "config/unified_scan_options.hpp"
#include "tdl/json.hpp"

using namespace locator;
using Strings = std::vector<std::string>;
using Ports = std::vector<int>;

namespace {
ScanSettings fromText(const char* text) {
    auto parsed = tdl::parseJson(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? parsed->get<ScanSettings>() : ScanSettings{};
}
}  // namespace

TEST(ScanSettings, EmptyRecordNormalisesToTheDefaultsInKeyOrder) {
    ScanSettings s = normalizeScanSettings(ScanSettings{});
    EXPECT_EQ(s, defaultScanSettings());
    EXPECT_EQ(tdl::dumpCompact(tdl::Json(s)),
              R"({"scope":"24","customScope":"","officeSafeMode":false,"teskIdentityRulesEnabled":false,)"
              R"("mdnsListenerMode":"legacy","ports":[80,443,8080,8443],"timeoutMs":750,"concurrency":16,)"
              R"("requestsPerSecond":16,"targetHostLimit":8192,"initialScanDurationSeconds":30,)"
              R"("mdnsDiscoveryWaitSeconds":10,"initialScanQuietSeconds":10,"rangeProbePasses":2,)"
              R"("neighbourDiscoveryRate":200,"filters":{"enabled":false,"oui":"","mac":""},)"
              R"("advancedDnsSd":{"enabled":true,"domain":"local","serviceTypes":["_http._tcp","_https._tcp"],)"
              R"("serviceType":"_http._tcp","customServiceType":"","timeoutMs":1500}})");
}

TEST(ScanSettings, ChoicesNarrowToTheAllowedValues) {
    struct Case {
        const char* scope;
        const char* scopeOut;
        const char* listener;
        const char* listenerOut;
    } cases[] = {
        {"24", "24", "legacy", "legacy"},   {"23", "23", "wildcard", "wildcard"},
        {"22", "22", "Wildcard", "legacy"}, {"custom", "custom", " wildcard", "legacy"},
        {"Custom", "24", "", "legacy"},     {" 24", "24", "mdns", "legacy"},
        {"16", "24", "WILDCARD", "legacy"}, {"", "24", "legacy ", "legacy"},
    };
    for (const auto& c : cases) {
        ScanSettings in;
        in.scope = c.scope;
        in.mdnsListenerMode = c.listener;
        ScanSettings out = normalizeScanSettings(in);
        EXPECT_EQ(out.scope, c.scopeOut) << '"' << c.scope << '"';
        EXPECT_EQ(out.mdnsListenerMode, c.listenerOut) << '"' << c.listener << '"';
    }
}

TEST(ScanSettings, PortsAreUniqueSortedAndInRange) {
    struct Case {
        Ports in;
        Ports out;
    } cases[] = {
        {{8080, 80, 80, 0, -5, 70000}, {80, 8080}},
        {{0, 70000}, {80, 443, 8080, 8443}},
        {{}, {80, 443, 8080, 8443}},
        {{65535, 1, 65536}, {1, 65535}},
        {{INT_MAX, INT_MIN, 443}, {443}},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizePorts(c.in), c.out);
}

TEST(ScanSettings, NumbersTakeDefaultsWhenNotPositiveAndRespectTheirBounds) {
    ScanSettings in;
    in.targetHostLimit = 100000;
    in.rangeProbePasses = 50;
    in.timeoutMs = 999999;  // no upper bound
    in.concurrency = -3;
    in.requestsPerSecond = 0;
    in.initialScanDurationSeconds = 45;
    in.mdnsDiscoveryWaitSeconds = -1;
    in.initialScanQuietSeconds = 7;
    in.advancedDnsSd.timeoutMs = -1500;
    ScanSettings s = normalizeScanSettings(in);
    EXPECT_EQ(s.targetHostLimit, 65536);
    EXPECT_EQ(s.rangeProbePasses, 20);
    EXPECT_EQ(s.timeoutMs, 999999);
    EXPECT_EQ(s.concurrency, 16);
    EXPECT_EQ(s.requestsPerSecond, 16);
    EXPECT_EQ(s.initialScanDurationSeconds, 45);
    EXPECT_EQ(s.mdnsDiscoveryWaitSeconds, 10);
    EXPECT_EQ(s.initialScanQuietSeconds, 7);
    EXPECT_EQ(s.advancedDnsSd.timeoutMs, 1500);
    EXPECT_EQ(positiveInteger(5, 9), 5);
    EXPECT_EQ(positiveInteger(0, 9), 9);
}

TEST(ScanSettings, ServiceTypeListIsBuiltFromListSingleTypeAndCustomType) {
    struct Case {
        const char* name;
        Strings list;
        std::string single;
        std::string custom;
        Strings out;
    } cases[] = {
        {"single type seeds an empty list", {}, "_ipp._tcp", "", {"_ipp._tcp"}},
        {"single type ignored beside a list", {"_http._tcp"}, "_ipp._tcp", "", {"_http._tcp"}},
        {"custom type appended", {"_http._tcp"}, "", "_printer._udp", {"_http._tcp", "_printer._udp"}},
        {"invalid custom type dropped", {"_http._tcp"}, "", "printer", {"_http._tcp"}},
        {"nothing valid", {"http", "_x._sctp", "_._tcp"}, "bad", "", {"_http._tcp", "_https._tcp"}},
        {"trimmed and de-duplicated",
         {" _ipp._tcp ", "_ipp._tcp", "", "_IPP._tcp"},
         "",
         " _ipp._tcp",
         {"_ipp._tcp", "_IPP._tcp"}},
        {"empty everything", {}, "", "", {"_http._tcp", "_https._tcp"}},
    };
    for (const auto& c : cases) {
        ScanSettings in;
        in.advancedDnsSd.serviceTypes = c.list;
        in.advancedDnsSd.serviceType = c.single;
        in.advancedDnsSd.customServiceType = c.custom;
        ScanSettings s = normalizeScanSettings(in);
        EXPECT_EQ(s.advancedDnsSd.serviceTypes, c.out) << c.name;
        EXPECT_TRUE(s.advancedDnsSd.enabled) << c.name;
        EXPECT_EQ(s.advancedDnsSd.customServiceType, c.custom) << c.name;
    }
}

TEST(ScanSettings, TextsAreCopiedAsSent) {
    ScanSettings in;
    in.customScope = "  10.0.0.0/24 ";
    in.advancedDnsSd.domain = "   ";  // consumers trim the domain themselves
    in.advancedDnsSd.serviceType = " _ipp._tcp";
    in.filters = ScanFilters{true, " 02:7b ", "0A1B "};
    in.officeSafeMode = true;
    in.teskIdentityRulesEnabled = true;
    ScanSettings s = normalizeScanSettings(in);
    EXPECT_EQ(s.customScope, in.customScope);
    EXPECT_EQ(s.advancedDnsSd.domain, "   ");
    EXPECT_EQ(s.advancedDnsSd.serviceType, " _ipp._tcp");
    EXPECT_EQ(s.filters, in.filters);
    EXPECT_TRUE(s.officeSafeMode);
    EXPECT_TRUE(s.teskIdentityRulesEnabled);
}

TEST(ScanSettings, NormalisingTwiceChangesNothing) {
    ScanSettings odd;
    odd.scope = "custom";
    odd.customScope = "10.1.0.0/24";
    odd.ports = {8443, 22, 22, -1};
    odd.targetHostLimit = 1 << 30;
    odd.advancedDnsSd.serviceTypes = {"bad", "_ipp._tcp"};
    odd.advancedDnsSd.customServiceType = "_raop._tcp";
    for (const ScanSettings& in : {ScanSettings{}, defaultScanSettings(), odd}) {
        ScanSettings once = normalizeScanSettings(in);
        EXPECT_EQ(normalizeScanSettings(once), once);
    }
}

TEST(EffectiveScanProfile, OfficeSafeModeLimitsPortsAndHosts) {
    ScanSettings in;
    in.ports = {443, 80, 23, 22, 21};
    in.targetHostLimit = 50000;
    in.timeoutMs = 2000;
    in.concurrency = 64;
    in.requestsPerSecond = 100;
    in.neighbourDiscoveryRate = 400;

    in.officeSafeMode = true;
    EffectiveScanProfile safe = effectiveScanProfile(in);
    EXPECT_EQ(safe.ports, (Ports{21, 22, 23, 80}));
    EXPECT_EQ(safe.hostLimit, 1024);
    EXPECT_EQ(safe.timeoutMs, 2000);  // timing is not changed by office-safe mode
    EXPECT_EQ(safe.concurrency, 64);
    EXPECT_EQ(safe.requestsPerSecond, 100);
    EXPECT_EQ(safe.neighbourDiscoveryRate, 100);  // never above the office-safe rate
    EXPECT_TRUE(safe.officeSafeMode);

    in.officeSafeMode = false;
    EffectiveScanProfile open = effectiveScanProfile(in);
    EXPECT_EQ(open.ports, (Ports{21, 22, 23, 80, 443}));
    EXPECT_EQ(open.hostLimit, 50000);
    EXPECT_EQ(tdl::dumpCompact(tdl::Json(open)),
              R"({"scope":"/24","ports":[21,22,23,80,443],"timeoutMs":2000,"concurrency":64,)"
              R"("requestsPerSecond":100,"hostLimit":50000,"officeSafeMode":false,"neighbourDiscoveryRate":400})");

    EffectiveScanProfile fromRaw = effectiveScanProfile(ScanSettings{});
    EXPECT_EQ(fromRaw.ports, (Ports{80, 443, 8080, 8443}));
    EXPECT_EQ(fromRaw.hostLimit, 8192);
    EXPECT_EQ(fromRaw.neighbourDiscoveryRate, 200);

    in.neighbourDiscoveryRate = 50;  // a lower rate stands in office-safe mode
    in.officeSafeMode = true;
    EXPECT_EQ(effectiveScanProfile(in).neighbourDiscoveryRate, 50);
    in.neighbourDiscoveryRate = 1000000;
    in.officeSafeMode = false;
    EXPECT_EQ(effectiveScanProfile(in).neighbourDiscoveryRate, kMaxNeighbourDiscoveryRate);
}

TEST(EffectiveScanProfile, ScopeLabel) {
    struct Case {
        const char* scope;
        const char* custom;
        const char* label;
    } cases[] = {
        {"custom", "  10.0.0.0/24 ", "10.0.0.0/24"},
        {"custom", "", "Custom"},
        {"custom", " \t", "Custom"},
        {"23", "10.0.0.0/24", "/23"},
        {"", "", "/24"},
        {"bogus", "", "/24"},
    };
    for (const auto& c : cases) {
        ScanSettings in;
        in.scope = c.scope;
        in.customScope = c.custom;
        EXPECT_EQ(effectiveScanProfile(in).scope, c.label) << c.scope << " " << c.custom;
    }
}

TEST(DnsSdConfig, ValidationMessagesInOrder) {
    const std::string required = "DNS domain is required.";
    const std::string pattern = "Service type must look like _http._tcp or _printer._udp.";
    const std::string spaces = "DNS domain cannot contain spaces.";
    struct Case {
        const char* domain;
        const char* type;
        Strings problems;
    } cases[] = {
        {"", "http", {required, pattern}},
        {"my domain", "_http._tcp", {spaces}},
        {" local ", " _printer._udp ", {}},
        {"   ", "_http._tcp", {required}},
        {"my domain", "_http._sctp", {pattern, spaces}},
        {"local", "_http._tcp.local", {pattern}},
        {"local", "_a-b9._udp", {}},
        {"local", "__._tcp", {pattern}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validateDnsSdConfig(c.domain, c.type), c.problems) << c.domain << " / " << c.type;
    }
}

TEST(ScanSettingsJson, RoundTripKeepsEveryMember) {
    ScanSettings s = defaultScanSettings();
    s.scope = "custom";
    s.customScope = "10.0.0.0/24";
    s.officeSafeMode = true;
    s.ports = {22, 8080};
    s.filters = ScanFilters{true, "02:7b", "0a1b"};
    s.advancedDnsSd.customServiceType = "_ipp._tcp";
    EXPECT_EQ(tdl::Json(s).get<ScanSettings>(), s);
}

TEST(ScanSettingsJson, HostileDocumentsReadAsZeroValues) {
    // Whatever the page sends, reading never throws and normalising yields usable settings.
    const char* documents[] = {
        "null",
        "[]",
        "42",
        R"("settings")",
        "{}",
        R"({"scope":7,"officeSafeMode":"true","ports":"80","timeoutMs":"750","filters":null,)"
        R"("advancedDnsSd":[],"rangeProbePasses":{}})",
        R"({"scope":null,"ports":null,"advancedDnsSd":{"serviceTypes":"_ipp._tcp","timeoutMs":true}})",
    };
    for (const char* doc : documents) {
        ScanSettings s = fromText(doc);
        EXPECT_EQ(normalizeScanSettings(s), defaultScanSettings()) << doc;
    }
}

TEST(ScanSettingsJson, NumbersFromThePage) {
    ScanSettings s = fromText(
        R"({"ports":[443, 80.0, 8080.5, "22", null, true, 1e300, -1e300, 18446744073709551615, 21],)"
        R"("timeoutMs":1200.0,"concurrency":12.5,"targetHostLimit":1e12,"requestsPerSecond":-9007199254740993,)"
        R"("rangeProbePasses":3})");
    // Fractions and non-numbers are skipped; out-of-range whole numbers saturate.
    EXPECT_EQ(s.ports, (Ports{443, 80, INT_MAX, INT_MIN, INT_MAX, 21}));
    EXPECT_EQ(s.timeoutMs, 1200);
    EXPECT_EQ(s.concurrency, 0);
    EXPECT_EQ(s.targetHostLimit, INT_MAX);
    EXPECT_EQ(s.requestsPerSecond, INT_MIN);
    ScanSettings n = normalizeScanSettings(s);
    EXPECT_EQ(n.ports, (Ports{21, 80, 443}));
    EXPECT_EQ(n.concurrency, 16);
    EXPECT_EQ(n.targetHostLimit, 65536);
    EXPECT_EQ(n.requestsPerSecond, 16);
    EXPECT_EQ(n.rangeProbePasses, 3);
}

TEST(ScanSettingsJson, HugeListsStayCheap) {
    tdl::Json doc = tdl::Json::object();
    tdl::Json ports = tdl::Json::array();
    for (int i = 0; i < 300000; ++i) ports.push_back(300000 - i);
    doc["ports"] = std::move(ports);
    tdl::Json types = tdl::Json::array();
    for (int i = 0; i < 200000; ++i) types.push_back(i % 2 ? "_http._tcp" : "_x" + std::to_string(i) + "._tcp");
    doc["advancedDnsSd"] = tdl::Json{{"serviceTypes", std::move(types)}};

    auto start = std::chrono::steady_clock::now();
    ScanSettings s = normalizeScanSettings(doc.get<ScanSettings>());
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(s.ports.size(), 65535u);
    EXPECT_EQ(s.ports.front(), 1);
    EXPECT_EQ(s.ports.back(), 65535);
    EXPECT_EQ(s.advancedDnsSd.serviceTypes.size(), 100001u);
    EXPECT_EQ(s.advancedDnsSd.serviceTypes[1], "_http._tcp");
    EXPECT_LT(elapsed, std::chrono::seconds(20));  // a quadratic pass would take far longer
}

TEST(ScanSettingsJson, InvalidUtf8TextsSurviveAndDump) {
    tdl::Json doc = {{"scope", "custom"}, {"customScope", "10.0.0.0/24\xff"}, {"filters", {{"oui", "\xc3("}}}};
    ScanSettings s = normalizeScanSettings(doc.get<ScanSettings>());
    EXPECT_EQ(s.customScope, "10.0.0.0/24\xff");
    EXPECT_EQ(s.filters.oui, "\xc3(");
    EXPECT_NO_THROW((void)tdl::dumpCompact(tdl::Json(s)));
    EXPECT_NO_THROW((void)tdl::dumpCompact(tdl::Json(effectiveScanProfile(s))));
}

TEST(UnifiedScanOptionsJson, ReadsTheRequestAndItsSettings) {
    auto parsed = tdl::parseJson(R"({"interfaceNames":["eth0",7,null,"wlan0"],"targetRange":"10.0.0.0/24",)"
                                 R"("settings":{"scope":"23","officeSafeMode":true,"ports":[22]}})");
    ASSERT_TRUE(parsed);
    auto options = parsed->get<UnifiedScanOptions>();
    EXPECT_EQ(options.interfaceNames, (Strings{"eth0", "wlan0"}));
    EXPECT_EQ(options.targetRange, "10.0.0.0/24");
    EXPECT_EQ(options.settings.scope, "23");
    EXPECT_TRUE(options.settings.officeSafeMode);
    EXPECT_EQ(options.settings.ports, (Ports{22}));
    EXPECT_EQ(tdl::Json(options).get<UnifiedScanOptions>(), options);

    auto empty = tdl::Json(nullptr).get<UnifiedScanOptions>();
    EXPECT_EQ(empty, UnifiedScanOptions{});
}
