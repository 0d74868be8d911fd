// The per-scan evidence store: what counts as the same observation, how repeats merge,
// when an add is worth a new device list, and the helper's devices as evidence.
#include "evidence/evidence_store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "evidence/device_builder.hpp"
#include "tdl/time.hpp"

namespace locator {
namespace {

using Strings = std::vector<std::string>;

// The common starting point of these tests. Each case changes a fresh copy, so a difference in the
// result comes from that one change. The ports are unsorted and the names mix case and a trailing
// dot, which lets the cases below respell or reorder them without changing their meaning.
EvidenceRecord arpRecord() {
    EvidenceRecord r;
    r.source = "arp_cache";
    r.ip = "10.0.0.5";
    r.mac = "aa-bb-cc-dd-ee-ff";
    r.hostname = "Box.local.";
    r.hostnames = {"box.local", "alias.local"};
    r.serviceRecords = {{"Box", "_http._tcp", "local", "box.local", "10.0.0.5", 80, {}, "mdns", ""}};
    r.openPorts = {443, 80};
    r.confidence = "low";
    r.timestamp = "2026-01-02T03:04:05Z";
    r.interfaceName = "eth0";
    return r;
}

TEST(EvidenceKey, FieldsOutsideTheKeyDoNotSeparateRecords) {
    const std::string key = evidenceKey(arpRecord());
    // The last cases keep the key because host names, MACs and service names are normalised first
    // and lists are compared without regard to order: ports {443, 80} and {80, 443} give one key.
    std::vector<std::function<void(EvidenceRecord&)>> sameKey = {
        [](auto& r) { r.confidence = "high"; },
        [](auto& r) { r.timestamp = "2030-01-01T00:00:00Z"; },
        [](auto& r) { r.subnet = "10.0.0.0/24"; },
        [](auto& r) { r.vendor = "Maker"; },
        [](auto& r) { r.product = "4711"; },
        [](auto& r) { r.productDescription = "Unit"; },
        [](auto& r) { r.status = "complete"; },
        [](auto& r) { r.services = {"_http._tcp"}; },
        [](auto& r) { r.mac = "AA:BB:CC:DD:EE:FF"; },
        [](auto& r) { r.hostname = " BOX.LOCAL"; },
        [](auto& r) {
            r.hostnames = {"Alias.Local.", "box.local"};
        },
        [](auto& r) {
            r.openPorts = {80, 443};
        },
        [](auto& r) { r.serviceRecords[0].name = " BOX "; },
        [](auto& r) {
            r.serviceRecords[0].txt = {{"k", "v"}};
        },
    };
    for (size_t i = 0; i < sameKey.size(); ++i) {
        EvidenceRecord r = arpRecord();
        sameKey[i](r);
        EXPECT_EQ(evidenceKey(r), key) << "change " << i;
    }
    // Each of these makes a separate observation. In "box.local. " the dot is not the last
    // character when trailing dots are removed, so it survives the trimming and the name differs
    // from "box.local". Lists are not freed of duplicates, so a second port 80 changes the key
    // too.
    std::vector<std::function<void(EvidenceRecord&)>> otherKey = {
        [](auto& r) { r.source = "passive_service"; },
        [](auto& r) { r.interfaceName = "eth1"; },
        [](auto& r) { r.ip = " 10.0.0.5"; },  // the IP is taken as stored
        [](auto& r) { r.mac = "aa-bb-cc-dd-ee-00"; },
        [](auto& r) { r.hostname = "box.local. "; },          // the full stop goes before trimming
        [](auto& r) { r.hostnames.push_back("box.local"); },  // repeats stay in
        [](auto& r) { r.openPorts.push_back(80); },
        [](auto& r) { r.serviceRecords[0].ip = "10.0.0.6"; },
        [](auto& r) { r.serviceRecords.push_back(r.serviceRecords[0]); },
    };
    for (size_t i = 0; i < otherKey.size(); ++i) {
        EvidenceRecord r = arpRecord();
        otherKey[i](r);
        EXPECT_NE(evidenceKey(r), key) << "change " << i;
    }
}

TEST(EvidenceKey, SignatureAddsWhatAMergeCanImprove) {
    EvidenceRecord r = arpRecord();
    const std::string sig = evidenceInformationSignature(r);
    // The signature extends the key, so records with the same key can still differ in signature,
    // and that difference is what marks new information.
    EXPECT_TRUE(sig.starts_with(evidenceKey(r) + "|"));
    // The vendor is compared trimmed and without case, so another spelling of a known vendor is no
    // news, while going from no vendor to one is.
    r.vendor = " MAKER ";
    EvidenceRecord same = arpRecord();
    same.vendor = "maker";
    EXPECT_EQ(evidenceInformationSignature(r), evidenceInformationSignature(same));
    EXPECT_NE(evidenceInformationSignature(r), sig);
    r = arpRecord();
    // The time stays out of the signature; otherwise each repeated sighting would look like new
    // information.
    r.timestamp = "2030-01-01T00:00:00Z";
    EXPECT_EQ(evidenceInformationSignature(r), sig);
}

TEST(EvidenceStore, AddReportsChangeOnlyForNewInformation) {
    auto store = newEvidenceStore();
    EvidenceRecord r = arpRecord();
    EXPECT_TRUE(store->add({r}));
    EXPECT_FALSE(store->add({r}));

    // One add to a store that is shared by all steps: change is applied to a fresh record, changed
    // is the expected return value and check looks at the single stored record afterwards.
    struct Step {
        std::function<void(EvidenceRecord&)> change;
        bool changed;
        std::function<void(const EvidenceRecord&)> check;
    };
    // The order matters, because the store accumulates while each incoming record starts over from
    // the base. After the second step stored confidence is "high", so the third step's "low"
    // changes nothing, and neither do later records that carry the base's "low".
    const Step steps[] = {
        {[](auto& x) { x.confidence = "medium"; }, true, [](const auto& s) { EXPECT_EQ(s.confidence, "medium"); }},
        {[](auto& x) { x.confidence = "high"; }, true, [](const auto& s) { EXPECT_EQ(s.confidence, "high"); }},
        {[](auto& x) { x.confidence = "low"; }, false, [](const auto& s) { EXPECT_EQ(s.confidence, "high"); }},
        {[](auto& x) { x.status = "complete"; }, true, [](const auto& s) { EXPECT_EQ(s.status, "complete"); }},
        {[](auto& x) { x.status = "partial"; }, false, [](const auto& s) { EXPECT_EQ(s.status, "complete"); }},
        // A later time is kept but is no new information.
        {[](auto& x) { x.timestamp = "2026-01-02T03:04:09Z"; }, false,
         [](const auto& s) { EXPECT_EQ(s.timestamp, "2026-01-02T03:04:09Z"); }},
        {[](auto& x) { x.timestamp = ""; }, false,
         [](const auto& s) { EXPECT_EQ(s.timestamp, "2026-01-02T03:04:09Z"); }},
        {[](auto& x) { x.timestamp = "garbage"; }, false,
         [](const auto& s) { EXPECT_EQ(s.timestamp, "2026-01-02T03:04:09Z"); }},
        {[](auto& x) { x.product = "TESK Device"; }, true, [](const auto& s) { EXPECT_EQ(s.product, "TESK Device"); }},
        {[](auto& x) { x.product = "4711"; }, true, [](const auto& s) { EXPECT_EQ(s.product, "4711"); }},
        {[](auto& x) { x.product = "unknown"; }, false, [](const auto& s) { EXPECT_EQ(s.product, "4711"); }},
        {[](auto& x) { x.vendor = "First"; }, true, [](const auto& s) { EXPECT_EQ(s.vendor, "First"); }},
        {[](auto& x) { x.vendor = "Second"; }, false, [](const auto& s) { EXPECT_EQ(s.vendor, "First"); }},
        {[](auto& x) { x.subnet = "10.0.0.0/24"; }, false, [](const auto& s) { EXPECT_EQ(s.subnet, "10.0.0.0/24"); }},
        // The incoming spelling of key fields replaces the stored one.
        {[](auto& x) { x.mac = "AA:BB:CC:DD:EE:FF"; }, false,
         [](const auto& s) { EXPECT_EQ(s.mac, "AA:BB:CC:DD:EE:FF"); }},
        {[](auto& x) {
             // Services lie outside the key, so the record still finds the stored one; the merge
             // then reduces the repeated entry to one.
             x.services = {"_http._tcp", "_http._tcp"};
         },
         false, [](const auto& s) { EXPECT_EQ(s.services, Strings{"_http._tcp"}); }},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        EvidenceRecord x = arpRecord();
        steps[i].change(x);
        EXPECT_EQ(store->add({x}), steps[i].changed) << "step " << i;
        auto snap = store->snapshot();
        // A size of 1 proves that the record was merged and not inserted beside the first. It has
        // to be fatal, as the next line reads the first element.
        ASSERT_EQ(snap.size(), 1u) << "step " << i;
        steps[i].check(snap[0]);
    }
}

TEST(EvidenceStore, SourcesAndBatchesAndSnapshots) {
    auto store = newEvidenceStore();
    EvidenceRecord arp = arpRecord();
    EvidenceRecord mdns = arpRecord();
    mdns.source = "passive_service";
    // Differs from arp only in confidence, which is not part of the key, so the two share one
    // stored record. The changed source of mdns does set it apart.
    EvidenceRecord raised = arp;
    raised.confidence = "high";
    // The second record of the batch merges into the first: one new, one merged.
    EXPECT_TRUE(store->add({arp, mdns, raised}));
    // Records come back in the order of first insertion, which lets the checks below go by index.
    auto before = store->snapshot();
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before[0].source, "arp_cache");
    EXPECT_EQ(before[0].confidence, "high");
    EXPECT_EQ(before[1].source, "passive_service");

