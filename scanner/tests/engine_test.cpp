/*
 * Runs the scan engine and its option, selection, ARP and probe helpers against a scripted
 * platform, so results follow from the tables a test writes. An engine test typically fills a
 * FakeWorld, builds an Engine from its platform(), calls Scan or Stream, and compares the outcome
 * with what the fake recorded in phases and lookups. The world must outlive the engine's use of
 * the platform, because the platform's functions hold a pointer to it. Scan hands back its devices
 * in the result, while Stream also passes records to callbacks during the run, and an error from a
 * callback ends the run. The probe tests use real sockets and real time on loopback addresses, so
 * their time limits are loose upper bounds.
 */
#include "engine/engine.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <deque>
#include <thread>

#include "engine/probe.hpp"
#include "fake_platform.hpp"
#include "mdns/browse.hpp"
#include "thread_count.hpp"

using namespace scanner;
using scanner::testing::FakeWorld;
using scanner::testing::threadCount;

namespace {
InterfaceInfo loopbackIface() { return {"lo-test", "127.0.0.1", "127.0.0.0/29"}; }

// With service discovery off, devices can come only from the probe or the ARP table. The ARP phase
// stays enabled here, so a test that wants probe results alone has to set DisableARP itself.
Options probeOptions() {
    Options o;
    o.InterfaceName = "lo-test";
    o.ActiveProbe = true;
    o.DisableMDNS = true;
    o.Timeout = Millis(100);
    return o;
}

// A device as service discovery reports it: no MAC yet.
Device cameraFromBrowse() {
    // The merge tests script an ARP entry with this same interface and address, so changing either
    // here would leave two separate records instead of one.
    Device d;
    d.name = "Cam";
    d.interfaceName = "en0";
    d.ip = "192.168.1.20";
    d.source = "mdns";
    d.sources = {"mdns"};
    d.status = "partial";
    return d;
}

// Neighbour entries for 127.0.0.first to 127.0.0.last.
void addLoopbackNeighbours(FakeWorld& w, int first, int last) {
    // Both ends are included, so 2 to 6 gives five entries. The interface fields stay empty, which
    // leaves an entry matched by address alone. The entries share one MAC, yet the tests still
    // expect one device per address.
    for (int i = first; i <= last; ++i) {
        w.arp.push_back({"", "127.0.0." + std::to_string(i), "02:00:00:00:00:01", "", ""});
    }
}

// The returned jthread joins when it is destroyed, so the caller has to keep it in a variable.
// Dropping the result would block for the whole delay and cancel the context before the code under
// test starts.
std::jthread cancelAfter(const tdl::Context& ctx, std::chrono::milliseconds delay) {
    return std::jthread([ctx, delay] {
        std::this_thread::sleep_for(delay);
        ctx.cancel();
    });
}

}  // namespace

TEST(Options, Normalisation) {
    Options o;
    // 0 and 70000 lie outside the port range and the repeated 443 collapses, which leaves a single
    // port.
    o.ActiveProbePorts = {0, 70000, 443, 443};
    o.ExcludedIPs = {" ", "x", "fe80::1", "192.168.1.5", " 192.168.1.5", "::ffff:192.168.1.7"};
    o.MDNSListenerMode = "bogus";
    auto n = normalizeOptions(o);
    EXPECT_EQ(n.ActiveProbePorts, (std::vector<long long>{443}));
    EXPECT_EQ(n.ExcludedIPs, (std::vector<std::string>{"192.168.1.5", "192.168.1.7"}));
    // The test sets neither the timeouts nor the concurrency, so these are the defaults that hold
    // after normalising.
    EXPECT_EQ(n.Timeout, Millis(250));
    EXPECT_EQ(n.Concurrency, 128);
    EXPECT_EQ(n.MDNSTimeout, Millis(1500));
    EXPECT_EQ(n.MDNSListenerMode, "legacy");
    // The fallback to 80 and 443 applies when no valid port remains. In the list above one valid
    // port survived, so nothing was added to it.
    EXPECT_EQ(normalizeActiveProbePorts({-1, 99999}), (std::vector<int>{80, 443}));
    // Duplicates go but the first-seen order stays: 8080 remains ahead of 80 rather than being
    // sorted.
    EXPECT_EQ(normalizeActiveProbePorts({8080, 80, 8080}), (std::vector<int>{8080, 80}));
    // Zero and negative rates take the default of 200, and rates above 10000 are capped. 1LL << 62
    // guards the order of steps: its low 32 bits are zero, so narrowing to int before the cap
    // would turn it into 0 and then into 200.
    for (const auto& [rate, want] : std::vector<std::pair<long long, long long>>{
             {0, 200}, {-7, 200}, {1, 1}, {400, 400}, {10000, 10000}, {10001, 10000}, {1LL << 62, 10000}}) {
        o.NeighbourRate = rate;
        EXPECT_EQ(normalizeOptions(o).NeighbourRate, want) << rate;
    }
}

