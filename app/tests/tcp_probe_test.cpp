// The TCP probe against listeners on loopback (127.0.0.1 listens; other 127/8 addresses
// refuse), with an identity page on the open port.
#include "probe/tcp_probe.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <thread>

#include "config/ipv4.hpp"
#include "probe/neighbour_feed.hpp"
#include "session/emitters.hpp"
#include "test_support.hpp"
#include "thread_count.hpp"

using namespace locator;
using namespace std::chrono_literals;
using locator::testing::RecordingSession;
using scanner::testing::threadCount;

namespace {

// An identity page on 127.0.0.1.
struct DevicePage {
    httplib::Server server;
    int port = 0;
    std::jthread thread;
    DevicePage() {
        server.Get("/ajax-status.json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"MAC":"02:7b:3d:00:00:31","prodname":"4711 Probe Unit"})", "application/json");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::jthread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~DevicePage() { server.stop(); }
};

// A device on ip:port that reads each request and answers it one byte a second, until
// the client goes or the test ends.
class DribblingDevice {
public:
    DribblingDevice(const std::string& ip, int port)
        : acceptor_(io_, {asio::ip::make_address_v4(ip), static_cast<uint16_t>(port)}) {
        acceptor_.non_blocking(true);
        thread_ = std::jthread([this](std::stop_token st) { serve(st); });
    }
    int connections() const { return connections_; }

private:
    void serve(std::stop_token st) {
        std::vector<std::jthread> clients;
        while (!st.stop_requested()) {
            asio::error_code ec;
            asio::ip::tcp::socket s(io_);
            acceptor_.accept(s, ec);
            if (ec) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            ++connections_;
            clients.emplace_back([sock = std::move(s)](std::stop_token cst) mutable {
                char request[4096];
                asio::error_code rec;
                (void)sock.read_some(asio::buffer(request), rec);
                const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{}";
                for (char c : answer) {
                    if (rec || cst.stop_requested()) return;
                    (void)sock.write_some(asio::buffer(&c, 1), rec);
                    for (int i = 0; i < 100 && !cst.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
                }
            });
        }
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::atomic<int> connections_{0};
    std::jthread thread_;
};

// A port nothing listens on: bound, then released.
int closedPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor bound(io, {asio::ip::address_v4::loopback(), 0});
    return bound.local_endpoint().port();
}

EffectiveScanProfile profileWith(std::vector<int> ports, int concurrency, int rps) {
    EffectiveScanProfile p;
    p.ports = std::move(ports);
    p.timeoutMs = 300;
    p.concurrency = concurrency;
    p.requestsPerSecond = rps;
    p.hostLimit = 65536;
    return p;
}

struct Probe {
    RecordingSession session;
    std::shared_ptr<EvidenceStore> store = newEvidenceStore();
    std::int64_t id = session.scan;
    tdl::Context ctx = session.ctx;
};

TEST(TCPProbe, PlannedDuration) {
    EXPECT_EQ(estimateRangeProbeDurationMS(254, 2, profileWith({80, 443}, 32, 20)), 26000);  // 750 ms below
    auto p = profileWith({80, 443}, 32, 20);
    p.timeoutMs = 750;
    EXPECT_EQ(estimateRangeProbeDurationMS(254, 2, p), 26000);
    EXPECT_EQ(estimateRangeProbeDurationMS(0, 2, p), 0);
    EXPECT_EQ(estimateRangeProbeDurationMS(10, 1, profileWith({}, 0, 0)), 10000);  // one worker, no pacing
}

TEST(TCPProbe, OpenPortsBecomeEvidenceAndPagesIdentity) {
    DevicePage page;
    int closed = closedPort();
    Probe p;
    BufferedEmitter emitter(kEmitDelay, [] {});
    std::atomic<int> done{0};
    auto r = probeTargets(p.session, p.ctx, p.id, {"127.0.0.1", "127.0.0.2"}, p.store, emitter,
                          profileWith({closed, page.port}, 4, 0), [&] { ++done; });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(done, 2);
    auto records = p.store->snapshot();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].source, "tcp_probe");
    EXPECT_EQ(records[0].ip, "127.0.0.1");
    EXPECT_EQ(records[0].openPorts, std::vector<int>{page.port});
    EXPECT_EQ(records[0].status, "partial");
    EXPECT_EQ(records[1].source, "http_identity");
    EXPECT_EQ(records[1].mac, "02:7B:3D:00:00:31");
    EXPECT_EQ(records[1].product, "4711");
    EXPECT_EQ(records[1].productDescription, "Probe Unit");
    EXPECT_EQ(records[1].status, "complete");
}

// A device that answers its pages a byte a second beside one that answers at once: the
// slow one has its identity budget and no more (without it, each of its dozen page
// requests waits out its own timeout, about 50 s), and holds up neither the other device
// nor the end of the probe.
TEST(TCPProbe, ASlowDeviceKeepsToItsIdentityBudget) {
    DevicePage page;
    DribblingDevice slow("127.0.0.2", page.port);
    Probe p;
    BufferedEmitter emitter(kEmitDelay, [] {});
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration normalDone{};
    auto r = probeTargets(p.session, p.ctx, p.id, {"127.0.0.2", "127.0.0.1"}, p.store, emitter,
                          profileWith({page.port}, 4, 0), [&] {
                              if (normalDone != normalDone.zero()) return;
                              for (const auto& rec : p.store->snapshot()) {
                                  if (rec.source == "http_identity" && rec.ip == "127.0.0.1") {
                                      normalDone = std::chrono::steady_clock::now() - start;
                                  }
                              }
                          });
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().message();
    const auto budget = std::chrono::milliseconds(identityFetchBudgetMS(300));
    EXPECT_LT(took, budget + 10s);
    ASSERT_NE(normalDone, normalDone.zero()) << "the normal device was never identified";
    EXPECT_LT(normalDone, budget);  // the normal device did not wait for the slow one
    std::vector<std::string> identified;
    for (const auto& rec : p.store->snapshot()) {
        if (rec.source == "http_identity") identified.push_back(rec.ip + " " + rec.product);
    }
    EXPECT_EQ(identified, std::vector<std::string>{"127.0.0.1 4711"});
    std::vector<std::string> spent;
    for (const auto& e : p.session.payloads()) {
        if (e.value("type", "") != "serviceDiscoveryDiagnostic" || !e.contains("diagnostic")) continue;
        const auto& d = e["diagnostic"];
        if (d.value("outcome", "") == "identity_budget_spent") spent.push_back(d.value("ip", ""));
    }
    EXPECT_EQ(spent, std::vector<std::string>{"127.0.0.2"});
    EXPECT_LE(slow.connections(), 3);
}

TEST(TCPProbe, ManyProbesInFlightOnFewThreads) {
    Probe p;
    BufferedEmitter emitter(kEmitDelay, [] {});
    std::vector<std::string> targets;
    for (int i = 0; i < 1500; ++i)
        targets.push_back("127.0." + std::to_string(i / 250 + 1) + "." + std::to_string(i % 250 + 2));
    std::atomic<int> most{0};
    const int before = threadCount();
    auto r = probeTargets(p.session, p.ctx, p.id, targets, p.store, emitter, profileWith({closedPort()}, 2000, 0),
                          [&] { most = std::max(most.load(), threadCount()); });
    ASSERT_TRUE(r);
    EXPECT_LE(most - before, static_cast<int>(kIdentityFetchThreads) + 2);
}

TEST(TCPProbe, PacingAndStop) {
    Probe p;
    BufferedEmitter emitter(kEmitDelay, [] {});
    std::vector<std::string> targets = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        probeTargets(p.session, p.ctx, p.id, targets, p.store, emitter, profileWith({closedPort()}, 8, 10), nullptr));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 390ms);  // five starts at 10 per second

    targets.assign(50, "127.0.0.2");
    std::jthread stopper([&] {
        std::this_thread::sleep_for(150ms);
        p.session.stop();
    });
    start = std::chrono::steady_clock::now();
    auto r =
        probeTargets(p.session, p.ctx, p.id, targets, p.store, emitter, profileWith({closedPort()}, 8, 5), nullptr);
    EXPECT_TRUE(r);  // a stop is not a failure of the probe
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(TCPProbe, OfficeSafeModeLeavingPortsOutIsAHealthFact) {
    struct Case {
        bool officeSafe;
        int ports;
        std::vector<tdl::Json> facts;
    } cases[] = {
        {true, 4, {}},
        {false, 6, {}},
        {true, 6, {{{"fact", "office_safe_ports"}, {"requestedPorts", 6}, {"probedPorts", 4}}}},
    };
    for (const auto& c : cases) {
        Probe p;
        ScanSettings in = defaultScanSettings();
        in.officeSafeMode = c.officeSafe;
        in.ports.clear();
        for (int i = 0; i < c.ports; ++i) in.ports.push_back(20 + i);
        in.timeoutMs = 100;
        in.requestsPerSecond = 1000;
        // 127.0.0.2 refuses every port at once.
        auto r = runTCPProbeProvider(p.session, p.ctx, p.id, {{"lo", "127.0.0.1", "127.0.0.0/8"}}, "127.0.0.2",
                                     normalizeScanSettings(in), p.store);
        ASSERT_TRUE(r) << r.error().message();
        std::vector<tdl::Json> facts;
        for (const auto& e : p.session.payloads()) {
            if (e["type"] == "scanHealth") facts.push_back(e["summary"]);
        }
        EXPECT_EQ(facts, c.facts) << c.officeSafe << " " << c.ports;
    }
}

