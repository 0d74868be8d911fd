/*
 * Feeds hand-built DNS datagrams to a PacketServiceSet and checks the services, diagnostic events
 * and follow-up questions that come out, then does the same for the limiter that thins out
 * repeated diagnostics. Knowledge builds up inside one Session: each datagram passed to add()
 * joins what earlier ones left, and add() returns the services that became complete with it. The
 * set's callback appends to the session's event list, so tests read stages in the order they were
 * emitted. Tests that care about one datagram alone clear that list first. Time is passed in as a
 * value or through a clock function in most timing checks, so no test sleeps.
 */
#include "mdns/packet_services.hpp"

#include <gtest/gtest.h>

#include "dns_wire.hpp"
#include "mdns/discover.hpp"

using namespace scanner;
using namespace scanner::mdns;
using scanner::testing::Wire;

namespace {
const std::string kType = "_http._tcp.local.";

struct Session {
    PacketServiceSet set{kType, "_http._tcp", "local."};
    std::vector<ServiceDiscoveryDiagnosticEvent> events;
    // The callback keeps a pointer to this Session, so a session has to stay where it was built. A
    // copy would go on writing its events into the original's list.
    Session() {
        set.interfaceName = "lab0";
        set.interfaceIP = "198.18.1.1";
        set.interfaceIndex = 7;
        set.diagnostic = [this](const ServiceDiscoveryDiagnosticEvent& e) -> tdl::Status {
            events.push_back(e);
            return {};
        };
    }
    // Returns what this one datagram completed; set.services() gives the services kept over the
    // whole session.
    std::vector<Service> add(const std::vector<uint8_t>& p) { return set.addPacket(Bytes(p.data(), p.size())); }
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.stage);
        return out;
    }
};

// Builds a PTR and an SRV record but no address, which leaves the instance waiting for its host. A
// dotted name ending in "." takes its text length plus one on the wire, because each dot turns
// into a length byte and the root adds a zero: "prn.local." has 10 characters and takes 11 bytes.
// SRV data puts three 16-bit fields before the host, hence 6 + 10 + 1 = 17 for that host.
std::vector<uint8_t> srvOnly(const std::string& instanceLabel, const std::string& host, uint16_t port) {
    std::string instance = instanceLabel + "." + kType;
    Wire w;
    w.header(0, 2);
    w.name(kType).rr(12, static_cast<uint16_t>(instance.size() + 1)).name(instance);
    w.name(instance).rr(33, static_cast<uint16_t>(6 + host.size() + 1)).u16(0).u16(0).u16(port).name(host);
    return w.b;
}

// The data length follows from addr, so the caller must pass 4 bytes with an A type and 16 with
// AAAA.
std::vector<uint8_t> addressOnly(const std::string& host, uint16_t type, std::vector<uint8_t> addr) {
    Wire w;
    w.header(0, 1).name(host).rr(type, static_cast<uint16_t>(addr.size()));
    w.b.insert(w.b.end(), addr.begin(), addr.end());
    return w.b;
}
}  // namespace

TEST(PacketServices, OneFullAnswerHandsTheServiceOut) {
    Session s;
    auto ready = s.add(scanner::testing::fullAnswer("Lobby Cam", "cam-1.local.", {198, 18, 1, 20}, 80));
    ASSERT_EQ(ready.size(), 1u);
    const Service& svc = ready[0];
    EXPECT_EQ(svc.Name, "Lobby Cam");
    // The set was given the type without a closing dot; services and events carry it with one.
    EXPECT_EQ(svc.Type, "_http._tcp.");
    EXPECT_EQ(svc.Domain, "local.");
    EXPECT_EQ(svc.Host, "cam-1.local.");
    EXPECT_EQ(svc.IP, "198.18.1.20");
    EXPECT_EQ(svc.Port, 80);
    EXPECT_EQ(svc.TXT->at("path"), "/");
    EXPECT_EQ(svc.InterfaceName, "lab0");
    EXPECT_EQ(svc.InterfaceIndex, 7);
    EXPECT_EQ(s.stages(), (std::vector<std::string>{"a_resolved", "ptr_discovered", "srv_resolved", "txt_resolved",
                                                    "hostname_resolution"}));
    // hostname_resolution closed the stage list just compared, so back() is that event.
    const auto& hr = s.events.back();
    EXPECT_EQ(hr.outcome, "success");
    EXPECT_EQ(hr.serviceName, "Lobby Cam");
    EXPECT_EQ(hr.interfaceName, "lab0");
    EXPECT_EQ(hr.interfaceIndex, 7);
    EXPECT_EQ(hr.serviceType, "_http._tcp.");
    EXPECT_EQ(hr.domain, "local.");
    EXPECT_EQ(hr.source, "mdns");
    EXPECT_EQ(hr.backend, "packet_mdns");

    // The same answer again: events repeat, the service is not handed out twice.
    EXPECT_TRUE(s.add(scanner::testing::fullAnswer("Lobby Cam", "cam-1.local.", {198, 18, 1, 20}, 80)).empty());
    // The list now covers both datagrams: the PTR is reported each time, while the resolution of
    // the host is reported once.
    auto stages = s.stages();
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "ptr_discovered"), 2);
    EXPECT_EQ(std::count(stages.begin(), stages.end(), "hostname_resolution"), 1);
    EXPECT_EQ(s.set.services().size(), 1u);
}