    // A merge keeps the position and the key of the first insertion.
    EvidenceRecord again = arp;
    // The names are only reordered, so the key is the same and the description lands in the record
    // at index 0.
    again.hostnames = {"alias.local", "box.local"};
    again.productDescription = "First";
    EXPECT_TRUE(store->add({again}));
    auto after = store->snapshot();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].productDescription, "First");
    // Snapshots are copies.
    EXPECT_EQ(before[0].productDescription, "");
    // An empty batch brings no information, so the caller has no reason to build a new device
    // list.
    EXPECT_FALSE(store->add({}));
}

TEST(EvidenceStore, DevicesKeepTheRecordsTheyWereBuiltFrom) {
    auto store = newEvidenceStore();
    ASSERT_TRUE(store->add({arpRecord()}));
    // The devices hold handles to the store's records instead of copying them, which is why a
    // later merge in the store must put a new record in place and never edit the old one.
    std::vector<Device> devices = mergeEvidenceRecords(store->shared());
    EvidenceRecord raised = arpRecord();
    raised.confidence = "high";
    // Raising "low" to "high" is a change, so the stored record is replaced. The list built above
    // still refers to the earlier one.
    ASSERT_TRUE(store->add({raised}));
    // A merge replaces the stored record; a list built before keeps what it was built from,
    // and outlives the store and the snapshot.
    EXPECT_EQ(mergeEvidenceRecords(store->shared()).at(0).evidence.at(0)->confidence, "high");
    // With the store gone, the devices' handles are what keeps the record alive; the reads below
    // would touch freed memory if the handles did not share ownership.
    store.reset();
    ASSERT_EQ(devices.size(), 1u);
    ASSERT_EQ(devices[0].evidence.size(), 1u);
    EXPECT_EQ(devices[0].evidence[0]->confidence, "low");
    // The JSON text equals that of the record as it was added, with its original MAC and host name
    // spelling, so storing and merging leave the source record unnormalised.
    EXPECT_EQ(devices[0].evidence[0].json(), tdl::dumpCompact(tdl::Json(arpRecord())));
}