TEST(Options, ListenerModes) {
    // Case and surrounding spaces are ignored here.
    EXPECT_EQ(ParseListenerMode(" Wildcard "), "wildcard");
    EXPECT_EQ(ParseListenerMode("0.0.0.0"), "wildcard");
    EXPECT_EQ(ParseListenerMode("per_interface"), "legacy");
    EXPECT_EQ(ParseListenerMode("PER-INTERFACE"), "legacy");
    // An empty mode counts as legacy, but an unknown word gives no value, so a caller can tell the
    // two apart. normalizeOptions hides that difference by turning "bogus" into "legacy".
    EXPECT_EQ(ParseListenerMode(""), "legacy");
    EXPECT_FALSE(ParseListenerMode("multicast"));
}

TEST(Selection, ScanRangeOverrides) {
    // Both entries carry the same name on purpose: the range is worked out per address entry, not
    // per interface name.
    std::vector<InterfaceInfo> list{{"en0", "192.168.1.23", "192.168.1.0/24"}, {"en0", "10.9.8.7", "10.9.0.0/16"}};
    struct Case {
        // 0 keeps the prefix length of the entry itself. Lengths 1 to 32 replace it, and anything
        // else is an error.
        long long prefix;
        const char* target;
        std::vector<std::string> cidrs;  // empty: error expected
        const char* error;
    } cases[] = {
        {0, "", {"192.168.1.0/24", "10.9.0.0/16"}, nullptr},
        {16, "", {"192.168.0.0/16", "10.9.0.0/16"}, nullptr},
        {0, " 172.16.5.9 ", {"172.16.5.0/24", "172.16.0.0/16"}, nullptr},  // each own prefix
        {32, "172.16.5.9", {"172.16.5.9/32", "172.16.5.9/32"}, nullptr},
        {31, "172.16.5.9", {"172.16.5.8/31", "172.16.5.8/31"}, nullptr},
        {33, "", {}, "invalid scan prefix /33"},
        {-1, "", {}, "invalid scan prefix /-1"},
        {24, "host.lan", {}, "IP \"host.lan\" is not IPv4"},
    };
    for (const auto& c : cases) {
        auto r = applyScanRange(list, c.prefix, c.target);
        if (c.error != nullptr) {
            ASSERT_FALSE(r) << c.prefix << " " << c.target;
            EXPECT_EQ(r.error().message(), c.error);
            // Error cases stop here, because r holds no list to compare.
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_EQ(r->size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ((*r)[i].cidr, c.cidrs[i]);
            // Only the range moves to the target. The address stays the interface's own, even when
            // it lies outside the new range.
            EXPECT_EQ((*r)[i].ip, list[i].ip);
        }
    }
    // With prefix 0 the length has to come from the interface's CIDR. An IPv6 CIDR cannot supply
    // one, so a valid target address still fails.
    auto bad = applyScanRange({{"en0", "1.2.3.4", "fe80::/64"}}, 0, "1.2.3.4");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "target IP requires a usable scan prefix: CIDR \"fe80::/64\" is not IPv4");
}