TEST(PacketServices, BadRecordsLeaveWhatWasFoundAlone) {
    Session s;
    // Port 8080 and the TXT entry from this first answer are the values the broken records below
    // must not replace.
    auto first = scanner::testing::fullAnswer("Lobby Cam", "cam-1.local.", {198, 18, 1, 20}, 8080);
    ASSERT_EQ(s.add(first).size(), 1u);
    // Without this the stages of the good answer would mix with those of the broken one.
    s.events.clear();
    const std::string inst = "Lobby Cam." + kType;
    Wire w;
    w.header(0, 4);
    // A PTR without data, then a record whose owner a read past that data took for the target.
    w.name(kType).rr(12, 0);
    // This record is well formed, so it does yield the single a_resolved event expected below. Its
    // owner must still not become an instance, which is why the count stays at 1.
    w.name("Ghost." + kType).rr(dnsTypeA, 4).bytes({198, 18, 1, 21});
    w.name(inst).rr(33, 4).u16(0).u16(0);      // SRV without port and target
    // The data is 4 bytes, a length byte and three letters, yet the length byte claims 5.
    w.name(inst).rr(16, 4).u8(5).text("a=b");  // TXT string longer than the data
    EXPECT_TRUE(s.add(w.b).empty());
    EXPECT_EQ(s.stages(), std::vector<std::string>{"a_resolved"});
    EXPECT_EQ(s.set.instanceCount(), 1u);
    auto kept = s.set.services();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].Port, 8080);
    EXPECT_EQ(kept[0].TXT, (TXTMap{{"path", "/"}}));
}

TEST(PacketServices, AddressInALaterDatagramCompletesTheInstance) {
    Session s;
    EXPECT_TRUE(s.add(srvOnly("Printer", "prn.local.", 631)).empty());
    // One base time serves all the calls below, which move forward from it by fixed steps.
    auto now = std::chrono::steady_clock::now();
    auto queries = s.set.pendingQueriesAt(now);
    ASSERT_EQ(queries.size(), 2u);  // A and AAAA for the host; no TXT once the host is known
    // Asking is not a pure read: the call at the base time marks both questions as sent. 100 ms
    // later they are still held back, and by 350 ms they are due again, so the order of these
    // calls matters.
    EXPECT_TRUE(s.set.pendingQueriesAt(now + std::chrono::milliseconds(100)).empty());
    EXPECT_EQ(s.set.pendingQueriesAt(now + std::chrono::milliseconds(350)).size(), 2u);

    // The SRV record named "prn.local." in lower case; host names have to match without regard to
    // case for this address to complete the instance.
    auto ready = s.add(addressOnly("PRN.local.", dnsTypeA, {198, 18, 1, 30}));
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].IP, "198.18.1.30");
    EXPECT_EQ(s.events.back().stage, "hostname_resolution");
    // With the IPv4 address known, only the AAAA question remains.
    EXPECT_EQ(s.set.pendingQueriesAt(now + std::chrono::seconds(2)).size(), 1u);
}

// A host with just an IPv6 address counts as resolved, so it raises no failure, but a service is
// handed out only with an IPv4 address. The two outcomes are checked separately because they
// follow different conditions.
TEST(PacketServices, IPv6OnlyHostIsNeverHandedOutAndNeverFails) {
    Session s;
    s.add(srvOnly("V6 Box", "v6.local.", 80));
    std::vector<uint8_t> addr(16, 0);
    addr[0] = 0xfe;
    addr[1] = 0x80;
    addr[15] = 5;
    EXPECT_TRUE(s.add(addressOnly("v6.local.", dnsTypeAAAA, addr)).empty());
    // This refers to an element of s.events, so it must be read before the clear() below.
    const auto& success = s.events.back();
    EXPECT_EQ(success.outcome, "success");
    EXPECT_EQ(success.ipv6, "fe80::5");
    EXPECT_EQ(success.ip, "");
    s.events.clear();
    s.set.emitPendingResolutionFailures();
    EXPECT_TRUE(s.events.empty());
    EXPECT_TRUE(s.set.services().empty());
}