TEST(EvidenceStore, ConcurrentAddsAndSnapshots) {
    auto store = newEvidenceStore();
    // Declared after the store, so if the test leaves early the threads are joined before the
    // store is destroyed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value, because the loop variable changes and ends while
        // the threads still run.
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 200; ++i) {
                EvidenceRecord r;
                r.source = "tcp_probe";
                r.ip = "10.0.0." + std::to_string(i % 100);
                // For an even i threads 1 and 3 send "high" and 0 and 2 send "low"; for an odd i
                // it is the other way round. Since i and i + 100 share address and parity, each of
                // the 100 addresses gets both grades, and the best one must win however the
                // threads interleave.
                r.confidence = (i + t) % 2 ? "high" : "low";
                (void)store->add({r});
                // Copies and shared lists are taken at different points of the loop, so both kinds
                // of read overlap with adds from other threads.
                if (i % 50 == 0) (void)store->snapshot();
                if (i % 50 == 25) (void)mergeEvidenceRecords(store->shared());
            }
        });
    }
    // Destroying a jthread joins it, so all adds are finished before the final snapshot is taken.
    threads.clear();
    auto snap = store->snapshot();
    ASSERT_EQ(snap.size(), 100u);
    for (const auto& r : snap) EXPECT_EQ(r.confidence, "high");
}

