// mergeEvidenceRecords finds matching devices through indexes; these tests hold it to the
// plain fold (every record matched by scanning the device list in order) on thousands of
// random evidence sets built to collide: shared and conflicting MACs in several spellings,
// shared IPs with stray blanks, host names that differ only in case or a trailing dot,
// empty fields and unparsable timestamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "config/ipv4.hpp"
#include "evidence/device_builder.hpp"
#include "tdl/json.hpp"

namespace locator {
namespace {

// The fold exactly as the rules state it, quadratic and obviously right.
std::vector<Device> referenceMerge(const std::vector<EvidenceRecord>& evidence) {
    // Folds records strictly in input order. Each lookup sees the devices as earlier records have
    // already changed them, so an address or name gained from record 3 can decide where record 4
    // goes. Reordering the input may therefore give another list, and the indexed merge has to
    // reproduce that order dependence as well.
    std::vector<Device> devices;
    for (const auto& record : evidence) {
        int i = findMergeIndex(devices, record);
        // A negative index means no device matched, so the record starts a new one at the end.
        // Positions never shift during the fold, because nothing is erased or moved until the
        // final sort.
        if (i < 0) {
            devices.push_back(deviceFromEvidence(record));
        } else {
            devices[i] = mergeEvidenceIntoDevice(devices[i], record);
        }
    }
    // Finishing waits until the whole fold is done, since the fold must match against devices in
    // their working form. Propagation takes the complete list rather than one device, so it comes
    // after every device is finished and before the sort.
    for (auto& d : devices) d = finalizeDevice(d);
    devices = propagateProductDescriptions(devices);
    // The sort must be stable: devices with equal IP and equal name, for example two without
    // either, keep the order in which the fold created them. With an unstable sort their order
    // would be unspecified, and the list comparison could fail although the devices agree.
    std::stable_sort(devices.begin(), devices.end(), [](const Device& a, const Device& b) {
        int c = compareIP(a.ip, b.ip);
        if (c != 0) return c < 0;
        return deviceName(a) < deviceName(b);
    });
    return devices;
}

// Everything drawn comes from one engine, so a seed stands for a fixed sequence of records with a
// given standard library. Inserting, removing or reordering a draw changes all values after it,
// and a seed noted from an earlier failure then no longer replays the same input.
class EvidenceGenerator {
public:
    explicit EvidenceGenerator(unsigned seed) : rng_(seed) {}

    std::vector<EvidenceRecord> records(size_t count) {
        std::vector<EvidenceRecord> out;
        for (size_t i = 0; i < count; ++i) out.push_back(record());
        return out;
    }

private:
    // The pool must not be empty, because size() - 1 would wrap around. The result refers into the
    // pool, which is fine for the static pools below. Repeating an entry raises its odds: the MAC
    // pool has three empty strings among fifteen entries, so one record in five has no MAC on
    // average.
    template <class T>
    const T& pick(const std::vector<T>& pool) {
        return pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng_)];
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
    // Both ends are included, so upTo(3) gives 0, 1, 2 or 3 and a list built with it can be empty.
    size_t upTo(size_t n) { return std::uniform_int_distribution<size_t>(0, n)(rng_); }