TEST(PacketServices, UnresolvedHostFailsOnceAtSessionEnd) {
    Session s;
    s.add(srvOnly("Silent", "silent.local.", 80));
    s.events.clear();
    s.set.emitPendingResolutionFailures();
    // The second call must add nothing: a host already reported as failed is not reported again,
    // hence exactly one event.
    s.set.emitPendingResolutionFailures();
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].outcome, "failure");
    EXPECT_EQ(s.events[0].reason, "no_ip_record_resolved_before_timeout");
    EXPECT_EQ(s.events[0].hostname, "silent.local.");
}

// The PTR belongs to another service type and leaves no event. The TXT record is reported although
// its owner merely ends in the text of the browsed name.
TEST(PacketServices, RecordSelection) {
    Session s;
    Wire w;
    std::string other = "x._ipp._tcp.local.";
    std::string loose = "weird_http._tcp.local.";  // ends with the browsed name, no label boundary
    w.header(0, 2);
    w.name("_ipp._tcp.local.").rr(12, static_cast<uint16_t>(other.size() + 1)).name(other);
    w.name(loose).rr(16, 4).u8(3).text("k=v");
    s.add(w.b);
    EXPECT_EQ(s.stages(), std::vector<std::string>{"txt_resolved"});
    // An instance without host asks SRV and, until TXT is seen, TXT.
    Session t;
    const std::string only = "Only." + kType;
    t.add(Wire().header(0, 1).name(kType).rr(12, static_cast<uint16_t>(only.size() + 1)).name(only).b);
    EXPECT_EQ(t.set.pendingQueriesAt(std::chrono::steady_clock::now()).size(), 2u);
}

TEST(PacketServices, FollowUpsUseTheWireLabelsOfDottedInstanceNames) {
    Session s;
    // PTR target "Printer v1.5" is one label holding a dot.
    Wire w;
    // The target is a length byte, 12 letters and a two-byte compression pointer, 15 bytes in all.
    // The pointer leads to offset 12, right behind the fixed DNS header, where the browsed type
    // name was just written.
    w.header(0, 1).name(kType).rr(12, static_cast<uint16_t>(1 + 12 + 2)).u8(12).text("Printer v1.5").pointer(12);
    s.add(w.b);
    auto queries = s.set.pendingQueriesAt(std::chrono::steady_clock::now());
    ASSERT_EQ(queries.size(), 2u);  // SRV and TXT
    Wire want;
    // The expected question keeps "Printer v1.5" behind one length byte of 12. Rebuilding it from
    // the dotted text would give two labels, "Printer v1" and "5", and ask for a name nobody owns.
    want.bytes({0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0})
        .u8(12)
        .text("Printer v1.5")
        .name(kType)
        .u16(dnsTypeSRV)
        .u16(0x8001);
    // The comparison is byte for byte, but the order of the two questions is left open.
    EXPECT_TRUE(std::find(queries.begin(), queries.end(), want.b) != queries.end());
}

TEST(PacketServices, InstancesSharingAHostAskForItsAddressOnce) {
    Session s;
    s.add(srvOnly("One", "box.local.", 80));
    s.add(srvOnly("Two", "box.local.", 8080));
    // Asking per instance would give four questions here, so the set must merge them by host.
    EXPECT_EQ(s.set.pendingQueriesAt(std::chrono::steady_clock::now()).size(), 2u);  // A and AAAA
}

// Surrounding spaces and dots are stripped before the parts are joined, and an empty domain adds
// no label. The display name drops type and domain regardless of case. A name that is nothing but
// the type gives an empty string, and one of a different type is kept except for its last dot.
TEST(PacketServices, NamesAndDisplayNames) {
    EXPECT_EQ(serviceQueryName("_http._tcp.", "..local.."), "_http._tcp.local.");
    EXPECT_EQ(serviceQueryName(" _http._tcp ", ""), "_http._tcp.");
    EXPECT_EQ(instanceDisplayName("My Printer._HTTP._tcp.Local.", "_http._tcp", "local."), "My Printer");
    EXPECT_EQ(instanceDisplayName("_http._tcp.local.", "_http._tcp", "local."), "");
    EXPECT_EQ(instanceDisplayName("x._ipp._tcp.local.", "_http._tcp", "local."), "x._ipp._tcp.local");
    EXPECT_EQ(instanceDisplayName("", "_http._tcp", "local."), "");
}

