// Vocabularies, grades and the JSON forms of the shared records.
#include <gtest/gtest.h>

#include "evidence/records.hpp"
#include "tdl/json.hpp"

namespace locator {
namespace {

using Strings = std::vector<std::string>;

// Returns the keys in the order the object holds them, unsorted, so the tests below pin the order
// of the written fields as well as their presence.
std::vector<std::string> keysOf(const tdl::Json& j) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    return keys;
}

TEST(EvidenceVocabulary, SourceMapFoldsOnlyTheExactRawNames) {
    // Neither case nor blanks are forgiven: "ARP" and " mdns" come back unchanged instead of
    // becoming "arp_cache" and "passive_service". Unlisted names pass through too, and the empty
    // name becomes "unknown".
    const std::pair<const char*, const char*> cases[] = {
        {"arp", "arp_cache"}, {"local_arp", "arp_cache"}, {"mdns", "passive_service"}, {"", "unknown"},
        {"ARP", "ARP"},       {" mdns", " mdns"},         {"tcp_probe", "tcp_probe"},  {"whatever", "whatever"},
    };
    for (const auto& [raw, canonical] : cases) EXPECT_EQ(sourceMap(raw), canonical) << raw;
}

TEST(EvidenceVocabulary, PreferredSourceTakesTheFirstOfTheHighestWeight) {
    EXPECT_EQ(preferredSource({"tcp_probe", "arp_cache", "http_identity"}), "http_identity");
    // These three weigh the same and the first one wins, so the result depends on the order of the
    // list. The name is returned as given: "mdns" is not mapped to "passive_service" here.
    EXPECT_EQ(preferredSource({"mdns", "dns_sd", "passive_service"}), "mdns");
    EXPECT_EQ(preferredSource({"target_ip", "local_arp", "tcp_probe"}), "local_arp");
    EXPECT_EQ(preferredSource({"odd", "unknown"}), "odd");
    EXPECT_EQ(preferredSource({}), "");
}

TEST(EvidenceVocabulary, SourceValuesMapsJoinsAndDeduplicates) {
    Device d;
    d.sources = {"mdns"};
    d.source = "mdns + local_arp";
    // The list is read first, then the parts of the joined text. Mapping comes before the
    // duplicate check, so "mdns" from both places yields a single "passive_service", followed by
    // "arp_cache".
    EXPECT_EQ(sourceValues(d), (Strings{"passive_service", "arp_cache"}));
    d.sources = {};
    d.source = "arp+tcp_probe";  // the helper's spelling, no blanks
    EXPECT_EQ(sourceValues(d), (Strings{"arp_cache", "tcp_probe"}));
    // Blank parts in both places still give one entry, so a caller finds "unknown" rather than an
    // empty list.
    d.sources = {"", " "};
    d.source = " + ";
    EXPECT_EQ(sourceValues(d), (Strings{"unknown"}));
}

TEST(EvidenceVocabulary, Confidence) {
    // Matching is exact, so "HIGH" and " high" count as low, as the empty text does. Confidence
    // from outside has to be spelled in lower case to keep its rank.
    const std::tuple<const char*, const char*, int> cases[] = {
        {"high", "high", 3}, {"medium", "medium", 2}, {"low", "low", 1},
        {"HIGH", "low", 1},  {"", "low", 1},          {" high", "low", 1},
    };
    for (const auto& [in, normal, value] : cases) {
        EXPECT_EQ(normalizeConfidence(in), normal) << in;
        EXPECT_EQ(confidenceValue(in), value) << in;
    }
    EXPECT_EQ(bestConfidence("low", "medium"), "medium");
    EXPECT_EQ(bestConfidence("high", "low"), "high");
    EXPECT_EQ(bestConfidence("medium", "medium"), "medium");
    // Both inputs normalise to "low", and the result is the normalised word, not one of the raw
    // spellings.
    EXPECT_EQ(bestConfidence("odd", "HIGH"), "low");
}

TEST(EvidenceVocabulary, ProductGrades) {
    // Grade 0 is no information, 1 the generic name and 2 anything more specific. Blanks and case
    // are ignored, but the whole text has to match: "TESK Devices" with its extra letter already
    // counts as specific.
    const std::pair<const char*, int> grades[] = {
        {"", 0},     {"  ", 0},           {"unknown", 0}, {" Unknown ", 0}, {"TESK Device", 1}, {"tesk device ", 1},
        {"4711", 2}, {"TESK Devices", 2},
    };
    for (const auto& [text, grade] : grades) EXPECT_EQ(productQuality(text), grade) << text;
    // The winner is returned trimmed.
    EXPECT_EQ(bestProduct("TESK Device", " 4711 "), "4711");
    EXPECT_EQ(bestProduct("4711", "TESK Device"), "4711");
    EXPECT_EQ(bestProduct("4711", "unknown"), "4711");
    // On equal grades the first argument stays, so a product already known is not replaced by
    // another of the same grade. The next case is the exception: both texts have grade 0, but the
    // first is blank, so "unknown" is taken.
    EXPECT_EQ(bestProduct("4711", "4712"), "4711");
    EXPECT_EQ(bestProduct(" ", "unknown"), "unknown");
    EXPECT_EQ(bestProduct("", ""), "");
}

TEST(EvidenceRecordJson, EmptyRecordsWriteOnlyTheAlwaysPresentKeysInOrder) {
    // Empty lists, productDescription and lastSeen are left out, while the other strings are
    // written even when empty. The rule differs by type: interfaceName and subnet are always
    // written for a device but are missing from an empty evidence record.
    EXPECT_EQ(keysOf(tdl::Json(Device{})), (Strings{"name", "product", "vendor", "interfaceName", "subnet", "ip", "mac",
                                                    "oui", "primaryHostname", "source", "confidence", "status"}));
    EXPECT_EQ(keysOf(tdl::Json(EvidenceRecord{})),
              (Strings{"source", "ip", "mac", "hostname", "confidence", "timestamp"}));
    EXPECT_EQ(keysOf(tdl::Json(ServiceRecord{})),
              (Strings{"name", "type", "domain", "hostname", "ip", "port", "source", "timestamp"}));
    // The outer lists are written even when empty, so a reader can count on both keys.
    EXPECT_EQ(tdl::Json(ScanResult{}).dump(), R"({"interfaces":[],"devices":[]})");
    EXPECT_EQ(tdl::Json(InterfaceInfo{"eth0", "10.0.0.2", "10.0.0.2/24"}).dump(),
              R"({"name":"eth0","ip":"10.0.0.2","cidr":"10.0.0.2/24"})");
}

// Fills the fields so that no optional key is left out when the device is written. The values are
// matched to the members by position, so a member added or moved in one of these structs shifts
// what follows, in places without a compile error because neighbours are often both strings.
Device fullDevice() {
    ServiceRecord svc{"Box",  "_http._tcp",          "local", "box.local", "10.0.0.1", 80, {{"b", "2"}, {"a", "1"}},
                      "mdns", "2026-01-02T03:04:05Z"};
    EvidenceRecord ev{
        "arp_cache", "10.0.0.1", "aa-bb-cc-dd-ee-ff",    "box.local", {"box.local"}, {"_http._tcp"}, {svc},
        {80},        "high",     "2026-01-02T03:04:05Z", "eth0",      "10.0.0.0/24", "Maker",        "4711",
        "A unit",    "complete"};
    return Device{"box.local",
                  "4711",
                  "A unit",
                  "Maker",
                  "eth0",
                  "10.0.0.0/24",
                  "10.0.0.1",
                  "AA:BB:CC:DD:EE:FF",
                  "AA:BB:CC",
                  {"box.local"},
                  "box.local",
                  {svc},
                  {80, 443},
                  "arp_cache + passive_service",
                  {"arp_cache", "passive_service"},
                  "high",
                  "complete",
                  "2026-01-02T03:04:05Z",
                  {SharedEvidence(ev)}};
}

TEST(EvidenceRecordJson, FullRecordsWriteEveryKeyInOrderAndReadBack) {
    Device d = fullDevice();
    tdl::Json j = d;
    // Compared with the empty device above, productDescription, hostnames, services, openPorts,
    // sources, lastSeen and evidence appear, each at its fixed place between the permanent keys.
    EXPECT_EQ(keysOf(j), (Strings{"name", "product", "productDescription", "vendor", "interfaceName", "subnet", "ip",
                                  "mac", "oui", "hostnames", "primaryHostname", "services", "openPorts", "source",
                                  "sources", "confidence", "status", "lastSeen", "evidence"}));
    EXPECT_EQ(keysOf(j["evidence"][0]),
              (Strings{"source", "ip", "mac", "hostname", "hostnames", "services", "serviceRecords", "openPorts",
                       "confidence", "timestamp", "interfaceName", "subnet", "vendor", "product", "productDescription",
                       "status"}));
    EXPECT_EQ(keysOf(j["services"][0]),
              (Strings{"name", "type", "domain", "hostname", "ip", "port", "txt", "source", "timestamp"}));
    // The txt entries were given as b, a and come out as a, b, because the map sorts them. Equal
    // maps therefore give equal text.
    EXPECT_EQ(j["services"][0]["txt"].dump(), R"({"a":"1","b":"2"})");
    EXPECT_EQ(j.get<Device>(), d);
}

TEST(EvidenceRecordJson, WriterGivesTheTreesTextForFullAndEmptyDevices) {
    Device hostile = fullDevice();
    hostile.name = "<script>\"x\"</script>\n";
    // The record is copied, changed and wrapped in a new handle, so the handle that held the
    // original is replaced rather than edited through.
    EvidenceRecord broken = *hostile.evidence[0];
    // The explicit length of 10 takes in the literal's closing NUL, so the name holds a byte that
    // is invalid in UTF-8 and also ends in a control character. Both writers have to treat them
    // alike.
    broken.hostname = std::string("bad\xff utf8", 10);
    hostile.evidence[0] = SharedEvidence(broken);
    for (const Device& d : {fullDevice(), Device{}, hostile}) {
        // Each device gets a new writer, since take() is called on an rvalue and hands over the
        // finished text. The direct writer and the tree must agree byte for byte, so a change to
        // one form's keys or escaping has to be made in the other.
        tdl::JsonWriter w;
        writeJson(w, d);
        EXPECT_EQ(std::move(w).take(), tdl::dumpCompact(tdl::Json(d)));
    }
}

TEST(EvidenceRecordJson, ReadingUntrustedJsonNeverThrows) {
    // Wrong types read as empty, unknown keys are ignored, non-object list entries skipped.
    auto parsed = tdl::parseJson(R"({
        "name": 7, "product": null, "ip": "10.0.0.9", "mac": ["aa"], "hostnames": ["a", 3, null, "b"],
        "services": [1, {"name": "S", "port": "80", "txt": {"k": "v", "n": 5}}, {"port": 1e300}],
        "openPorts": [80, "443", 8080.0, 1.5, -3], "sources": "mdns", "evidence": [{"openPorts": {}}, []],
        "extra": {"nested": [1, 2, 3]}
    })");
    // Has to be fatal: the next line dereferences the result.
    ASSERT_TRUE(parsed);
    Device d = parsed->get<Device>();
    EXPECT_EQ(d.name, "");
    EXPECT_EQ(d.ip, "10.0.0.9");
    EXPECT_EQ(d.mac, "");
    EXPECT_EQ(d.hostnames, (Strings{"a", "b"}));
    // The bare 1 is skipped, while the object whose port is 1e300 still counts as a service. A bad
    // field costs only that field, not the entry around it.
    ASSERT_EQ(d.services.size(), 2u);
    EXPECT_EQ(d.services[0].name, "S");
    // The text "80" is not converted to a number, so the port keeps its default.
    EXPECT_EQ(d.services[0].port, 0);
    EXPECT_EQ(d.services[0].txt, (std::map<std::string, std::string>{{"k", "v"}}));
    // A number counts when its value is whole: 8080.0 is read as 8080, while 1.5 and the text
    // "443" are dropped. The range is not checked at this stage, so -3 stays in.
    EXPECT_EQ(d.openPorts, (std::vector<int>{80, 8080, -3}));
    EXPECT_TRUE(d.sources.empty());
    ASSERT_EQ(d.evidence.size(), 1u);
    EXPECT_TRUE(d.evidence[0]->openPorts.empty());

