#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evidence/diagnostic_summary.hpp"
#include "evidence/filters.hpp"
#include "tdl/json.hpp"
#include "tdl/time.hpp"

using namespace locator;
using Strings = std::vector<std::string>;

namespace {
Device device(std::string name, std::string mac = "", std::string oui = "", Strings sources = {"arp_cache"}) {
    Device d;
    d.name = name;
    d.primaryHostname = name;
    d.mac = mac;
    d.oui = oui;
    d.sources = sources;
    return d;
}

Strings names(const std::vector<Device>& devices) {
    Strings out;
    for (const auto& d : devices) out.push_back(d.name);
    return out;
}

EvidenceRecord evidence(std::string source) {
    EvidenceRecord e;
    e.source = source;
    return e;
}
}  // namespace

TEST(DeviceFilters, OuiPrefixAndMacSubstringIgnoreCaseAndSeparators) {
    std::vector<Device> devices = {
        device("a", "02:7B:3D:0A:1B:2C", "02:7B:3D"),
        device("b", "02:7B:99:00:00:01", "02:7B:99"),
        device("c", "AA:BB:CC:0A:1B:00", "AA:BB:CC"),
        device("d"),
    };
    struct Case {
        bool enabled;
        const char* oui;
        const char* mac;
        Strings kept;
    } cases[] = {
        {true, "02:7b", "", {"a", "b"}},
        {true, "027B3D", "", {"a"}},
        {true, "", "0a1b", {"a", "c"}},
        {true, "02-7b", "0a:1b", {"a"}},
        {true, " : ", " - ", {"a", "b", "c", "d"}},  // nothing left to match on
        {true, "7B", "", {}},                        // the OUI filter is a prefix match
        {false, "ff", "ff", {"a", "b", "c", "d"}},   // switched off: texts ignored
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names(applyDeviceFilters(devices, c.enabled, c.oui, c.mac)), c.kept) << c.oui << "/" << c.mac;
    }
}

