#include "shell/serve_transport.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "core/app.hpp"
#include "core/bound_operations.hpp"
#include "evidence/evidence_store.hpp"
#include "shell/event_hub.hpp"
#include "test_support.hpp"

using namespace locator;
using namespace std::chrono_literals;

namespace {
const tdl::EmbeddedFile kPage[] = {{"index.html", "<!doctype html><p>page</p>"}, {"scanner-api.js", "export {};"}};

// A running transport on a free loopback port for one test.
struct Served {
    App app{{"tesk-device-locator", "1.0.0"}};
    BoundOperations ops{app};
    ServeTransport transport;
    std::string address;
    std::jthread thread;

    explicit Served(SaveFileDialog dialog = {})
        : transport(app, ops, kPage, {0, "0123456789abcdef0123456789abcdef", std::move(dialog)}) {
        address = transport.bind().value();
        thread = std::jthread([this] { transport.serve(); });
    }
    ~Served() { transport.stop(); }

    std::string host() const { return "127.0.0.1:" + std::to_string(transport.port()); }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", transport.port());
        c.set_read_timeout(5, 0);
        return c;
    }
    httplib::Result call(const std::string& method, const std::string& body, httplib::Headers headers = {}) const {
        if (headers.find("X-Locator-Token") == headers.end()) headers.emplace("X-Locator-Token", transport.token());
        return client().Post(("/api/call/" + method).c_str(), headers, body, "application/json");
    }
};
}  // namespace

TEST(Serve, AddressPageAndOperations) {
    Served s;
    EXPECT_EQ(s.address, "http://127.0.0.1:" + std::to_string(s.transport.port()) + "/#token=" + s.transport.token());

    auto page = s.client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body, "<!doctype html><p>page</p>");
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    auto script = s.client().Get("/scanner-api.js");
    EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(s.client().Get("/../etc/passwd")->status, 404);
    EXPECT_EQ(s.client().Get("/missing.js")->status, 404);

    auto info = s.call("GetAppInfo", "[]");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200);
    auto body = tdl::parseJson(info->body).value();
    EXPECT_EQ(body["result"]["name"], "tesk-device-locator");
#ifdef _WIN32
    EXPECT_EQ(body["result"]["platform"], "windows");
#else
    EXPECT_EQ(body["result"]["platform"], "linux");
#endif
    EXPECT_EQ(s.call("StopStreamingScan", "")->body, R"({"result":null})");
}

TEST(Serve, ExportsGoThroughTheWindowsSaveDialogWhenItHasOne) {
    const std::string request = R"([{"filename":"devices.csv","content":"ip\n10.0.0.2\n","mimeType":"text/csv"}])";
    {
        // Without one (--serve), the page downloads; the operation says why it cannot.
        Served s;
        auto refused = s.call("SaveExportFile", request);
        ASSERT_TRUE(refused);
        EXPECT_NE(refused->body.find("only available in the application window"), std::string::npos) << refused->body;
    }
    locator::testing::TempDir dir;
    std::vector<SaveDialogOptions> asked;
    std::string answer = (dir.path / "chosen").string();  // typed without an extension
    Served s([&](const SaveDialogOptions& o) -> tdl::Result<std::string> {
        asked.push_back(o);
        return answer;
    });
    EXPECT_EQ(s.address, "http://127.0.0.1:" + std::to_string(s.transport.port()) + "/#token=" + s.transport.token() +
                             "&save=dialog");
    EXPECT_EQ(s.call("SaveExportFile", request)->body, R"({"result":true})");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].defaultFilename, "devices.csv");
    EXPECT_EQ(asked[0].filters.front().pattern, "*.csv");
    std::ifstream saved(dir.path / "chosen.csv", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "ip\n10.0.0.2\n");

    answer = "";  // cancelled: nothing written, nothing to report
    EXPECT_EQ(s.call("SaveExportFile", request)->body, R"({"result":false})");
}

