// Building devices from evidence: matching, host-name and product preferences,
// finalising, shared descriptions and the display order.
#include "evidence/device_builder.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <random>
#include <sstream>

#include "tdl/json.hpp"
#include "tdl/strings.hpp"

namespace locator {
namespace {

using Strings = std::vector<std::string>;

// Sets just the fields that matching uses, plus a time. Records made with the default time are
// equally old, so their order in the result depends on the tie rules and not on the clock.
EvidenceRecord record(std::string source, std::string ip, std::string mac, std::string hostname,
                      std::string timestamp = "2026-01-02T03:04:05Z") {
    EvidenceRecord r;
    r.source = std::move(source);
    r.ip = std::move(ip);
    r.mac = std::move(mac);
    r.hostname = std::move(hostname);
    r.timestamp = std::move(timestamp);
    return r;
}

TEST(DeviceBuilder, ArpAndServiceRecordsOfOneAddressMakeOneCompleteDevice) {
    auto arp = record("local_arp", "10.0.0.5", "aa-bb-cc-dd-ee-ff", "");
    auto svc = record("mdns", "10.0.0.5", "", "box.local");
    svc.serviceRecords = {{"Box", "_http._tcp", "local", "box.local", "10.0.0.5", 80, {}, "mdns", ""}};
    svc.confidence = "medium";
    auto devices = mergeEvidenceRecords({arp, svc});
    ASSERT_EQ(devices.size(), 1u);
    const Device& d = devices[0];
    // The dashed lower-case MAC is stored in upper case with colons, and the OUI is its first
    // three pairs.
    EXPECT_EQ(d.mac, "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(d.oui, "AA:BB:CC");
    EXPECT_EQ(d.status, "complete");
    EXPECT_EQ(d.confidence, "high");
    EXPECT_EQ(d.name, "box.local");
    EXPECT_EQ(d.primaryHostname, "box.local");
    // The joined text keeps the raw name local_arp in front, while sources holds the folded names:
    // local_arp becomes arp_cache and mdns becomes passive_service.
    EXPECT_EQ(d.source, "local_arp + passive_service");
    EXPECT_EQ(d.sources, (Strings{"arp_cache", "passive_service"}));
    EXPECT_EQ(d.services.size(), 1u);
    ASSERT_EQ(d.evidence.size(), 2u);
    // Equal times: the later record comes first, then finalising turns the pair round.
    EXPECT_EQ(d.evidence[0]->source, "local_arp");
}

// An equal MAC joins records even across addresses, and two different MACs keep them apart even on
// one address or name. A host name joins only when the addresses do not contradict each other, and
// it is compared without case or a trailing dot. Records with no key at all stay separate devices.
TEST(DeviceBuilder, MatchingRules) {
    struct Case {
        const char* what;
        std::vector<EvidenceRecord> evidence;
        size_t devices;
    };
    const Case cases[] = {
        {"same IP, different MACs",
         {record("arp", "10.0.0.5", "aa:bb:cc:dd:ee:01", ""), record("arp", "10.0.0.5", "aa:bb:cc:dd:ee:02", "")},
         2},
        {"same MAC across addresses",
         {record("arp", "10.0.0.5", "aa:bb:cc:dd:ee:01", ""), record("arp", "10.0.0.6", "AA-BB-CC-DD-EE-01", "")},
         1},
        {"same name, different IP",
         {record("mdns", "10.0.0.5", "", "box.local"), record("mdns", "10.0.0.6", "", "Box.local.")},
         2},
        {"same name, no IP on one side",
         {record("mdns", "10.0.0.5", "", "box.local"), record("http_identity", "", "", "BOX.LOCAL")},
         1},
        {"same name, different MACs",
         {record("mdns", "", "aa:bb:cc:dd:ee:01", "box.local"), record("mdns", "", "aa:bb:cc:dd:ee:02", "box.local")},
         2},
        {"IP match when one side has no MAC",
         {record("tcp_probe", "10.0.0.5", "", ""), record("arp", "10.0.0.5", "aa:bb:cc:dd:ee:01", "")},
         1},
        {"nothing to match by", {record("x", "", "", ""), record("x", "", "", "")}, 2},
        {"no evidence", {}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(mergeEvidenceRecords(c.evidence).size(), c.devices) << c.what;
}

TEST(DeviceBuilder, FindMergeIndexTakesTheEarliestDeviceOfTheFirstRuleThatMatches) {
    std::vector<Device> devices = {
        deviceFromEvidence(record("mdns", "10.0.0.5", "", "box.local")),
        deviceFromEvidence(record("arp", "10.0.0.5", "aa:bb:cc:dd:ee:01", "")),
        deviceFromEvidence(record("arp", "10.0.0.9", "aa:bb:cc:dd:ee:02", "")),
    };
    // The MAC rule wins over an earlier IP match.
    EXPECT_EQ(findMergeIndex(devices, record("x", "10.0.0.5", "aa-bb-cc-dd-ee-02", "")), 2);
    // Devices 0 and 1 both have this IP; without a MAC in the record the earliest one wins.
    EXPECT_EQ(findMergeIndex(devices, record("x", "10.0.0.5", "", "")), 0);
    // A MAC that no device has: the first device of that IP without a MAC.
    EXPECT_EQ(findMergeIndex(devices, record("x", " 10.0.0.5 ", "aa:bb:cc:dd:ee:03", "")), 0);
    // With neither MAC nor IP in the record, the name decides, ignoring case and the final dot.
    EXPECT_EQ(findMergeIndex(devices, record("x", "", "", "BOX.local.")), 0);
    EXPECT_EQ(findMergeIndex(devices, record("x", "10.0.0.6", "", "box.local")), -1);
    // A conflict needs a MAC on both sides: device 1 has a different one, while device 0 below has
    // none and so cannot contradict.
    EXPECT_TRUE(mergeMACConflicts(devices[1], record("x", "", "aa:bb:cc:dd:ee:02", "")));
    EXPECT_FALSE(mergeMACConflicts(devices[0], record("x", "", "aa:bb:cc:dd:ee:02", "")));
    EXPECT_TRUE(mergeIdentityConflicts(devices[0], record("x", "10.0.0.6", "", "")));
    // An address of blanks counts as no address and therefore conflicts with nothing.
    EXPECT_FALSE(mergeIdentityConflicts(devices[0], record("x", "  ", "", "")));
}

// One table of grades for the backend and the page (the page's tests read it too).
TEST(DeviceBuilder, HostnameQualities) {
    std::ifstream in(TDL_TEST_DATA_DIR "/hostname_quality_cases.json");
    ASSERT_TRUE(in) << "no grading table in " TDL_TEST_DATA_DIR;
    std::stringstream text;
    text << in.rdbuf();
    auto cases = tdl::parseJson(text.str());
    // Rejects an empty table too, since the loop below would otherwise pass without checking
    // anything.
    ASSERT_TRUE(cases && cases->is_array() && !cases->empty());
    for (const auto& c : *cases) {
        const std::string name = c.at("text").get<std::string>();
        EXPECT_EQ(hostnameQuality(name), c.at("quality").get<int>()) << tdl::quote(name) << ": " << c.value("why", "");
    }
}

// hostnameQuality reads ASCII text by hand; these are the patterns it stands for.
int hostnameQualityByPatterns(std::string_view text) {
    // The patterns are static so that they are compiled once and not for each of the 20000 random
    // texts.
    static const RE2 generic("(?i)^(pwd|login|log[ -]?in|sign[ -]?in|admin|home|index|status|dashboard)$");
    static const RE2 brand("(?i)\\btesk\\b");
    static const RE2 digit("\\d");
    static const RE2 punct("[-_.]");
    static const RE2 local("(?i)\\.local$");
    static const RE2 hostish("[._-]");
    static const RE2 quad("^(?:\\d{1,3}\\.){3}\\d{1,3}$");
    static const RE2 six("(?i)^[0-9a-f:]+$");
    std::string t = tdl::trim(text);
    std::string n = normalizedHostname(t);
    // Grades run from 0 for no usable name to 4 for a host-like name. The tests run from the top
    // and the first match decides, so their order is part of the rule.
    if (n.empty() || n == "unknown" || n == "unavailable") return 0;
    bool address = RE2::FullMatch(t, quad) || (RE2::FullMatch(t, six) && t.find(':') != std::string::npos);
    if (address || RE2::PartialMatch(t, generic)) return 1;
    // Brand plus number is a model label: "TESK 4711" gets 2. With a separator, as in "tesk-4711",
    // it falls through to the next test and gets 4.
    if (RE2::PartialMatch(t, brand) && RE2::PartialMatch(t, digit) && !RE2::PartialMatch(t, punct) &&
        !RE2::PartialMatch(t, local)) {
        return 2;
    }
    // A host-like name has no white space and shows a separator, a digit or a .local ending:
    // "lobby-1.local" gets 4, while "Front Lobby" goes on to 3.
    if (t.find_first_of(" \t\n\v\f\r") == std::string::npos &&
        (RE2::PartialMatch(t, hostish) || RE2::PartialMatch(t, digit) || RE2::PartialMatch(t, local))) {
        return 4;
    }
    return 3;
}

TEST(DeviceBuilder, HostnameQualityAgreesWithItsPatternsOnRandomText) {
    // A fixed seed gives the same texts in each run, so a mismatch can be repeated.
    std::mt19937 rng(4711);
    // Mostly the letters of the brand, "local" and the generic words, plus hex digits, separators
    // and white space, so that random pieces often land close to a pattern's edge.
    const std::string alphabet = "teskTESK0123456789 .-_:aflocLOCinxgpwdhmsu\t";
    const Strings seeds = {"tesk",   "TESK",        ".local", "login",     "log in",  "sign-in",
                           "status", "192.168.1.1", "fe80::", "dashboard", "unknown", "4711"};
    for (int i = 0; i < 20000; ++i) {
        std::string s;
        // Up to three pieces, each a whole seed or one to four single characters. Zero pieces give
        // the empty text, which must grade 0 on both sides.
        int parts = static_cast<int>(rng() % 4);
        for (int p = 0; p < parts; ++p) {
            if (rng() % 2) {
                s += seeds[rng() % seeds.size()];
            } else {
                for (int k = static_cast<int>(rng() % 4); k >= 0; --k) s += alphabet[rng() % alphabet.size()];
            }
        }
        ASSERT_EQ(hostnameQuality(s), hostnameQualityByPatterns(s)) << '"' << s << '"';
    }
}

TEST(DeviceBuilder, HostnamePreferences) {
    EXPECT_EQ(preferHostnameCandidate("", " box.local "), "box.local");
    // An address has grade 1 and gives way to a real host name.
    EXPECT_EQ(preferHostnameCandidate("10.0.0.5", "box.local"), "box.local");
    EXPECT_EQ(preferHostnameCandidate("TESK 4711", "Front Lobby"), "Front Lobby");
    // A higher grade alone does not win: the current name has grade 3 and the candidate 4, yet the
    // readable name stays. The weak grades give way, as the two lines above show.
    EXPECT_EQ(preferHostnameCandidate("Front Lobby", "lobby-1.local"), "Front Lobby");
    EXPECT_EQ(preferHostnameCandidate("office-unit", "other-unit"), "office-unit");
    // Even a page title such as "Login" (grade 1) beats "unknown" (grade 0).
    EXPECT_EQ(preferHostnameCandidate("Login", "unknown"), "Login");
    // With grade 0 on both sides the result is empty, so the word "unknown" is not kept as a name.
    EXPECT_EQ(preferHostnameCandidate("unknown", ""), "");
    EXPECT_EQ(bestHostname("", "", {" ", "Login", "box.local"}), "box.local");
    // Unlike preferHostnameCandidate, this returns "unknown" when the list offers nothing better.
    EXPECT_EQ(bestHostname("", "", {"unknown"}), "unknown");
    EXPECT_EQ(bestHostname("", "", {}), "");

    // Through the builder: an address-named device takes a later service name; a real
    // host name stays against later names of grade 4 or 3.
    auto named = mergeEvidenceRecords(
        {record("http_identity", "10.0.0.5", "", "10.0.0.5"), record("mdns", "10.0.0.5", "", "lobby-1.local")});
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].name, "lobby-1.local");
    EXPECT_EQ(named[0].primaryHostname, "lobby-1.local");
    auto kept = mergeEvidenceRecords({record("mdns", "10.0.0.5", "", "office-unit"),
                                      record("mdns", "10.0.0.5", "", "other-unit.local"),
                                      record("http_identity", "10.0.0.5", "", "Front Lobby")});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].name, "office-unit");
    // Names that lose the choice are still kept, in the order they arrived.
    EXPECT_EQ(kept[0].hostnames, (Strings{"office-unit", "other-unit.local", "Front Lobby"}));
    auto unnamed = mergeEvidenceRecords({record("arp", "10.0.0.5", "", "")});
    EXPECT_EQ(unnamed.at(0).name, "Unknown");
}

TEST(DeviceBuilder, IPAddressText) {
    const std::pair<const char*, bool> cases[] = {
        {"192.168.1.9", true}, {" 10.0.0.1 ", true}, {"999.1.1.1", true},   {"fe80::1", true},
        {"::", true},          {"FE80::1", true},    {"1.2.3", false},      {"1.2.3.4.5", false},
        {"abc", false},        {"", false},          {"1000.1.1.1", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(isIPAddressText(text), expected) << text;
}

TEST(DeviceBuilder, ProductsAndSharedDescriptions) {
    auto generic = record("http_identity", "10.0.0.5", "", "");
    generic.product = "TESK Device";
    auto model = record("http_identity", "10.0.0.5", "", "unit");
    model.product = "4711";
    auto vague = record("http_identity", "10.0.0.5", "", "unit2");
    vague.product = "unknown";
    auto d = mergeEvidenceRecords({generic, model, vague});
    ASSERT_EQ(d.size(), 1u);
    // The generic "TESK Device" is replaced by the model number, and the later "unknown" does not
    // displace it.
    EXPECT_EQ(d[0].product, "4711");

    const std::pair<const char*, const char*> keys[] = {
        {"TESK 4711G2", "4711"},
        {"4711g2", "4711"},
        {"model 12345-ab", "12345-AB"},
        {"x4711", ""},
        {"no number", ""},
        {"", ""},
        {"471", ""},
        {"4711-G2", "4711-"},
    };
    // The key is the model number that products share. It must start a word, so "x4711" has none,
    // and three digits are too few. A generation mark is cut off, so "4711G2" shares the key 4711;
    // after a dash just the mark goes, which leaves "4711-". Other suffixes stay, in upper case.
    for (const auto& [product, key] : keys) EXPECT_EQ(productDescriptionKey(product), key) << product;

    auto second = record("http_identity", "10.0.0.6", "", "");
    second.product = "TESK 4711G2";
    second.productDescription = " Second generation ";
    auto first = record("http_identity", "10.0.0.7", "", "");
    first.product = "4711";
    auto other = record("http_identity", "10.0.0.8", "", "");
    other.product = "4712";
    // "TESK 4711G2" and "4711" have the same key, so the second device borrows the first one's
    // description, trimmed. The 4712 has another key and stays without one.
    auto shared = mergeEvidenceRecords({second, first, other});
    ASSERT_EQ(shared.size(), 3u);
    EXPECT_EQ(shared[0].productDescription, " Second generation ");  // its own, untouched
    EXPECT_EQ(shared[1].productDescription, "Second generation");
    EXPECT_EQ(shared[2].productDescription, "");
}

TEST(DeviceBuilder, EvidenceKeepsTheTenNewest) {
    std::vector<EvidenceRecord> evidence;
    for (int i = 0; i < 11; ++i) {
        // The seconds run from 10 to 20, so the record at :10 is the oldest and the one to be
        // dropped.
        evidence.push_back(record("tcp_probe", "10.0.0.5", "", "", "2026-01-02T03:04:" + std::to_string(10 + i) + "Z"));
        evidence.back().openPorts = {1000 + i};
    }
    auto d = mergeEvidenceRecords(evidence);
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(d[0].evidence.size(), 10u);
    EXPECT_EQ(d[0].evidence.front()->timestamp, "2026-01-02T03:04:20Z");
    EXPECT_EQ(d[0].evidence.back()->timestamp, "2026-01-02T03:04:11Z");
    EXPECT_EQ(d[0].lastSeen, "2026-01-02T03:04:20Z");
    // The limit cuts only the evidence list: the port of the dropped record was merged before and
    // is still there.
    EXPECT_EQ(d[0].openPorts.size(), 11u);

    auto a = record("a", "", "", "", "2026-01-02T03:04:05Z");
    auto b = record("b", "", "", "", "junk");
    auto c = record("c", "", "", "", "2026-01-02T03:04:05Z");
    // Newest first. Of two equal times the later entry leads, so "c" comes before "a", and a time
    // that cannot be parsed goes last.
    auto latest = latestEvidence({SharedEvidence(a), SharedEvidence(b), SharedEvidence(c)});
    ASSERT_EQ(latest.size(), 3u);
    EXPECT_EQ(latest[0]->source, "c");
    EXPECT_EQ(latest[1]->source, "a");
    EXPECT_EQ(latest[2]->source, "b");
}

TEST(DeviceBuilder, FinalisingNormalisesTheDevice) {
    Device d;
    // Two addresses in one text: the first is taken, trimmed and put in upper case.
    d.mac = " aa:bb:cc:dd:ee:ff / 11:22:33:44:55:66";
    d.ip = "10.0.0.5";
    d.confidence = "odd";
    d.status = "partial";
    d.sources = {"mdns"};
    // Both source fields are folded and joined without duplicates: mdns becomes passive_service
    // once, and local_arp adds arp_cache.
    d.source = "mdns + local_arp";
    // Comes out sorted, without the repeated 80 and without 0, which is no port.
    d.openPorts = {443, 80, 80, 0};
    d.services = {{"A", "t", "", "", "", 1, {}, "", ""}, {"A", "t", "", "", "", 1, {}, "", ""}};
    Device f = finalizeDevice(d);
    EXPECT_EQ(f.mac, "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(f.oui, "AA:BB:CC");
    EXPECT_EQ(f.confidence, "high");
    EXPECT_EQ(f.status, "complete");
    EXPECT_EQ(f.sources, (Strings{"passive_service", "arp_cache"}));
    EXPECT_EQ(f.openPorts, (std::vector<int>{80, 443}));
    EXPECT_EQ(f.services.size(), 1u);

    // Text that is no MAC is cleared. The same input then gets low confidence and stays partial,
    // so the MAC was what raised both above.
    d.mac = "not a mac";
    Device g = finalizeDevice(d);
    EXPECT_EQ(g.mac, "");
    EXPECT_EQ(g.confidence, "low");
    EXPECT_EQ(g.status, "partial");
}

TEST(DeviceBuilder, DisplayOrder) {
    auto devices = mergeEvidenceRecords({
        record("x", "host-b", "", ""),
        record("x", "10.0.0.10", "aa:bb:cc:dd:ee:02", "b.local"),
        record("x", "", "", "z.local"),
        record("x", "10.0.0.9", "", ""),
        record("x", "10.0.0.10", "aa:bb:cc:dd:ee:01", "a.local"),
        record("x", "host-a", "", ""),
    });
    Strings order;
    for (const auto& d : devices) order.push_back(d.ip + "/" + deviceName(d));
    EXPECT_EQ(order, (Strings{"10.0.0.9/Unknown", "10.0.0.10/a.local", "10.0.0.10/b.local", "/z.local",
                              "host-a/Unknown", "host-b/Unknown"}));
}

}  // namespace
}  // namespace locator