    EvidenceRecord record() {
        static const std::vector<std::string> macs = {
            "",
            "",
            "",
            "aa:bb:cc:dd:ee:01",
            "AA-BB-CC-DD-EE-01",
            "aabbccddee01",
            " aa:bb:cc:dd:ee:01 ",
            "aa:bb:cc:dd:ee:02",
            "AA:BB:CC:DD:EE:03",
            "aa:bb:cc:dd:ee:01/aa:bb:cc:dd:ee:02",
            "0:1:2:3:4:5",
            "12:34",
            "\vABCDEFGHIJK",
            "A/BCDEFGHIJK",
            "aa:bb:cc:dd:ee:04",
        };
        static const std::vector<std::string> ips = {
            "",          "",          " ",       "10.0.0.1", "10.0.0.1",  "10.0.0.2",  " 10.0.0.1",
            "10.0.0.1 ", "10.0.0.10", "2.0.0.1", "fe80::1",  "not-an-ip", "+10.0.0.1", "10.0.0.3",
        };
        static const std::vector<std::string> hosts = {
            "",
            "",
            "Box.local.",
            "box.local",
            "BOX.LOCAL",
            "Login",
            "TESK 4711",
            "office-unit",
            "Front Lobby",
            "unknown",
            "Unavailable",
            "192.168.1.9",
            " lobby-1.local ",
            "\xc5\xbftatus",
            "printer",
            ".",
            "box.local. ",
            "Tesk-4711",
            "10.0.0.1",
        };
        static const std::vector<std::string> sources = {
            "mdns",      "local_arp",       "arp",    "tcp_probe", "http_identity", "",
            "target_ip", "passive_service", "dns_sd", "arp_cache", "odd source",
        };
        static const std::vector<std::string> products = {
            "", "", "TESK Device", "4711", "4711G2", "unknown", "TESK 4712-x", "Model 1234g2", " 4711 ",
        };
        static const std::vector<std::string> descriptions = {"", "", "", "Desc A", " Desc B ", "Desc C"};
        // Comparing these as text gives wrong answers. "03:04:05.500Z" is later than "03:04:05Z"
        // but sorts before it, and "03:04:05+01:00" is 02:04:05 in UTC, an hour earlier than its
        // digits suggest.
        static const std::vector<std::string> times = {
            "",     "2026-01-02T03:04:05Z",      "2026-01-02T03:04:06Z",     "2026-01-02T03:04:05Z",
            "junk", "2026-01-02T03:04:05+01:00", "2026-01-02T03:04:05.500Z", "2025-12-31T23:59:59Z",
        };
        static const std::vector<std::string> confidences = {"", "low", "medium", "high", "HIGH", "odd"};
        static const std::vector<std::string> statuses = {"", "partial", "complete", "Complete"};
        // "eth" and "th0" are substrings of "eth0", so a substring test and a comparison of whole
        // names part ways on them. The entries with a missing side, a doubled "&" or no "&" at all
        // exercise splitting of joined names.
        static const std::vector<std::string> interfaces = {"",       "eth0",       "wlan0",      "eth0 & wlan0",
                                                            " eth0 ", "eth",        "th0",        "eth0 &",
                                                            "& eth0", "wlan0 eth0", "eth0&&wlan0"};
        static const std::vector<std::string> subnets = {"", "10.0.0.0/24", "192.168.1.0/24"};
        static const std::vector<std::string> vendors = {"", "", "Maker", " Other "};
        static const std::vector<int> ports = {80, 443, 0, -1, 8080, 80};
        // The first two entries differ only in their txt data and timestamp, so they show whether
        // a repeated service is recognised by its identity and which of the two copies survives.
        static const std::vector<ServiceRecord> services = {
            {"Box", "_http._tcp", "local", "box.local", "10.0.0.1", 80, {}, "mdns", ""},
            {"Box", "_http._tcp", "local", "box.local", "10.0.0.1", 80, {{"k", "v"}}, "mdns", "t"},
            {"Other", "_ipp._tcp", "local", "printer.local", "10.0.0.2", 631, {}, "dns_sd", ""},
            {"", "", "", "", "", 0, {}, "", ""},
            // Two records whose joined keys collide: "a|b" + "|" + "c" and "a" + "|" + "b|c".
            {"a|b", "c", "local", "h", "10.0.0.1", 1, {}, "mdns", ""},
            {"a", "b|c", "local", "h", "10.0.0.1", 1, {}, "mdns", ""},
        };

        EvidenceRecord r;
        r.source = pick(sources);
        r.ip = pick(ips);
        r.mac = pick(macs);
        // Drawn independently of r.mac, so the two may agree, contradict each other or be empty.
        if (chance(0.2)) r.reportedMac = pick(macs);
        r.hostname = pick(hosts);
        // The initialiser runs once, so the length is fixed before the names are drawn. One record
        // in ten may get up to twelve names, the others at most three; repeats and empty names are
        // possible in both.
        for (size_t n = upTo(chance(0.1) ? 12 : 3); n > 0; --n) r.hostnames.push_back(pick(hosts));
        for (size_t n = upTo(2); n > 0; --n) r.serviceRecords.push_back(pick(services));
        if (chance(0.05)) {
            // A long service list, past the point where service keys are kept in a set.
            for (size_t n = upTo(24); n > 0; --n) {
                // "s|<j>" + "|x" and "s" + "|<j>|x" join to the same key.
                size_t k = upTo(40);
                // Neighbouring k values form a colliding pair. For k = 6 and k = 7, j is "3": the
                // first gives name "s|3" with type "x", the second name "s" with type "3|x", and
                // both join to "s|3|x". The port k / 20 then separates k = 6 (port 0) from k = 26
                // (port 1), which has the same name and type.
                std::string j = std::to_string(k / 2 % 10);
                bool split = k % 2 == 0;
                r.serviceRecords.push_back({split ? "s|" + j : "s",
                                            split ? "x" : j + "|x",
                                            "local",
                                            "",
                                            "",
                                            static_cast<int>(k / 20),
                                            {},
                                            "",
                                            ""});
            }
        }
        for (size_t n = upTo(2); n > 0; --n) r.services.push_back(pick(hosts));
        for (size_t n = upTo(3); n > 0; --n) r.openPorts.push_back(pick(ports));
        r.confidence = pick(confidences);
        r.timestamp = pick(times);
        r.interfaceName = pick(interfaces);
        r.subnet = pick(subnets);
        r.vendor = pick(vendors);
        r.product = pick(products);
        r.productDescription = pick(descriptions);
        r.status = pick(statuses);
        return r;
    }