TEST(PacketServices, HostileDatagramsAreHarmless) {
    Session s;
    // Compression loop, truncated rdata and a flood of distinct instances.
    Wire loop;
    // The name sits at offset 12 and points to offset 12, so a reader that follows pointers
    // without a limit would never finish.
    loop.header(0, 1).pointer(12);
    EXPECT_TRUE(s.add(loop.b).empty());
    Wire cut;
    // The record announces 100 bytes of data and the datagram ends after one.
    cut.header(0, 1).name("a.local.").rr(16, 100).u8(3);
    EXPECT_TRUE(s.add(cut.b).empty());
    // Each batch adds 399 new labels, i1 to i399, then i401 to i799 and so on, 11,970 in total.
    // The cap has to lie below that for the last check to hold.
    for (int batch = 0; batch < 30; ++batch) {
        Wire many;
        many.header(0, 400);
        size_t typeAt = many.size();
        // This first record has no data; it spells out the type name once so that the others can
        // point to it.
        many.name(kType).rr(12, 0);
        for (int i = 1; i < 400; ++i) {
            std::string label = "i" + std::to_string(batch * 400 + i);
            // Data length is the label plus 3: one length byte and a two-byte pointer. "i401" thus
            // gives 7.
            many.pointer(static_cast<uint16_t>(typeAt)).rr(12, static_cast<uint16_t>(label.size() + 3));
            many.u8(static_cast<uint8_t>(label.size())).text(label).pointer(static_cast<uint16_t>(typeAt));
        }
        s.add(many.b);
    }
    // Past the cap new names are ignored; what was tracked stays.
    EXPECT_EQ(s.set.instanceCount(), kMaxSessionInstances);
}

// A flooding peer makes the same diagnostic thousands of times a second; past a few of a
// kind per interval they become one summary each, and other kinds are not held back.
TEST(DiagnosticLimiter, RepeatsOfAKindBecomeOneSummaryPerInterval) {
    using Clock = DiagnosticLimiter::Clock;
    // The limiter reads this variable through the lambda below, so advancing it moves the
    // limiter's time.
    Clock::time_point now{};
    std::vector<ServiceDiscoveryDiagnosticEvent> out;
    DiagnosticLimiter limit(
        [&](const ServiceDiscoveryDiagnosticEvent& e) -> tdl::Status {
            out.push_back(e);
            return {};
        },
        [&] { return now; });
    auto event = [](const char* stage, const char* reason, const char* ip) {
        ServiceDiscoveryDiagnosticEvent e;
        e.stage = stage;
        e.reason = reason;
        e.ip = ip;
        e.interfaceName = "lab0";
        e.source = "mdns";
        return e;
    };
    auto count = [&](const char* stage) {
        return std::count_if(out.begin(), out.end(), [&](const auto& e) { return e.stage == stage; });
    };

    for (int i = 0; i < 1000; ++i) {
        // A diagnostic that is held back still returns success; the caller cannot tell it from one
        // passed on.
        ASSERT_TRUE(limit(event("record_dropped", "device_service_limit", "198.18.1.30")));
        now += std::chrono::microseconds(500);  // 1000 in half a second
    }
    // Stage, reason and address together make up a kind, so this event and the next each start a
    // fresh burst and pass. That gives the burst of the first kind plus 2.
    ASSERT_TRUE(limit(event("record_dropped", "device_service_limit", "198.18.1.31")));  // another address
    ASSERT_TRUE(limit(event("record_dropped", "other_reason", "198.18.1.30")));          // another reason
    EXPECT_EQ(count("record_dropped"), kDiagnosticBurst + 2);
    EXPECT_EQ(count("backend_note"), 0) << "the summary waits for the interval's end";

    // Time passing alone sends nothing: the summary goes out with the next event, whatever its
    // kind. The two single events above had no repeats held back, so there is one summary and not
    // three.
    now += kDiagnosticInterval;
    ASSERT_TRUE(limit(event("packet_received", "", "")));
    ASSERT_EQ(count("backend_note"), 1);
    // Points into out, so it is valid until out is cleared or grows.
    const auto& summary =
        *std::find_if(out.begin(), out.end(), [](const auto& e) { return e.stage == "backend_note"; });
    EXPECT_EQ(summary.reason, "repeated_diagnostics");
    // The summary's own stage is backend_note, so the stage it stands for moves into outcome.
    EXPECT_EQ(summary.outcome, "record_dropped");
    EXPECT_EQ(summary.ip, "198.18.1.30");
    EXPECT_EQ(summary.interfaceName, "lab0");
    EXPECT_EQ(summary.source, "mdns");
    EXPECT_EQ(summary.detail,
              std::to_string(1000 - kDiagnosticBurst) +
                  " more like this (record_dropped/device_service_limit) from 198.18.1.30 within 1000 ms");

    // A new interval passes the kind again; flush() sends what is held at the end.
    out.clear();
    // One packet_received already went out in this interval, so the loop brings the total to the
    // anonymous burst plus 4. The burst passes and the 4 left over appear in the summary after
    // flush().
    for (int i = 0; i < kAnonymousDiagnosticBurst + 3; ++i) ASSERT_TRUE(limit(event("packet_received", "", "")));
    EXPECT_EQ(count("packet_received"), kAnonymousDiagnosticBurst - 1);  // one went out above
    limit.flush();
    ASSERT_EQ(count("backend_note"), 1);
    EXPECT_EQ(out.back().detail, "4 more like this (packet_received) within 1000 ms");
    limit.flush();
    EXPECT_EQ(count("backend_note"), 1) << "nothing is summarised twice";

    // Without an address the instance tells kinds apart: many instances all pass, one
    // instance told over and over does not.
    out.clear();
    // Starts a new interval, so counts from the checks above don't eat into this one.
    now += kDiagnosticInterval;
    for (int i = 0; i < 100; ++i) {
        auto e = event("srv_resolved", "", "");
        e.serviceName = "Instance " + std::to_string(i);
        ASSERT_TRUE(limit(e));
    }
    auto same = event("srv_resolved", "", "");
    same.serviceName = "Chatty";
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(limit(same));
    limit.flush();
    // Each of the 100 names is a kind of its own and passes, and Chatty adds one burst. This also
    // needs the overall limit per interval to be at least that sum.
    EXPECT_EQ(count("srv_resolved"), 100 + kDiagnosticBurst);
    ASSERT_EQ(count("backend_note"), 1);
    EXPECT_EQ(out.back().serviceName, "Chatty");
    EXPECT_EQ(out.back().detail,
              std::to_string(100 - kDiagnosticBurst) + " more like this (srv_resolved) for Chatty within 1000 ms");
}

