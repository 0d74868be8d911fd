/*
 * Checks the way from collected evidence to the device list on the page: the user's OUI and MAC
 * filters, the identity rules, the diagnostic summary and the size limits of one device record.
 * The filter and summary tests build devices directly, while most of the list tests put records
 * into an EvidenceStore and let buildDeviceList merge, filter and trim them. What trimming drops
 * is reported as counted notes in the device's diagnostics, which the tests read back as numbers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evidence/device_builder.hpp"
#include "evidence/diagnostic_summary.hpp"
#include "evidence/evidence_store.hpp"
#include "evidence/filters.hpp"
#include "session/scan_event.hpp"
#include "tdl/json.hpp"
#include "tdl/time.hpp"

using namespace locator;
using Strings = std::vector<std::string>;

namespace {
// Leaves the IP empty, so a test that goes through applyFindDeviceFilters has to set one or the
// device is dropped. The default source arp_cache keeps the device from counting as target-only.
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
    // Separators and case are removed from both sides first, so "02-7b" becomes 027b, a prefix of
    // 027B3D. When both texts are given both must match: the OUI alone keeps a and b, the MAC
    // alone a and c, together just a. Device d has neither value and passes only when there is
    // nothing to match on.
    for (const auto& c : cases) {
        EXPECT_EQ(names(applyDeviceFilters(devices, c.enabled, c.oui, c.mac)), c.kept) << c.oui << "/" << c.mac;
    }
}

// A device is target-only when target_ip is its sole source, however often it is listed. One more
// source makes it real, and having no source at all does not make it synthetic.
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

    // With an empty sources list the joined source text is split and judged in the same way.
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
        // Known by MAC and name, but no address reaches it: never listed.
        device("tesk-nowhere.local", "02:7B:3D:0A:1B:99", "02:7B:3D"),
    };
    // Stops one short of the end, so the last device keeps its empty address and shows the rule
    // stated above it.
    for (size_t i = 0; i + 1 < devices.size(); ++i) devices[i].ip = "10.0.0." + std::to_string(20 + i);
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
    // Each case runs through both overloads, with separate arguments and with ScanSettings, so
    // that the two cannot drift apart. In the last case the printer passes the OUI filter and then
    // fails the identity rules, which leaves nothing.
    for (const auto& c : cases) {
        EXPECT_EQ(names(applyFindDeviceFilters(devices, c.filter, c.oui, c.mac, c.rulesOn, rules)), c.shown);
        ScanSettings s;
        s.filters = ScanFilters{c.filter, c.oui, c.mac};
        s.teskIdentityRulesEnabled = c.rulesOn;
        EXPECT_EQ(names(applyFindDeviceFilters(devices, s, rules)), c.shown);
    }
    // The identity filter on its own looks only at who the device is: it keeps the target-only
    // device and the one without an address, both of which the full chain above drops.
    EXPECT_EQ(names(applyTeskDeviceFilter(devices, rules)),
              (Strings{"tesk-lobby.local", "tesk-target", "tesk-desk.local", "tesk-nowhere.local"}));
}

TEST(DiagnosticSummary, CountsSettingsAndRules) {
    TeskIdentityRules rules = loadTeskIdentityRules();
    // The record with an empty source is counted under "unknown" below, so the source counts still
    // add up to 5.
    std::vector<EvidenceRecord> records = {evidence("arp_cache"), evidence(""), evidence("tcp_probe"),
                                           evidence("arp_cache"), evidence("mdns")};
    std::vector<Device> raw = {device("tesk-a.local"), device("printer"), device("tesk-b.local")};
    std::vector<Device> shown = {raw[0]};
    ScanSettings settings;
    settings.officeSafeMode = true;
    settings.teskIdentityRulesEnabled = true;
    // The device filter is switched off here, yet its texts are reported just as typed, blanks
    // included.
    settings.filters = ScanFilters{false, " 02:7b ", "0A1B"};

    ScanDiagnosticSummary s = scanDiagnosticSummary(records, raw, shown, settings, rules);
    EXPECT_TRUE(tdl::parseRFC3339(s.timestamp).has_value()) << s.timestamp;
    EXPECT_TRUE(s.timestamp.ends_with("Z"));
    EXPECT_EQ(s.evidenceCount, 5);
    EXPECT_EQ(s.rawDeviceCount, 3);
    EXPECT_EQ(s.teskMatchedDeviceCount, 2);
    // Counts the devices that are left after filtering, not those removed: one is shown, so it is
    // 1.
    EXPECT_EQ(s.filteredDeviceCount, 1);
    // Sources are counted as stored: raw helper names are not folded here.
    EXPECT_EQ(s.sourceCounts,
              (std::map<std::string, std::int64_t>{{"arp_cache", 2}, {"mdns", 1}, {"tcp_probe", 1}, {"unknown", 1}}));
    EXPECT_EQ(s.effectiveProfile, effectiveScanProfile(settings));
    EXPECT_EQ(s.identityRules.version, "2026-06-05");
    EXPECT_EQ(s.identityRules.httpIdentityFields, rules.httpIdentityFields);
    // The flag in this summary is the identity rules switch, which is on, and not the filter's own
    // switch, which is off.
    EXPECT_EQ(s.filters, (DiagnosticFilterSummary{true, " 02:7b ", "0A1B"}));

    s.timestamp = "2026-01-02T03:04:05Z";
    tdl::Json j = s;
    Strings keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // The order of the keys is checked as well as their names, so moving a field in the conversion
    // fails here.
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
    // An empty map has to be written as {} and not as null, so that a reader can go through it
    // without a special case.
    EXPECT_TRUE(j["sourceCounts"].is_object());
    EXPECT_TRUE(j["sourceCounts"].empty());
    EXPECT_EQ(j["effectiveProfile"]["scope"], "/24");
}

namespace {

// Name, service and TXT value depend only on i, so the same i gives the same service again, and a
// test must change the name to get a new one. The seconds stay between 10 and 59, so the time is
// valid for large i too.
EvidenceRecord floodRecord(int i, const std::string& ip) {
    EvidenceRecord r;
    r.source = "passive_service";
    r.ip = ip;
    r.hostname = "flood-" + std::to_string(i) + ".local";
    r.hostnames = {r.hostname};
    ServiceRecord s{"Tesk F1 Flood " + std::to_string(i), "_http._tcp", "local", r.hostname, ip, 80, {}, "mdns", ""};
    s.txt["n"] = std::to_string(i);
    r.serviceRecords = {s};
    r.confidence = "medium";
    r.timestamp = "2026-01-02T03:04:" + std::to_string(10 + i % 50) + "Z";
    r.interfaceName = "lab0";
    return r;
}

// Reads the number that follows the prefix in the first matching note; words after the number are
// ignored. 0 means that there is no such note, so a test for "above 0" also proves that the note
// exists.
size_t countIn(const std::vector<std::string>& notes, const std::string& prefix) {
    for (const auto& n : notes) {
        if (n.starts_with(prefix)) return std::stoul(n.substr(prefix.size()));
    }
    return 0;
}

}  // namespace

// One address announcing 64 services under 53 names is one device of bounded size: the
// rest is dropped and counted in its diagnostics, and the list stays small.
TEST(DeviceList, AFloodingAddressStaysOneBoundedDevice) {
    EvidenceStore store;
    std::vector<EvidenceRecord> records;
    // Records 53 to 63 repeat the names of 0 to 10, which leaves 53 names. The next line renames
    // their services so that all 64 stay distinct.
    for (int i = 0; i < 64; ++i) records.push_back(floodRecord(i % 53, "198.18.1.30"));
    for (int i = 53; i < 64; ++i) records[i].serviceRecords[0].name += " again";  // 64 distinct services
    EvidenceRecord arp;
    arp.source = "arp_cache";
    arp.ip = "198.18.1.30";
    arp.mac = "02:54:44:12:01:1e";
    // A name from the flood, so this record adds a MAC and the newest time but no 54th host name.
    arp.hostname = "flood-7.local";
    arp.timestamp = "2026-01-02T03:05:00Z";
    records.push_back(arp);
    ASSERT_TRUE(store.add(records));

    DeviceList list = buildDeviceList(store.shared(), ScanSettings{}, loadTeskIdentityRules());
    ASSERT_EQ(list.shown.size(), 1u);
    const Device& d = list.shown[0];
    EXPECT_EQ(d.services.size(), kMaxDeviceServices);
    EXPECT_EQ(d.hostnames.size(), kMaxDeviceHostnames);
    // Trimming the names must not remove the one the device is displayed under, or the name and
    // the list would disagree.
    EXPECT_NE(std::find(d.hostnames.begin(), d.hostnames.end(), d.primaryHostname), d.hostnames.end())
        << "the name it is shown by stays: " << d.primaryHostname;
    // Kept and dropped add up to what was announced: 64 services here and 53 names below.
    EXPECT_EQ(countIn(d.diagnostics, "services: "), 64 - kMaxDeviceServices);
    EXPECT_EQ(countIn(d.diagnostics, "hostnames: "), 53 - kMaxDeviceHostnames);
    EXPECT_LE(deviceRecordBytes(d), kMaxDeviceRecordBytes);
    tdl::Json j = d;
    EXPECT_EQ(j["diagnostics"].size(), d.diagnostics.size());
    // The extra 256 bytes allow for the event that is wrapped around the single record.
    EXPECT_LE(deviceListEventJson(1, list.shown).size(), kMaxDeviceRecordBytes + 256);

    // The bound is the page's: the merged evidence itself keeps everything.
    EXPECT_EQ(mergeEvidenceRecords(store.shared()).at(0).services.size(), 64u);
}

// Services full of escaped control bytes and long evidence still fit the byte bound:
// the oldest evidence goes first, then TXT attributes, then services.
TEST(DeviceList, OneDeviceRecordStaysWithinItsBytes) {
    EvidenceStore store;
    std::vector<EvidenceRecord> records;
    std::string control;
    for (int i = 0; i < 1500; ++i) control.push_back(static_cast<char>(1 + i % 31));  // 6 bytes each in JSON
    for (int i = 0; i < 12; ++i) {
        EvidenceRecord r = floodRecord(i, "198.18.1.40");
        // One name for all 12 records, so the name limit plays no part; floodRecord still gives
        // each a service of its own to carry the large TXT value.
        r.hostname = "bloat-box.local";
        r.hostnames = {r.hostname};
        r.serviceRecords[0].hostname = r.hostname;
        r.serviceRecords[0].txt["blob"] = control;
        records.push_back(r);
    }
    ASSERT_TRUE(store.add(records));
    DeviceList list = buildDeviceList(store.shared(), ScanSettings{}, loadTeskIdentityRules());
    ASSERT_EQ(list.shown.size(), 1u);
    const Device& d = list.shown[0];
    EXPECT_LE(deviceRecordBytes(d), kMaxDeviceRecordBytes);
    EXPECT_EQ(d.hostnames, Strings{"bloat-box.local"});
    // Both notes must be there: dropping evidence alone did not make the record small enough, so
    // TXT attributes had to go as well.
    EXPECT_GT(countIn(d.diagnostics, "evidence: "), 0u);
    EXPECT_GT(countIn(d.diagnostics, "txt: "), 0u);
    EXPECT_FALSE(d.services.empty()) << "dropping TXT attributes is enough here";

    // A record with only huge texts left is shortened rather than sent whole.
    Device huge;
    // Handed straight to the filter function, without evidence or services, which shows that the
    // byte limit is applied there and that nothing but the texts can be cut.
    huge.ip = "198.18.1.41";
    huge.name = huge.product = huge.productDescription = huge.vendor = control + control;
    std::vector<Device> one = applyFindDeviceFilters({huge}, ScanSettings{}, loadTeskIdentityRules());
    ASSERT_EQ(one.size(), 1u);
    EXPECT_LE(deviceRecordBytes(one[0]), kMaxDeviceRecordBytes);
    // One for each of the four long fields set above: name, product, description and vendor.
    EXPECT_EQ(countIn(one[0].diagnostics, "text: "), 4u);
}

TEST(DeviceList, DevicesWithoutAnAddressAreNeverListed) {
    EvidenceStore store;
    EvidenceRecord named;  // a name and a service, but no address
    named.source = "passive_service";
    named.hostname = "ghost.local";
    named.serviceRecords = {{"Ghost", "_http._tcp", "local", "ghost.local", "", 80, {}, "mdns", ""}};
    EvidenceRecord macOnly;
    macOnly.source = "arp_cache";
    macOnly.mac = "02:54:44:00:00:01";
    // Blanks only, which must count as having no address.
    macOnly.ip = "  ";
    EvidenceRecord listed = floodRecord(1, "198.18.1.50");
    ASSERT_TRUE(store.add({named, macOnly, listed}));
    DeviceList list = buildDeviceList(store.shared(), ScanSettings{}, loadTeskIdentityRules());
    ASSERT_EQ(list.shown.size(), 1u);
    EXPECT_EQ(list.shown[0].ip, "198.18.1.50");
    // The summary counts the list as shown, so the two devices without an address are missing here
    // too.
    EXPECT_EQ(list.summary.filteredDeviceCount, 1);
}
