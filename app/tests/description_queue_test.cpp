// The description enrichment queue on a controllable clock, against a device page on
// loopback.
#include "probe/description_queue.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "test_support.hpp"

using namespace locator;
using namespace std::chrono_literals;
using locator::testing::RecordingSession;

namespace {

// A maker device's page: the description only on "/status.html"; every path is logged.
struct DevicePage {
    httplib::Server server;
    int port = 0;
    // Guards paths, which the handler appends to on the server's own threads.
    std::mutex mu;
    std::vector<std::string> paths;
    std::jthread thread;
    DevicePage() {
        server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mu);
                paths.push_back(req.path);
            }
            if (req.path == "/status.html") {
                // The expected description is "Hall Panel", so the number in front of the product
                // name has to be stripped on the way to the store.
                res.set_content(R"({"MAC":"02:7b:3d:00:00:41","prodname":"4711 Hall Panel"})", "application/json");
            } else {
                // Carries the right MAC but no prodname, so an attempt on such a path reaches the
                // device and still ends as ProdnameNotFound.
                res.set_content("<html><title>Tesk</title>MAC 02:7b:3d:00:00:41</html>", "text/html");
            }
        });
        // Binding before the thread starts makes the port known at once; the wait below then keeps
        // the constructor from returning until requests can be answered.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::jthread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(1ms);
    }
    // Stopping the server ends listen_after_bind. The jthread is the last member and so is
    // destroyed first, joining while the server, the mutex and the path log still exist.
    ~DevicePage() { server.stop(); }
};

EvidenceRecord arpRecord(const std::string& ip, const std::string& mac) {
    EvidenceRecord r;
    r.source = "arp_cache";
    r.ip = ip;
    r.mac = mac;
    r.interfaceName = "lo";
    r.timestamp = "2026-12-15T10:00:00Z";
    return r;
}

// Members are built in this order and destroyed in reverse, so the queue goes away before the
// session, store and clock it works with. The queue reads time through a lambda that captures
// this: a test moves time by changing clock, and the fixture must stay where it was built.
struct QueueFixture {
    RecordingSession session;
    std::shared_ptr<EvidenceStore> store = newEvidenceStore();
    std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
    std::int64_t id = session.scan;
    std::unique_ptr<DescriptionEnrichmentQueue> queue;
    explicit QueueFixture(std::vector<int> ports, int concurrency = 4) {
        ScanSettings in = defaultScanSettings();
        in.ports = std::move(ports);
        in.concurrency = concurrency;
        queue = std::make_unique<DescriptionEnrichmentQueue>(session, id, normalizeScanSettings(in), store,
                                                             [this] { return clock; });
        // Matches the "lo" name and 127.x addresses that arpRecord gives its records; a device off
        // the selected interfaces is not queried.
        queue->setInterfaces({{"lo", "127.0.0.1", "127.0.0.0/8"}});
    }
    std::vector<tdl::Json> ofType(const std::string& type) {
        std::vector<tdl::Json> out;
        for (const auto& e : session.payloads()) {
            if (e["type"] == type) out.push_back(e);
        }
        return out;
    }
};

TEST(DescriptionQueue, EndpointsPathsAndDelays) {
    Device d;
    d.openPorts = {80};
    d.services = {ServiceRecord{"a", "_http._tcp", "local", "", "", 8080, {}, "", ""},
                  ServiceRecord{"b", "_HTTPS._tcp", "local", "", "", 5353, {}, "", ""}};
    // The announced web port 8080 comes first. Port 80 is both open and configured but appears
    // once, and 70000 is no valid port. The _HTTPS service on 5353 yields no endpoint.
    EXPECT_EQ(descriptionEndpoints({443, 80, 70000}, d),
              (std::vector<DescriptionEndpoint>{{8080, "http"}, {80, "http"}, {443, "https"}}));
    EXPECT_EQ(
        descriptionIdentityPaths(defaultTeskIdentityRules()),
        (std::vector<std::string>{"/", "/ajax-status.json", "/index.html", "/status.html", "/status", "/api/status"}));
    std::vector<long long> delays;
    for (int a = 1; a <= 7; ++a) delays.push_back(descriptionRetryDelay(a).count());
    // The delay doubles with each attempt and stops at 64, so attempts 6 and 7 wait equally long.
    EXPECT_EQ(delays, (std::vector<long long>{2, 4, 8, 16, 32, 64, 64}));
}