TEST(Selection, RangeFlagsAreIgnoredWithoutTheProbe) {
    std::vector<InterfaceInfo> all{{"en0", "192.168.1.23", "192.168.1.0/24"},
                                   {"en0", "192.168.2.23", "192.168.2.0/24"},
                                   {"en1", "10.0.0.2", "10.0.0.0/8"}};
    Options o;
    o.InterfaceName = "en0";
    // Both range settings are invalid, but they are not looked at until ActiveProbe is switched
    // on.
    o.PrefixLength = 33;
    o.TargetIP = "not an address";
    auto sel = selectedScanInterfaces(all, o);
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel->size(), 2u);  // both addresses of en0
    o.ActiveProbe = true;
    // The prefix is judged before the target, so the unusable target text does not show up in this
    // message.
    EXPECT_EQ(selectedScanInterfaces(all, o).error().message(), "invalid scan prefix /33");
    o.InterfaceName = "EN0";  // names are case-sensitive
    // Prefix 33 is still set, so this also shows that names are matched before the range is
    // checked.
    EXPECT_EQ(selectedScanInterfaces(all, o).error().message(), "no matching interfaces found");
}

TEST(ArpCorrelation, RejectionRules) {
    // An accepted entry has to be a host address inside this /24 other than .10. If it names an
    // interface or an interface address, that has to match this one too.
    InterfaceInfo iface{"en0", "192.168.1.10", "192.168.1.0/24"};
    struct Case {
        arp::Entry entry;
        bool accepted;
    } cases[] = {
        {{"nas", "192.168.1.20", "AA:BB:CC:00:00:01", "en0", ""}, true},
        {{"", "192.168.1.20", "AA:BB:CC:00:00:01", "", "192.168.1.10"}, true},
        {{"", "192.168.1.20", "AA:BB:CC:00:00:01", "en1", ""}, false},            // other interface
        {{"", "192.168.1.20", "AA:BB:CC:00:00:01", "", "10.0.0.1"}, false},       // other Windows block
        {{"", "192.168.2.20", "AA:BB:CC:00:00:01", "", ""}, false},               // outside the network
        {{"", "192.168.1.255", "FF:FF:FF:FF:FF:FF", "", "192.168.1.10"}, false},  // broadcast address
        {{"", "192.168.1.0", "AA:BB:CC:00:00:01", "", ""}, false},                // network address
        {{"", "192.168.1.10", "AA:BB:CC:00:00:01", "", ""}, false},               // ourselves
        {{"", "192.168.1.30", "FF:FF:FF:FF:FF:FF", "", ""}, false},               // broadcast MAC
        {{"", "192.168.1.30", "junk", "", ""}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(deviceFromARPEntry(iface, c.entry).has_value(), c.accepted) << c.entry.ip << " " << c.entry.mac;
    }
    // The first case carries a host name, which fills both name and hostnames. The oui is the
    // first three bytes of the MAC.
    auto d = *deviceFromARPEntry(iface, cases[0].entry);
    EXPECT_EQ(d.name, "nas");
    EXPECT_EQ(d.hostnames, std::vector<std::string>{"nas"});
    EXPECT_EQ(d.oui, "AA:BB:CC");
    EXPECT_EQ(d.subnet, "192.168.1.0/24");
    EXPECT_EQ(d.source, "local_arp");
    EXPECT_EQ(d.vendor, "Unknown");
    // An entry without a name must give an empty list, not a list holding one empty string.
    EXPECT_TRUE(deviceFromARPEntry(iface, cases[1].entry)->hostnames.empty());

    // Overlapping networks: one device per interface.
    std::vector<InterfaceInfo> both{iface, {"en1", "192.168.1.11", "192.168.1.0/24"}};
    // This entry names neither an interface nor an interface address, so nothing ties it to one of
    // the two networks and it counts for both.
    auto devices = correlateARP(both, {{"", "192.168.1.20", "AA:BB:CC:00:00:01", "", ""}});
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].interfaceName, "en0");
    EXPECT_EQ(devices[1].interfaceName, "en1");
}