TEST(Serve, RefusesWhatIsNotThePage) {
    Served s;
    const std::string port = std::to_string(s.transport.port());
    struct Case {
        const char* what;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"no token", {{"X-Locator-Token", ""}}, 403},
        {"wrong token", {{"X-Locator-Token", "0123456789abcdef0123456789abcdee"}}, 403},
        {"foreign host", {{"Host", "evil.example:" + port}}, 403},
        {"foreign origin", {{"Origin", "http://evil.example"}}, 403},
        {"other port origin", {{"Origin", "http://127.0.0.1:1"}}, 403},
        {"own origin", {{"Origin", "http://127.0.0.1:" + port}}, 200},
        {"localhost origin", {{"Origin", "http://localhost:" + port}}, 200},
    };
    for (const auto& c : cases) {
        auto r = s.call("GetAppInfo", "[]", c.headers);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
    }
    EXPECT_EQ(s.client().Get("/api/events?token=wrong")->status, 403);
    EXPECT_EQ(s.call("Nope", "[]")->status, 404);
    EXPECT_EQ(tdl::parseJson(s.call("Nope", "[]")->body).value()["error"], "Missing backend method: Nope");
}

TEST(Serve, BadBodiesGetClearErrors) {
    Served s;
    struct Case {
        std::string body;
        int status;
    } cases[] = {
        {"{not json", 400},
        {R"({"a":1})", 400},
        {std::string(100000, '['), 400},
        {"\"\xff\xfe\"", 400},
        {"[" + std::string(100, ' ') + "]", 200},
        {std::string(kMaxRequestBody + 10, ' '), 413},
    };
    for (const auto& c : cases) {
        auto r = s.call("GetAppInfo", c.body);
        ASSERT_TRUE(r) << c.body.substr(0, 20);
        EXPECT_EQ(r->status, c.status) << c.body.substr(0, 20);
    }
    // Still serving after all of that.
    EXPECT_EQ(s.call("GetAppInfo", "[]")->status, 200);
}

TEST(Serve, OperationsSurviveHostileArguments) {
    Served s;
    std::string huge = "[[";
    for (int i = 0; i < 50000; ++i) huge += "\"x\",";
    huge += "\"x\"]]";
    std::vector<std::string> bodies = {
        "[]",
        "[null]",
        "[1]",
        "[\"text\"]",
        "[[]]",
        "[{}]",
        R"([{"settings":{"timeoutMs":"fast","ports":[99999,-1,"80"],"officeSafeMode":"yes"}}])",
        R"([{"targetRange":7,"interfaceNames":"eth0","settings":null}])",
        R"([{"targetRange":"10.0.0.0/8"}])",
        R"([{"targetRange":"10.0.0.1-10.0.0.300"}])",
    };
    bodies.push_back(huge);
    for (const char* op : {"GetEffectiveScanProfile", "ValidateScanTargets", "GetAppInfo"}) {
        for (const auto& body : bodies) {
            auto r = s.call(op, body);
            ASSERT_TRUE(r) << op << " " << body.substr(0, 40);
            EXPECT_EQ(r->status, 200) << op << " " << body.substr(0, 40);
            auto reply = tdl::parseJson(r->body);
            ASSERT_TRUE(reply) << r->body.substr(0, 80);
            EXPECT_TRUE(reply->contains("result") || (reply->contains("error") && (*reply)["error"].is_string()))
                << op << " " << r->body.substr(0, 80);
        }
    }
    // A target range the backend refuses comes back as a readable error.
    auto refused = tdl::parseJson(s.call("ValidateScanTargets", bodies[9])->body).value();
    ASSERT_TRUE(refused.contains("error"));
    EXPECT_FALSE(refused["error"].get<std::string>().empty());
}