    // A top-level value that is no object reads as an empty device and an empty scan result, just
    // as "{}" does, so callers cannot tell these cases apart from the result alone.
    for (const char* text : {"[]", "\"device\"", "null", "42", "{}"}) {
        auto value = tdl::parseJson(text);
        ASSERT_TRUE(value) << text;
        EXPECT_EQ(value->get<Device>(), Device{}) << text;
        EXPECT_EQ(value->get<ScanResult>(), ScanResult{}) << text;
    }
}

TEST(EvidenceRecordJson, ReadsTheScannerHelpersDeviceLines) {
    // As the helper writes them: fewer keys, "+" without blanks between sources.
    auto parsed = tdl::parseJson(R"({"interfaces":[{"name":"eth0","ip":"10.0.0.2","cidr":"10.0.0.2/24"}],
        "devices":[{"name":"Unknown","product":"","vendor":"","interfaceName":"eth0","subnet":"10.0.0.0/24",
        "ip":"10.0.0.7","mac":"AA:BB:CC:DD:EE:01","oui":"AA:BB:CC","primaryHostname":"",
        "source":"local_arp+mdns","sources":["local_arp","mdns"],"confidence":"high","status":"complete"}]})");
    ASSERT_TRUE(parsed);
    auto result = parsed->get<ScanResult>();
    ASSERT_EQ(result.interfaces.size(), 1u);
    EXPECT_EQ(result.interfaces[0].cidr, "10.0.0.2/24");
    ASSERT_EQ(result.devices.size(), 1u);
    EXPECT_EQ(result.devices[0].mac, "AA:BB:CC:DD:EE:01");
    // The list and the joined text name the same two sources; after mapping, each appears once.
    EXPECT_EQ(sourceValues(result.devices[0]), (Strings{"arp_cache", "passive_service"}));
}

}  // namespace
}  // namespace locator