TEST(Engine, ScanRunsPhasesInOrderAndMergesArpIntoServices) {
    FakeWorld w;
    w.interfaces = {{"en0", "192.168.1.10", "192.168.1.0/24"}, {"en1", "10.0.0.2", "10.0.0.0/24"}};
    w.serviceDevices = {cameraFromBrowse()};
    w.arp = {{"", "192.168.1.20", "AA:BB:CC:00:00:01", "en0", ""},
             {"", "192.168.1.21", "AA:BB:CC:00:00:02", "en0", ""},
             {"", "10.0.0.5", "AA:BB:CC:00:00:03", "en1", ""}};
    Engine engine(w.platform());
    Options o;
    o.InterfaceName = "en0";
    auto out = engine.Scan(tdl::Context::background(), o);
    ASSERT_FALSE(out.error);
    // Services have to come first, so that the ARP entry is merged into the browsed device and the
    // source reads "mdns+local_arp" in that order.
    EXPECT_EQ(w.phases, (std::vector<std::string>{"services", "arp"}));
    EXPECT_EQ(out.result.interfaces.size(), 2u);  // every interface, not only the selected
    ASSERT_EQ(out.result.devices.size(), 2u);
    EXPECT_EQ(out.result.devices[0].source, "mdns+local_arp");
    EXPECT_EQ(out.result.devices[0].mac, "AA:BB:CC:00:00:01");
    EXPECT_EQ(out.result.devices[1].ip, "192.168.1.21");
}

TEST(Engine, BrowseDomainsAreBrowsedByUnicastBesideTheMulticastBrowse) {
    // The slots are shared by the whole process, so they are saved here and put back at the end.
    // The loop uses EXPECT only: a failing ASSERT would return early and leave the fake lookups in
    // place for later tests.
    mdns::BrowseSlots saved = mdns::browseSlots();
    mdns::browseSlots().searchDomains = [] { return std::vector<std::string>{"corp.test"}; };
    // Just one lookup name gets an answer, and the failures of the others must not fail the scan.
    // The trailing dot of "wide.test." is gone by the time the domain is browsed.
    mdns::browseSlots().lookupPTR = [](const std::string& name) -> tdl::Result<std::vector<std::string>> {
        if (name == "b._dns-sd._udp.corp.test") return std::vector<std::string>{"wide.test."};
        return tdl::fail("no answer");
    };
    struct Case {
        bool browseDomains;
        std::string domain, failure;
        // The order counts: multicast comes before the wide-area domain. A multicast browse has an
        // empty domain, so its text begins with a space. A ServiceDomain replaces both, which is
        // why "lab.test" is browsed alone.
        std::vector<std::string> browses;  // domain and whether unicast, per browse
    } cases[] = {
        {true, "", "", {" multicast", "wide.test unicast"}},
        // A failed multicast browse does not keep the wide-area domains from being browsed.
        {true, "", "no multicast listener", {" multicast", "wide.test unicast"}},
        {false, "", "", {" multicast"}},
        {true, "lab.test", "", {"lab.test unicast"}},
    };
    for (const auto& c : cases) {
        FakeWorld w;
        w.interfaces = {{"en0", "192.168.1.10", "192.168.1.0/24"}};
        std::vector<std::string> browses;
        Platform p = w.platform();
        p.discoverServices = [&](const tdl::Context&, const std::vector<InterfaceInfo>&, const mdns::BrowseOptions& o,
                                 const mdns::EmitFn&) {
            browses.push_back(o.Domain + (o.AllowRemote ? " unicast" : " multicast"));
            mdns::DiscoverOutcome out;
            // Only the multicast browse is made to fail, so the unicast browse after it shows that
            // the run went on.
            if (!o.AllowRemote && !c.failure.empty()) out.error = tdl::Error(c.failure);
            return out;
        };
        Engine engine(p);
        Options o;
        o.InterfaceName = "en0";
        o.DisableARP = true;
        o.BrowseDomains = c.browseDomains;
        o.ServiceDomain = c.domain;
        auto out = engine.Scan(tdl::Context::background(), o);
        EXPECT_FALSE(out.error);
        EXPECT_EQ(browses, c.browses) << c.domain << c.failure;
    }
    mdns::browseSlots() = saved;
}