    std::mt19937 rng_;
};

std::string describe(const std::vector<Device>& devices) {
    tdl::Json j = tdl::Json::array();
    for (const auto& d : devices) j.push_back(d);
    return j.dump(1);
}

void expectSameAsReference(const std::vector<EvidenceRecord>& evidence, unsigned seed) {
    // Runs the merge twice, over plain records and over shared handles, and holds the plain result
    // to the reference. If both checks pass, all three lists are equal, order included.
    auto fast = mergeEvidenceRecords(evidence);
    auto reference = referenceMerge(evidence);
    // The store's shared records give the same devices.
    std::vector<SharedEvidence> handles;
    for (const auto& r : evidence) handles.emplace_back(r);
    auto shared = mergeEvidenceRecords(std::make_shared<const std::vector<SharedEvidence>>(std::move(handles)));
    // This check is not fatal, so a difference between the two forms is reported and the
    // comparison with the reference still runs.
    EXPECT_TRUE(shared == fast) << "seed " << seed << ": shared and plain records differ";
    // The input and both lists are turned into JSON only on a mismatch, which spares thousands of
    // passing runs the cost. FAIL returns from this helper alone, so callers have to ask
    // HasFatalFailure themselves.
    if (fast != reference) {
        tdl::Json input = tdl::Json::array();
        for (const auto& r : evidence) input.push_back(r);
        FAIL() << "seed " << seed << " with " << evidence.size() << " records\ninput: " << input.dump()
               << "\nindexed: " << describe(fast) << "\nreference: " << describe(reference);
    }
}

TEST(EvidenceMergeDifferential, SmallCollidingSetsMatchThePlainFold) {
    for (unsigned seed = 1; seed <= 3000; ++seed) {
        EvidenceGenerator gen(seed);
        // The size comes from its own engine, so it takes no draws from the generator: changing
        // the size range leaves the records of a seed the same up to the shorter length. Size 0 is
        // in the range and covers empty input.
        std::mt19937 sizes(seed * 7919u);
        auto evidence = gen.records(std::uniform_int_distribution<size_t>(0, 40)(sizes));
        expectSameAsReference(evidence, seed);
        // Stops at the first failing seed; otherwise the loop would go on and print a full dump
        // for each further one.
        if (HasFatalFailure()) return;
    }
}

TEST(EvidenceMergeDifferential, LargeSetsWithIndexChurnMatchThePlainFold) {
    // The seed ranges of the three tests do not overlap, so the seed in a failure message also
    // tells which test produced it.
    for (unsigned seed = 10001; seed <= 10015; ++seed) {
        EvidenceGenerator gen(seed);
        expectSameAsReference(gen.records(400), seed);
        if (HasFatalFailure()) return;
    }
}

// Many distinct devices around the colliding ones: most records find their device by a
// unique key, as on a real network, while the pools above keep stirring the indexes.
TEST(EvidenceMergeDifferential, ManyDistinctDevicesMatchThePlainFold) {
    for (unsigned seed = 20001; seed <= 20010; ++seed) {
        EvidenceGenerator gen(seed);
        // Separate from the generator's engine although both start from the same seed, so the
        // number of draws a noisy record takes does not shift the choices made here.
        std::mt19937 rng(seed);
        std::vector<EvidenceRecord> evidence;
        for (int i = 0; i < 300; ++i) {
            if (rng() % 3 == 0) {
                auto noisy = gen.records(1);
                evidence.push_back(noisy.front());
                continue;
            }
            int device = static_cast<int>(rng() % 120);
            EvidenceRecord r;
            r.source = (rng() % 2) ? "local_arp" : "mdns";
            r.ip = "10.1." + std::to_string(device / 250) + "." + std::to_string(device % 250 + 1);
            if (rng() % 2)
                r.mac = "02:7b:3d:00:" + std::to_string(10 + device / 100) + ":" + std::to_string(10 + device % 90);
            if (rng() % 2) r.hostname = "unit-" + std::to_string(device) + ".local";
            // A cleared IP leaves the MAC or the host name to find the device. Each of those is
            // present half the time, so about one in sixteen of these records carries none of the
            // three.
            if (rng() % 4 == 0) r.ip.clear();
            // The offset of 10 keeps the seconds at two digits, 10 to 49, so the timestamp stays
            // well formed.
            r.timestamp = "2026-01-02T03:04:" + std::to_string(10 + rng() % 40) + "Z";
            evidence.push_back(r);
        }
        expectSameAsReference(evidence, seed);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace locator