TEST(DiagnosticLimiter, APeerVaryingItsAddressStaysBoundedAndCounted) {
    std::vector<ServiceDiscoveryDiagnosticEvent> out;
    // No clock is given here, so the counts below rely on the whole loop finishing within one real
    // interval.
    DiagnosticLimiter limit([&](const ServiceDiscoveryDiagnosticEvent& e) -> tdl::Status {
        out.push_back(e);
        return {};
    });
    // Each address its own kind, each sent past the burst, all within one interval.
    size_t sent = 0;
    for (size_t a = 0; a < 1000; ++a) {
        ServiceDiscoveryDiagnosticEvent e;
        e.stage = "record_dropped";
        // Splitting by 250 keeps the addresses distinct and both octets in range: 999 becomes
        // 198.18.3.249.
        e.ip = "198.18." + std::to_string(a / 250) + "." + std::to_string(a % 250);
        // sent rises with each call, passed or held, and is what the final sum is checked against.
        for (int i = 0; i < kDiagnosticBurst + 1; ++i, ++sent) ASSERT_TRUE(limit(e));
    }
    limit.flush();
    size_t passed = 0, summaries = 0, mixed = 0, counted = 0;
    for (const auto& e : out) {
        if (e.stage != "backend_note") {
            ++passed;
            continue;
        }
        ++summaries;
        // stoul stops at the first character that is not a digit, so it reads the count that opens
        // the summary text.
        counted += std::stoul(e.detail);
        // The shared summary covers many addresses and therefore names none.
        if (e.ip.empty()) {
            ++mixed;
            EXPECT_NE(e.detail.find("(diagnostics of other kinds)"), std::string::npos) << e.detail;
        }
    }
    EXPECT_EQ(passed, static_cast<size_t>(kDiagnosticsPerInterval));
    // Each early address uses up one burst of the overall limit and has one event held, giving it
    // its own summary. Once the limit is spent, the remaining addresses share a single one, the +
    // 1 here.
    EXPECT_EQ(summaries, static_cast<size_t>(kDiagnosticsPerInterval / kDiagnosticBurst) + 1);
    EXPECT_EQ(mixed, 1u);
    EXPECT_EQ(passed + counted, sent) << "every one held back is counted";
}