TEST(Engine, FailuresAndTheirForms) {
    FakeWorld w;
    w.interfaces = {{"en0", "192.168.1.10", "192.168.1.0/24"}};
    w.serviceError = "multicast listener unavailable";
    // The fake returns its devices together with the error, so a browse can fail and still
    // contribute what it found.
    w.serviceDevices = {cameraFromBrowse()};
    w.arpError = "read ARP table /proc/net/arp: Permission denied";
    Engine engine(w.platform());
    Options o;
    o.InterfaceName = "en0";
    // A failing browse is not a failure; a failing ARP table is, even after devices were found.
    auto out = engine.Scan(tdl::Context::background(), o);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "read ARP table /proc/net/arp: Permission denied");
    // The browsed device stays in the result although the run ended in an error.
    EXPECT_EQ(out.result.devices.size(), 1u);

    // With the table left unread, arpError no longer matters. The browse still fails, which shows
    // that this alone leaves the scan without an error.
    o.DisableARP = true;
    out = engine.Scan(tdl::Context::background(), o);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.result.devices.size(), 1u);

    w.interfacesError = "list interfaces: boom";
    // Empty handlers are accepted by Stream. The run ends at the interface list, so the result
    // holds no interfaces either.
    out = engine.Stream(tdl::Context::background(), o, {});
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "list interfaces: boom");
    EXPECT_TRUE(out.result.interfaces.empty());
}

TEST(Engine, StreamReportsMergedRecordsAndStopsOnCallbackError) {
    FakeWorld w;
    w.interfaces = {{"en0", "192.168.1.10", "192.168.1.0/24"}};
    w.serviceDevices = {cameraFromBrowse()};
    w.arp = {{"", "192.168.1.20", "AA:BB:CC:00:00:01", "en0", ""}};
    Engine engine(w.platform());
    Options o;
    o.InterfaceName = "en0";
    std::vector<std::string> seen;
    StreamHandlers h;
    std::vector<InterfaceInfo> reported;
    h.Interfaces = [&](const std::vector<InterfaceInfo>& l) -> tdl::Status {
        reported = l;
        return {};
    };
    h.Device = [&](const Device& d) -> tdl::Status {
        seen.push_back(d.source);
        return {};
    };
    auto out = engine.Stream(tdl::Context::background(), o, h);
    ASSERT_FALSE(out.error);
    EXPECT_EQ(reported, w.interfaces);
    // The device is reported twice, first as browsed and again once the ARP entry has changed it,
    // while the final result holds it once. A reader of the stream therefore has to treat a later
    // record as an update.
    EXPECT_EQ(seen, (std::vector<std::string>{"mdns", "mdns+local_arp"}));
    EXPECT_EQ(out.result.devices.size(), 1u);

    // The error from the callback must come back with its text unchanged, as the check below
    // compares the whole message.
    h.Device = [&](const Device&) -> tdl::Status { return tdl::fail("write /dev/stdout: Broken pipe"); };
    out = engine.Stream(tdl::Context::background(), o, h);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "write /dev/stdout: Broken pipe");
}