TEST(TCPProbe, RangeProbeReportsProgressToItsEnd) {
    DevicePage page;
    Probe p;
    ScanSettings in = defaultScanSettings();
    in.ports = {page.port};
    in.rangeProbePasses = 2;
    ScanSettings settings = normalizeScanSettings(in);
    auto r = runTCPProbeProvider(p.session, p.ctx, p.id, {{"lo", "127.0.0.1", "127.0.0.0/8"}}, "127.0.0.1-127.0.0.3",
                                 settings, p.store);
    ASSERT_TRUE(r) << r.error().message();
    std::vector<tdl::Json> progress;
    for (const auto& e : p.session.payloads()) {
        if (e["type"] == "progress") progress.push_back(e["progress"]);
    }
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front()["completed"], 0);
    EXPECT_EQ(progress.front()["total"], 6);
    EXPECT_EQ(progress.front()["rangeProbe"], true);
    EXPECT_GT(progress.front()["plannedDurationMs"].get<long long>(), 0);
    EXPECT_EQ(progress.back()["completed"], 6);
    EXPECT_EQ(progress.back()["tcpProbeComplete"], true);
    EXPECT_EQ(progress.back()["passes"], 2);
    // The device page was read on both passes: one record each, merged in the store.
    auto records = p.store->snapshot();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                            [](const EvidenceRecord& r) { return r.source == "http_identity"; }));
}