TEST(DeviceToEvidence, HelperDevicesBecomeObservations) {
    Device d;
    d.name = "Front Desk";
    d.primaryHostname = "";
    // Both names trim to "desk.local", so one remains. With no primary host name it also becomes
    // the record's hostname, and the device's name is added to the list after it.
    d.hostnames = {" desk.local ", "desk.local"};
    d.ip = " 10.0.0.7 ";
    d.mac = "aa:bb:cc:dd:ee:01/aa:bb:cc:dd:ee:02";
    d.sources = {"mdns"};
    // The short service list takes the type, or the name where the type is empty, and skips
    // repeats: the three services give "_http._tcp", "Desk" and then nothing new. The full service
    // records are all kept.
    d.services = {{"Desk", "_http._tcp", "local", "desk.local", "10.0.0.7", 80, {}, "mdns", ""},
                  {"Desk", "", "local", "desk.local", "10.0.0.7", 81, {}, "mdns", ""},
                  {"Desk2", "_http._tcp", "local", "desk.local", "10.0.0.7", 8080, {}, "mdns", ""}};
    // Port 0 is dropped, the repeated 443 is reduced to one and the rest is sorted.
    d.openPorts = {443, 0, 80, 443};
    d.confidence = "HIGH";
    d.status = "complete";
    d.interfaceName = "eth0";
    d.product = "4711";

    // The margin allows for a timestamp in whole seconds: a record made at 12:00:05.9 may be
    // stamped 12:00:05, which lies before the moment the test read the clock.
    auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
    EvidenceRecord r = deviceToEvidence("", d);
    EXPECT_EQ(r.source, "passive_service");
    EXPECT_EQ(r.ip, "10.0.0.7");
    EXPECT_EQ(r.mac, "aa:bb:cc:dd:ee:01");
    EXPECT_EQ(r.hostname, "desk.local");
    EXPECT_EQ(r.hostnames, (Strings{"desk.local", "Front Desk"}));
    EXPECT_EQ(r.serviceRecords, d.services);
    EXPECT_EQ(r.services, (Strings{"_http._tcp", "Desk"}));
    EXPECT_EQ(r.openPorts, (std::vector<int>{80, 443}));
    // "HIGH" is not one of the exact words, so it is normalised to "low".
    EXPECT_EQ(r.confidence, "low");
    EXPECT_EQ(r.status, "complete");
    EXPECT_EQ(r.interfaceName, "eth0");
    EXPECT_EQ(r.product, "4711");
    auto stamp = tdl::parseRFC3339(r.timestamp);
    ASSERT_TRUE(stamp) << r.timestamp;
    EXPECT_GE(*stamp, before);
    // Formatting the parsed time gives the same text again, which shows that the stamp is already
    // in the form the project's own formatter writes.
    EXPECT_EQ(r.timestamp, tdl::formatRFC3339(*stamp));

    // A source passed by the caller takes precedence over the device's own "mdns" and goes through
    // the same mapping: "arp" is folded, "dns_sd" stays as it is.
    EXPECT_EQ(deviceToEvidence("arp", d).source, "arp_cache");
    EXPECT_EQ(deviceToEvidence("dns_sd", d).source, "dns_sd");
    Device bare;
    bare.status = "partial";
    EvidenceRecord b = deviceToEvidence("", bare);
    EXPECT_EQ(b.source, "unknown");
    EXPECT_EQ(b.hostname, "");
    EXPECT_TRUE(b.hostnames.empty());
    EXPECT_EQ(b.status, "partial");
    // A record carries a single source, so the joined text has to be reduced to one, here the
    // mapped form of "local_arp".
    bare.source = "local_arp+mdns";
    EXPECT_EQ(deviceToEvidence("", bare).source, "arp_cache");
}

}  // namespace
}  // namespace locator