// Plays the queue's rounds by hand, without run(): take what is due, attempt it, apply the result,
// sync, report progress. The description sits on the fourth identity path, so three rounds must
// fail first.
TEST(DescriptionQueue, AttemptsRotatePathsBackOffAndFindTheDescription) {
    DevicePage page;
    QueueFixture f({page.port});
    // An announced web service makes the endpoint plain HTTP (other ports try HTTPS first).
    EvidenceRecord announced = arpRecord("127.0.0.1", "02:7b:3d:00:00:41");
    announced.source = "passive_service";
    announced.serviceRecords = {
        ServiceRecord{"Hall", "_http._tcp", "local", "hall.local", "127.0.0.1", page.port, {}, "", ""}};
    (void)f.store->add({announced});
    f.queue->syncTargets();
    f.queue->markInitialDiscoveryComplete();
    f.queue->syncTargets();
    // Sends the "0 of 1" event that is checked as progress[0] at the end.
    f.queue->emitInitialProgress();
    auto ctx = tdl::Context::background();
    for (int round = 1; round <= 4; ++round) {
        auto due = f.queue->dueStates(f.clock);
        ASSERT_EQ(due, std::vector<std::string>{"127.0.0.1"}) << round;
        auto result = f.queue->attempt(ctx, f.queue->states().at("127.0.0.1"));
        ASSERT_TRUE(f.queue->applyResults({result}));
        f.queue->syncTargets();
        f.queue->emitInitialProgress();
        if (round < 4) {
            EXPECT_EQ(result.outcome, AttemptOutcome::ProdnameNotFound);
            // One millisecond before the delay is over nothing may be due. The clock then moves by
            // exactly the delay, and the next round's check shows that the state is due at that
            // very moment.
            EXPECT_TRUE(f.queue->dueStates(f.clock + descriptionRetryDelay(round) - 1ms).empty());
            f.clock += descriptionRetryDelay(round);
        } else {
            EXPECT_EQ(result.outcome, AttemptOutcome::Success);
        }
    }
    // Each attempt asks for one path and the next attempt goes on with the following one, so four
    // rounds leave exactly four requests.
    EXPECT_EQ(page.paths, (std::vector<std::string>{"/", "/ajax-status.json", "/index.html", "/status.html"}));
    EXPECT_TRUE(f.queue->states().at("127.0.0.1").resolved);
    auto records = f.store->snapshot();
    ASSERT_EQ(records.back().source, "http_identity");
    EXPECT_EQ(records.back().productDescription, "Hall Panel");
    EXPECT_EQ(records.back().openPorts, std::vector<int>{page.port});
    EXPECT_EQ(records.back().status, "complete");
    auto diagnostics = f.ofType("serviceDiscoveryDiagnostic");
    // Failed attempts leave a diagnostic too, one for each round, with the attempt number counted
    // from 1.
    ASSERT_EQ(diagnostics.size(), 4u);
    EXPECT_EQ(diagnostics.back()["diagnostic"]["detail"], "attempt=4");
    EXPECT_EQ(diagnostics.back()["diagnostic"]["stage"], "description_enrichment");
    EXPECT_EQ(diagnostics.back()["diagnostic"]["port"], page.port);
    auto progress = f.ofType("progress");
    ASSERT_EQ(progress.size(), 2u);  // 0 of 1, then 1 of 1; unchanged counts are not sent again
    EXPECT_FALSE(progress[0]["progress"].contains("descriptionCompleted"));  // zero is left out
    EXPECT_EQ(progress[0]["progress"]["descriptionTotal"], 1);
    EXPECT_EQ(progress[1]["progress"]["descriptionCompleted"], 1);
    EXPECT_EQ(progress[1]["progress"]["descriptionEnrichmentComplete"], true);
}