// The local scan over 127.0.0.0/24 (every address but 127.0.0.1 refuses at once): one
// worker, so the order addresses are taken in is the order they are probed in.
struct LocalScan {
    Probe p;
    NeighbourFeed feed;
    ScanSettings settings;
    LocalScan() {
        ScanSettings in = defaultScanSettings();
        in.ports = {closedPort()};
        in.concurrency = 1;
        in.requestsPerSecond = 2000;
        in.mdnsDiscoveryWaitSeconds = 1;
        settings = normalizeScanSettings(in);
    }
    tdl::Status run() {
        return runTCPProbeProvider(p.session, p.ctx, p.id, {{"lo", "127.0.0.1", "127.0.0.0/8"}}, "", settings, p.store,
                                   &feed);
    }
    std::vector<std::string> probed() const {
        std::vector<std::string> out;
        for (const auto& [iface, ip] : feed.probed()) out.push_back(ip);
        return out;
    }
};

// Neighbours are probed as they are reported, the maker's first and then by address, long
// before the service-discovery wait is over; an announced one is left to service
// discovery; the walk afterwards leaves out what the neighbour discovery asked, and
// nothing is probed twice.
TEST(TCPProbe, LocalScanProbesNeighboursFirstTheMakersBeforeOthers) {
    LocalScan scan;
    EvidenceRecord announced;
    announced.source = "passive_service";
    announced.interfaceName = "lo";
    announced.ip = "127.0.0.70";
    (void)scan.p.store->add({announced});
    for (auto [ip, mac] : {std::pair{"127.0.0.50", "3C:11:22:00:00:50"},
                           {"127.0.0.60", "02:7B:3D:00:00:60"},
                           {"127.0.0.70", "02:7B:3D:00:00:70"},
                           {"127.0.0.9", "3C:11:22:00:00:09"},
                           {"127.0.0.40", "02:7b:3d:00:00:40"},
                           {"10.9.9.9", "02:7B:3D:00:00:99"}}) {  // heard on another interface
        scan.feed.found({ip == std::string("10.9.9.9") ? "eth9" : "lo", ip, mac});
    }
    std::atomic<std::chrono::steady_clock::duration> firstFour{};
    const auto start = std::chrono::steady_clock::now();
    std::jthread discovery([&] {
        while (scan.probed().size() < 4) std::this_thread::sleep_for(1ms);
        firstFour = std::chrono::steady_clock::now() - start;
        scan.feed.found({"lo", "127.0.0.30", "3C:11:22:00:00:30"});  // answers late
        scan.feed.found({"lo", "127.0.0.50", "3C:11:22:00:00:50"});  // reported again
        scan.feed.asked("lo", ipToNumber("127.0.0.1"), ipToNumber("127.0.0.200"));
        scan.feed.discoveryDone();
    });
    auto r = scan.run();
    ASSERT_TRUE(r) << r.error().message();
    auto probed = scan.probed();
    ASSERT_GE(probed.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(probed.begin(), probed.begin() + 4),
              (std::vector<std::string>{"127.0.0.40", "127.0.0.60", "127.0.0.9", "127.0.0.50"}));
    EXPECT_LT(firstFour.load(), 500ms);  // not held back by the one-second wait
    EXPECT_EQ(probed[4], "127.0.0.30");
    // Then the walk: 127.0.0.201 to .254 only, no announced address, none twice.
    EXPECT_EQ(probed.size(), 5u + 54u);
    EXPECT_EQ(probed[5], "127.0.0.201");
    EXPECT_EQ(probed.back(), "127.0.0.254");
    EXPECT_EQ(std::set<std::string>(probed.begin(), probed.end()).size(), probed.size());
    EXPECT_EQ(std::count(probed.begin(), probed.end(), "127.0.0.70"), 0);

    std::vector<tdl::Json> progress;
    for (const auto& e : scan.p.session.payloads()) {
        if (e["type"] == "progress") progress.push_back(e["progress"]);
    }
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(),
              (tdl::Json{{"completed", 59}, {"total", 59}, {"tcpProbeComplete", true}, {"phase", "identity"}}));
}

// Without a neighbour discovery the walk covers the whole range after the wait; a stop
// during the wait is the cancellation, as before.
TEST(TCPProbe, LocalScanWithoutNeighbourDiscoveryWalksAfterTheWait) {
    LocalScan scan;
    scan.feed.discoveryDone();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(scan.run());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(scan.probed().size(), 254u);
    EXPECT_EQ(scan.probed().front(), "127.0.0.1");

    LocalScan stopped;  // the discovery never ends: only the stop does
    std::jthread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stopped.p.session.stop();
    });
    auto r = stopped.run();
    ASSERT_FALSE(r);
    EXPECT_TRUE(tdl::isCancelled(r.error()));
}

}  // namespace