namespace locator {
namespace {

// A name with a NUL or another control character is dropped wherever evidence carries
// it (the record's names and its services'), before it is keyed or merged; white space
// around a name is trimmed on the device; other text, non-ASCII letters included, stays.
TEST(EvidenceStore, HostnamesWithControlCharactersAreDropped) {
    using namespace std::string_literals;
    // Names containing a NUL need the s suffix in the table: converted from a plain literal, the
    // text would end at the NUL and the case would test just "box".
    struct Case {
        std::string name;
        std::string kept;  // empty: dropped
    } cases[] = {
        {"box.local", "box.local"},
        {" \tbox.local \r\n", "box.local"},
        {"b\xC3\xBCcher.local", "b\xC3\xBCcher.local"},  // ü
        {"box\0evil.local"s, ""},
        {"\0"s, ""},
        {"box\x07.local", ""},
        {"box\x1b[31m.local", ""},
        {"box\nsecond.local", ""},
        {"box\x7F.local", ""},
        {"box\xC2\x85.local", ""},  // U+0085, a C1 control
    };
    for (const auto& c : cases) {
        // White space at the ends is trimmed before control characters are looked for. That is why
        // the name ending in a carriage return and line feed is kept, while the one with a line
        // feed in the middle is dropped as a whole and not cut short.
        EXPECT_EQ(cleanHostname(c.name), c.kept);
        EvidenceRecord r = arpRecord();
        // The same name goes into all three places, so a path that skipped the check would bring
        // the name back on the device.
        r.hostname = c.name;
        r.hostnames = {c.name, "alias.local"};
        r.serviceRecords[0].hostname = c.name;
        EvidenceStore store;
        ASSERT_TRUE(store.add({r}));
        const EvidenceRecord stored = store.snapshot().at(0);
        // The alias is always kept, so one bad name does not cost the record its other names. Only
        // emptiness is checked for the stored fields, since the trimmed form is expected on the
        // device.
        EXPECT_EQ(stored.hostnames.size(), c.kept.empty() ? 1u : 2u);
        EXPECT_EQ(stored.hostname.empty(), c.kept.empty());
        EXPECT_EQ(stored.serviceRecords.at(0).hostname.empty(), c.kept.empty());
        auto devices = mergeEvidenceRecords(store.shared());
        ASSERT_EQ(devices.size(), 1u);
        // A kept name comes first and appears once, although three fields carry it. When it is
        // dropped, the alias moves up and becomes the primary host name.
        const Strings expected = c.kept.empty() ? Strings{"alias.local"} : Strings{c.kept, "alias.local"};
        EXPECT_EQ(devices[0].hostnames, expected) << testing::PrintToString(c.name);
        EXPECT_EQ(devices[0].primaryHostname, expected[0]);
    }
}

}  // namespace
}  // namespace locator