// Probes below go to loopback addresses only (127.0.0.0/8 never leaves this machine).
TEST(Probe, StreamingSweepSkipsSelfAndExcludedAndLooksUpEveryOtherAddress) {
    FakeWorld w;
    w.interfaces = {loopbackIface()};
    w.arp = {{"", "127.0.0.3", "02:00:00:00:00:03", "lo-test", ""}};
    Engine engine(w.platform());
    Options o = probeOptions();
    o.ExcludedIPs = {"127.0.0.5"};
    o.DisableARP = true;
    std::vector<Device> devices;
    StreamHandlers h;
    h.Device = [&](const Device& d) -> tdl::Status {
        devices.push_back(d);
        return {};
    };
    auto out = engine.Stream(tdl::Context::background(), o, h);
    ASSERT_FALSE(out.error) << out.error->message();
    // Lookups are recorded in the order in which they arrive, which the test does not fix, so they
    // are sorted before comparing.
    std::sort(w.lookups.begin(), w.lookups.end());
    EXPECT_EQ(w.lookups, (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.6"}));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].ip, "127.0.0.3");
    EXPECT_EQ(out.result.devices.size(), 1u);

    // With the probe and without the ARP phase, a one-shot scan has no probe-found devices.
    auto scan = engine.Scan(tdl::Context::background(), o);
    ASSERT_FALSE(scan.error);
    EXPECT_TRUE(scan.result.devices.empty());
}

TEST(Probe, ManyProbesInFlightDoNotStartThreads) {
    FakeWorld w;
    // A /20 holds 4096 addresses. Less network, broadcast and own address, 4093 are left, so the
    // concurrency of 4096 below does not limit how many probes can be in flight.
    w.interfaces = {{"lo-test", "127.0.0.1", "127.0.0.0/20"}};
    Options o = probeOptions();
    o.Concurrency = 4096;
    o.DisableARP = true;
    // The baseline has to be taken before the sweep starts, or the sweep's own thread would be
    // counted in it.
    int before = threadCount();
    std::atomic<int> maxThreads{0};
    StreamHandlers h;
    auto platform = w.platform();
    // The lookup is called while the sweep is running, which makes it a place to sample the thread
    // count from inside.
    platform.arpLookup = [&](const tdl::Context&,
                             std::span<const std::string>) -> tdl::Result<std::vector<arp::Entry>> {
        int n = threadCount();
        if (n > maxThreads) maxThreads = n;
        return std::vector<arp::Entry>{};
    };
    Engine counting(platform);
    h.Device = [](const Device&) -> tdl::Status { return {}; };
    auto out = counting.Stream(tdl::Context::background(), o, h);
    ASSERT_FALSE(out.error);
    // Without a single sample the maximum would stay 0 and the upper bound below would pass
    // without having tested anything.
    EXPECT_GT(maxThreads.load(), 0);
    // One thread of the sweep's own; Windows may add a worker or two to its I/O pool.
    EXPECT_LE(maxThreads.load(), before + 3);
}

// Listening sockets on loopback addresses, one port for all: they tell which of those
// addresses a probe has reached.
class LoopbackListeners {
public:
    // port_ starts at 0, so the system picks a free port for the first listener and the others
    // bind the same number on their own addresses. A failure is recorded and the loop goes on.
    // reached_ still gets its entry then, which keeps its indexes in step with acceptors_.
    explicit LoopbackListeners(const std::vector<std::string>& ips) {
        for (const auto& ip : ips) {
            auto& a = acceptors_.emplace_back(io_);
            const asio::ip::tcp::endpoint at(asio::ip::make_address_v4(ip), port_);
            asio::error_code ec;
            a.open(at.protocol(), ec);
            if (!ec) a.bind(at, ec);
            if (!ec) a.listen(8, ec);
            // accept must return at once when nobody has connected. A blocking accept would hold
            // waitForAll at the first unreached address, past its deadline.
            if (!ec) a.non_blocking(true, ec);
            if (ec) ADD_FAILURE() << "listen on " << ip << ": " << ec.message();
            if (!ec) port_ = a.local_endpoint().port();  // the first listener picks the port
            reached_.push_back(false);
        }
    }
    int port() const { return port_; }

    // Waits until a probe has reached every address, or the deadline passes.
    bool waitForAll(std::chrono::milliseconds deadline) {
        auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            bool all = true;
            for (size_t i = 0; i < acceptors_.size(); ++i) {
                asio::error_code ec;
                // The accepted socket closes at the end of this pass, as the connection itself is
                // all that counts.
                asio::ip::tcp::socket peer(io_);
                acceptors_[i].accept(peer, ec);
                if (!ec) reached_[i] = true;
                all = all && reached_[i];
            }
            if (all) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    // Declared before the acceptors, which refer to it: members are destroyed in reverse order, so
    // it outlives them.
    asio::io_context io_;
    std::deque<asio::ip::tcp::acceptor> acceptors_;
    uint16_t port_ = 0;
    std::vector<bool> reached_;
};

TEST(Probe, ADeviceLineThatWaitsDoesNotHoldUpTheSweep) {
    // One probe at a time: the sweep can only get past the first device if reporting it
    // is off the probe path (the reader of the lines may be slow to take them).
    std::vector<std::string> ips{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
    LoopbackListeners listeners(ips);
    FakeWorld w;
    w.interfaces = {{"lo-test", "127.0.0.1", "127.0.0.0/29"}};
    addLoopbackNeighbours(w, 2, 6);
    Options o = probeOptions();
    o.Concurrency = 1;
    // The sweep tries just the port the listeners share, so a probe of an address shows up at its
    // listener.
    o.ActiveProbePorts = {listeners.port()};
    o.DisableARP = true;
    Engine engine(w.platform());
    bool sweptWhileWaiting = false;
    int lines = 0;
    StreamHandlers h;
    h.Device = [&](const Device&) -> tdl::Status {
        // The first line is held back until all five addresses have been reached. If the callback
        // blocked the single probe, the later addresses would stay unreached and this would turn
        // false after five seconds.
        if (lines++ == 0) sweptWhileWaiting = listeners.waitForAll(std::chrono::seconds(5));
        return {};
    };
    auto out = engine.Stream(tdl::Context::background(), o, h);
    ASSERT_FALSE(out.error) << out.error->message();
    EXPECT_TRUE(sweptWhileWaiting);
    // One line for each of .2 to .6: the wait must not lose any of them.
    EXPECT_EQ(lines, 5);
}

TEST(Probe, FirstEmitErrorStopsTheSweep) {
    FakeWorld w;
    w.interfaces = {{"lo-test", "127.0.0.1", "127.0.0.0/16"}};
    // Gives 253 addresses a neighbour entry, far more than the three reports needed to reach the
    // failure.
    addLoopbackNeighbours(w, 2, 254);
    Engine engine(w.platform());
    Options o = probeOptions();
    o.Concurrency = 4;
    int emitted = 0;
    StreamHandlers h;
    h.Device = [&](const Device&) -> tdl::Status {
        if (++emitted == 3) return tdl::fail("reader went away");
        return {};
    };
    auto out = engine.Stream(tdl::Context::background(), o, h);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "reader went away");
    // The ARP phase is left on in this test, so the count also shows that its entries are not
    // reported after the error.
    EXPECT_EQ(emitted, 3);  // nothing reported after the failure
    // Producer and workers stopped long before the end of the 65,534 addresses.
    EXPECT_LT(w.lookups.size(), 10'000u);
}

TEST(Probe, CancellationStopsAPacedSweepPromptly) {
    SubnetProbe p;
    p.cidr = "127.0.0.0/24";
    p.requestsPerSecond = 2;  // would take two minutes
    p.timeout = Millis(50);
    auto ctx = tdl::Context::background();
    // Kept in a variable so that it runs beside the probe. The cancellation comes after 200 ms,
    // while at two requests per second a full sweep has hardly begun.
    auto canceller = cancelAfter(ctx, std::chrono::milliseconds(200));
    auto t0 = std::chrono::steady_clock::now();
    auto r = probeSubnet(ctx, p);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    // A cancelled sweep has to return the cancellation error, not success with part of the range
    // done.
    EXPECT_TRUE(tdl::isCancelled(r.error()));
    EXPECT_LT(took, std::chrono::seconds(2));
}

TEST(Probe, CancellationStopsAStreamingSweepAndItsLookups) {
    FakeWorld w;
    w.interfaces = {{"lo-test", "127.0.0.1", "127.0.0.0/24"}};
    addLoopbackNeighbours(w, 2, 254);
    Engine engine(w.platform());
    Options o = probeOptions();
    // 253 addresses at 20 per second take about 12.7 seconds, so the two-second limit below can
    // only hold if the cancellation takes effect.
    o.RequestsPerSecond = 20;  // would take over twelve seconds
    o.DisableARP = true;
    std::atomic<int> lines{0};
    StreamHandlers h;
    h.Device = [&](const Device&) -> tdl::Status {
        ++lines;
        return {};
    };
    auto ctx = tdl::Context::background();
    auto canceller = cancelAfter(ctx, std::chrono::milliseconds(200));
    auto t0 = std::chrono::steady_clock::now();
    auto out = engine.Stream(ctx, o, h);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(tdl::isCancelled(*out.error));
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_GT(lines.load(), 0);  // devices streamed before the stop
    // About four requests fit into 200 ms at this rate. The bound of 100 leaves room for a slow
    // machine and still lies well below the 253 of a full sweep.
    EXPECT_LT(lines.load(), 100);
}

TEST(Probe, RangeErrorIsReturned) {
    SubnetProbe p;
    // An IPv6 range is turned down with an error instead of being treated as an empty sweep that
    // succeeds.
    p.cidr = "fe80::/64";
    auto r = probeSubnet(tdl::Context::background(), p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "CIDR \"fe80::/64\" is not IPv4");
}