TEST(DescriptionQueue, ResolvesRevivesAndCountsOnlyInitialDevices) {
    QueueFixture f({1}, 40);
    // The last MAC pair runs from 10 to 29, so it is two digits long for each device and the
    // addresses stay distinct.
    for (int i = 0; i < 20; ++i)
        (void)f.store->add({arpRecord("127.0.1." + std::to_string(i + 1), "02:7b:3d:00:01:" + std::to_string(10 + i))});
    (void)f.store->add({arpRecord("127.0.2.1", "3c:00:00:00:00:01")});  // not the maker's
    f.queue->markInitialDiscoveryComplete();
    f.queue->syncTargets();
    // 21 addresses are in the store, but the one with the foreign MAC prefix gets no state.
    EXPECT_EQ(f.queue->states().size(), 20u);
    EXPECT_EQ(f.queue->dueStates(f.clock).size(), 16u);  // concurrency 40, batches of 16
    EXPECT_EQ(f.queue->dueStates(f.clock).front(), "127.0.1.1");

    // A description from another source resolves the state without an attempt.
    EvidenceRecord described = arpRecord("127.0.1.1", "02:7b:3d:00:01:10");
    described.source = "http_identity";
    described.productDescription = "Hall Panel";
    (void)f.store->add({described});
    // A device found later is a target but never counted.
    (void)f.store->add({arpRecord("127.0.3.1", "02:7b:3d:00:03:01")});
    f.queue->syncTargets();
    EXPECT_TRUE(f.queue->states().at("127.0.1.1").resolved);
    // The state was created by a sync after the initial set had been taken, so the total below
    // stays at 20 and not 21.
    EXPECT_FALSE(f.queue->states().at("127.0.3.1").initial);
    f.queue->emitInitialProgress();
    auto progress = f.ofType("progress");
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0]["progress"]["descriptionCompleted"], 1);
    EXPECT_EQ(progress[0]["progress"]["descriptionTotal"], 20);

    // Off the selected interfaces: resolved; back on them: revived with its attempts kept.
    f.queue->setInterfaces({{"eth0", "", ""}});
    f.queue->syncTargets();
    // The records were seen on "lo", which is no longer selected, so each state counts as resolved
    // and none is due.
    EXPECT_TRUE(f.queue->dueStates(f.clock).empty());
    f.queue->setInterfaces({{"lo", "", ""}});
    f.queue->syncTargets();
    // Checked on the second device, since the first is resolved by its description whatever the
    // interfaces are.
    EXPECT_FALSE(f.queue->states().at("127.0.1.2").resolved);
}

TEST(DescriptionQueue, RunEndsWithTheScan) {
    // Port 1 on loopback is expected to have no listener, so the attempt fails quickly with a
    // connection error.
    QueueFixture f({1});
    (void)f.store->add({arpRecord("127.0.1.1", "02:7b:3d:00:01:10")});
    f.queue->markInitialDiscoveryComplete();
    auto ctx = tdl::Context::background();
    std::jthread runner([&] { f.queue->run(ctx); });
    // Waits up to 5 seconds (500 times 10 ms) for the first diagnostic, so that the cancel comes
    // after a real attempt and not before run() has begun.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 500; ++i) {
            if (!f.ofType("serviceDiscoveryDiagnostic").empty()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }());
    auto start = std::chrono::steady_clock::now();
    ctx.cancel();
    runner.join();
    // The fixture's clock stands still, so the retry never falls due; run() has to return because
    // of the cancel, not because its work is done.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(f.ofType("serviceDiscoveryDiagnostic")[0]["diagnostic"]["outcome"], "timeout_or_connection_failed");
}

}  // namespace