TEST(Serve, DeviceListPairsStayTogetherOnTheStream) {
    Served s;
    auto [scanId, ctx] = s.app.beginScan();
    auto store = newEvidenceStore();
    EvidenceRecord r;
    r.source = "arp_cache";
    r.ip = "198.18.1.20";
    r.mac = "02:7b:3d:00:00:01";
    (void)store->add({r});
    std::mutex mu;
    std::string received;
    std::atomic<bool> done{false};
    std::jthread reader([&] {
        s.client().Get(("/api/events?token=" + s.transport.token()).c_str(), [&](const char* data, size_t n) {
            std::lock_guard lock(mu);
            received.append(data, n);
            return !done.load();
        });
    });
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard lock(mu);
            if (received.find(": connected") != std::string::npos) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    {
        std::vector<std::jthread> emitters;
        for (int t = 0; t < 4; ++t) {
            emitters.emplace_back([&] {
                for (int i = 0; i < 10; ++i) s.app.emitUnifiedDevices(scanId, *store, ScanSettings{});
            });
        }
    }
    s.app.stopActiveScan();
    s.app.emitUnifiedDevices(scanId, *store, ScanSettings{});  // stopped: nothing more
    std::this_thread::sleep_for(300ms);
    done = true;
    std::lock_guard lock(mu);
    std::vector<std::string> types;
    for (size_t at = received.find("\"type\":\""); at != std::string::npos; at = received.find("\"type\":\"", at + 1)) {
        size_t start = at + 8;
        types.push_back(received.substr(start, received.find('"', start) - start));
    }
    ASSERT_EQ(types.size(), 80u);
    for (size_t i = 0; i < types.size(); i += 2) {
        EXPECT_EQ(types[i], "diagnostic") << i;
        EXPECT_EQ(types[i + 1], "devices") << i;
    }
    s.transport.stop();
}

TEST(Serve, EventsReachTheStreamInOrder) {
    Served s;
    std::mutex mu;
    std::string received;
    std::atomic<bool> done{false};
    std::jthread reader([&] {
        auto c = s.client();
        c.Get(("/api/events?token=" + s.transport.token()).c_str(), [&](const char* data, size_t n) {
            std::lock_guard lock(mu);
            received.append(data, n);
            return !done.load();
        });
    });
    // Wait for the stream to open before sending.
    for (int i = 0; i < 100; ++i) {
        {
            std::lock_guard lock(mu);
            if (received.find(": connected") != std::string::npos) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    for (int i = 1; i <= 20; ++i) {
        ScanEvent e;
        e.scanId = i;
        e.type = i % 2 ? "diagnostic" : "devices";
        s.app.emitScanEvent(e);
    }
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(mu);
            if (received.find(R"("scanId":20,)") != std::string::npos) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    done = true;
    std::lock_guard lock(mu);
    size_t pos = 0;
    for (int i = 1; i <= 20; ++i) {
        std::string frame = std::string("event: scanner:event\ndata: {\"scanId\":") + std::to_string(i) +
                            ",\"type\":\"" + (i % 2 ? "diagnostic" : "devices") + "\"}\n\n";
        auto at = received.find(frame, pos);
        ASSERT_NE(at, std::string::npos) << i;
        pos = at + frame.size();
    }
    s.transport.stop();
}

// A burst goes out as one piece, in order and within the bound; a frame over the bound
// goes out alone.
TEST(EventHubTest, NextJoinsWhatIsQueuedUpToTheBound) {
    EventHub hub;
    auto c = hub.subscribe();
    const std::string big(EventHub::kMaxBatchBytes, 'x');
    hub.publish("e", "1");
    hub.publish("e", "2");
    hub.publish("e", big);
    hub.publish("e", "3");
    EXPECT_EQ(EventHub::next(*c, 0ms), "event: e\ndata: 1\n\nevent: e\ndata: 2\n\n");
    EXPECT_EQ(EventHub::next(*c, 0ms), "event: e\ndata: " + big + "\n\n");
    EXPECT_EQ(EventHub::next(*c, 0ms), "event: e\ndata: 3\n\n");
    EXPECT_EQ(EventHub::next(*c, 0ms), std::nullopt);
}