TEST(DeviceFilters, TargetOnlyDevicesAreNeverShown) {
    struct Case {
        Device d;
        bool synthetic;
    } cases[] = {
        {device("t", "", "", {"target_ip"}), true},
        {device("tt", "", "", {"target_ip", "target_ip"}), true},
        {device("tp", "", "", {"target_ip", "tcp_probe"}), false},
        {device("none", "", "", {}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(isSyntheticTargetOnlyDevice(c.d), c.synthetic) << c.d.name;

    Device joined = device("j", "", "", {});
    joined.source = "target_ip + tcp_probe";
    EXPECT_FALSE(isSyntheticTargetOnlyDevice(joined));
    joined.source = "target_ip";
    EXPECT_TRUE(isSyntheticTargetOnlyDevice(joined));
}

TEST(DeviceFilters, FindFiltersApplyInOrder) {
    TeskIdentityRules rules = loadTeskIdentityRules();
    std::vector<Device> devices = {
        device("tesk-lobby.local", "02:7B:3D:0A:1B:2C", "02:7B:3D"),
        device("printer.local", "AA:BB:CC:0A:1B:2D", "AA:BB:CC"),
        device("10.0.0.9", "", "", {"target_ip"}),
        device("tesk-target", "", "", {"target_ip"}),
        device("tesk-desk.local", "02:7B:3D:FF:00:01", "02:7B:3D"),
    };
    struct Case {
        bool filter;
        const char* oui;
        const char* mac;
        bool rulesOn;
        Strings shown;
    } cases[] = {
        {false, "", "", false, {"tesk-lobby.local", "printer.local", "tesk-desk.local"}},
        {false, "", "", true, {"tesk-lobby.local", "tesk-desk.local"}},
        {true, "", "0a1b", false, {"tesk-lobby.local", "printer.local"}},
        {true, "", "0a1b", true, {"tesk-lobby.local"}},
        {true, "aa:bb", "", true, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names(applyFindDeviceFilters(devices, c.filter, c.oui, c.mac, c.rulesOn, rules)), c.shown);
        ScanSettings s;
        s.filters = ScanFilters{c.filter, c.oui, c.mac};
        s.teskIdentityRulesEnabled = c.rulesOn;
        EXPECT_EQ(names(applyFindDeviceFilters(devices, s, rules)), c.shown);
    }
    EXPECT_EQ(names(applyTeskDeviceFilter(devices, rules)),
              (Strings{"tesk-lobby.local", "tesk-target", "tesk-desk.local"}));
}

TEST(DiagnosticSummary, CountsSettingsAndRules) {
    TeskIdentityRules rules = loadTeskIdentityRules();
    std::vector<EvidenceRecord> records = {evidence("arp_cache"), evidence(""), evidence("tcp_probe"),
                                           evidence("arp_cache"), evidence("mdns")};
    std::vector<Device> raw = {device("tesk-a.local"), device("printer"), device("tesk-b.local")};
    std::vector<Device> shown = {raw[0]};
    ScanSettings settings;
    settings.officeSafeMode = true;
    settings.teskIdentityRulesEnabled = true;
    settings.filters = ScanFilters{false, " 02:7b ", "0A1B"};

    ScanDiagnosticSummary s = scanDiagnosticSummary(records, raw, shown, settings, rules);
    EXPECT_TRUE(tdl::parseRFC3339(s.timestamp).has_value()) << s.timestamp;
    EXPECT_TRUE(s.timestamp.ends_with("Z"));
    EXPECT_EQ(s.evidenceCount, 5);
    EXPECT_EQ(s.rawDeviceCount, 3);
    EXPECT_EQ(s.teskMatchedDeviceCount, 2);
    EXPECT_EQ(s.filteredDeviceCount, 1);
    // Sources are counted as stored: raw helper names are not folded here.
    EXPECT_EQ(s.sourceCounts,
              (std::map<std::string, std::int64_t>{{"arp_cache", 2}, {"mdns", 1}, {"tcp_probe", 1}, {"unknown", 1}}));
    EXPECT_EQ(s.effectiveProfile, effectiveScanProfile(settings));
    EXPECT_EQ(s.identityRules.version, "2026-06-05");
    EXPECT_EQ(s.identityRules.httpIdentityFields, rules.httpIdentityFields);
    EXPECT_EQ(s.filters, (DiagnosticFilterSummary{true, " 02:7b ", "0A1B"}));

    s.timestamp = "2026-01-02T03:04:05Z";
    tdl::Json j = s;
    Strings keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (Strings{"timestamp", "evidenceCount", "rawDeviceCount", "teskMatchedDeviceCount",
                             "filteredDeviceCount", "sourceCounts", "effectiveProfile", "identityRules", "filters"}));
    EXPECT_EQ(tdl::dumpCompact(j["sourceCounts"]), R"({"arp_cache":2,"mdns":1,"tcp_probe":1,"unknown":1})");
    EXPECT_EQ(tdl::dumpCompact(j["filters"]), R"({"teskIdentityRulesEnabled":true,"oui":" 02:7b ","mac":"0A1B"})");
    Strings ruleKeys;
    for (const auto& [k, v] : j["identityRules"].items()) ruleKeys.push_back(k);
    EXPECT_EQ(ruleKeys, (Strings{"version", "ouiPrefixes", "serviceNamePatterns", "compactTextTokens",
                                 "httpIdentityPaths", "httpIdentityFields"}));
    EXPECT_EQ(j["effectiveProfile"]["hostLimit"], 1024);
}

TEST(DiagnosticSummary, EmptyInputsStillWriteEveryKey) {
    ScanDiagnosticSummary s = scanDiagnosticSummary({}, {}, {}, ScanSettings{}, loadTeskIdentityRules());
    tdl::Json j = s;
    EXPECT_EQ(j["evidenceCount"], 0);
    EXPECT_TRUE(j["sourceCounts"].is_object());
    EXPECT_TRUE(j["sourceCounts"].empty());
    EXPECT_EQ(j["effectiveProfile"]["scope"], "/24");
}
