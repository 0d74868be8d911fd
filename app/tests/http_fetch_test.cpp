// Fetching identity pages from real servers on loopback: plain and self-signed TLS,
// redirects, failures, slow, oversized and close-delimited bodies, cancellation.
#include "probe/http_fetch.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "test_support.hpp"

using namespace locator;
using namespace std::chrono_literals;

namespace {

// What the last request for a status page carried.
struct Seen {
    std::string agent, accept;
};

// The identity pages on 127.0.0.1.
class Pages {
public:
    virtual ~Pages() = default;
    virtual int port() const = 0;
    virtual Seen seen() = 0;
};

// A page whose end is only the end of the connection: no length, not chunked.
constexpr const char* kLatePage = "<html><title>Tesk 4711 Late Unit</title></html>";
constexpr const char* kCloseDelimitedPage = "<html><title>Tesk 4711</title>MAC 02:7b:3d:0a:1b:2d</html>";

constexpr const char* kOtherProductPage =
    "<html><title>Tesk 4799 Hall Panel</title><p>MAC 02:7b:3d:0a:1b:99</p></html>";

// Served here, over HTTP or (with a fresh self-signed certificate) HTTPS.
class PageServer : public Pages {
public:
    explicit PageServer(bool tls) {
        if (tls) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
            auto cert = (dir_.path / "cert.pem").string(), key = (dir_.path / "key.pem").string();
            std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=device -keyout " + key +
                              " -out " + cert + " >/dev/null 2>&1";
            if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
            server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
#else
            throw std::logic_error("this httplib has no TLS server");
#endif
        } else {
            server_ = std::make_unique<httplib::Server>();
        }
        auto& s = *server_;
        // One request per connection: the close-delimited page ends only where its
        // connection does.
        s.set_keep_alive_max_count(1);
        s.Get("/ajax-status.json|/status.json", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            seen_ = {req.get_header_value("User-Agent"), req.get_header_value("Accept")};
            res.set_header("X-Extra", "b");
            res.set_content(R"({"MAC":"02:7b:3d:0a:1b:2c","prodname":"4711 Lobby Unit","Hostname":"lobby-unit"})",
                            "application/json");
        });
        s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/status.json", 301); });
        s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
        s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content("<title>Tesk 4711</title>", "text/html");
        });
        // Answers outside 2xx whose bodies name another product, which must never count.
        s.Get("/login", [](const httplib::Request&, httplib::Response& res) {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Negotiate");
            res.set_header("WWW-Authenticate", R"(Basic charset="UTF-8", realm="Tesk 4711 Lobby Unit")");
            res.set_content(kOtherProductPage, "text/html");
        });
        s.Get("/refused", [](const httplib::Request&, httplib::Response& res) {
            res.status = 403;
            res.set_content(kOtherProductPage, "text/html");
        });
        s.Get("/busy", [](const httplib::Request&, httplib::Response& res) {
            res.status = 503;
            res.set_header("Server", "Tesk 4716 web");
            res.set_content(kOtherProductPage, "text/html");
        });
        s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(200 * 1024, 'x'), "text/plain");
        });
        s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
                sink.write("a", 1);
                for (int i = 0; i < 100 && !stopping_; ++i) std::this_thread::sleep_for(50ms);
                sink.done();
                return true;
            });
        });
        s.Get("/late", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(1500ms);  // an embedded server rendering its page
            res.set_content(kLatePage, "text/html");
        });
        s.Get("/close-delimited", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider("text/html", [](size_t, httplib::DataSink& sink) {
                sink.write(kCloseDelimitedPage, std::strlen(kCloseDelimitedPage));
                sink.done();
                return true;
            });
        });
        port_ = s.bind_to_any_port("127.0.0.1");
        thread_ = std::jthread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(1ms);
    }
    ~PageServer() override {
        stopping_ = true;
        server_->stop();
    }
    int port() const override { return port_; }
    Seen seen() override {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    locator::testing::TempDir dir_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::mutex mu_;
    Seen seen_;
    std::atomic<bool> stopping_{false};
    std::jthread thread_;
};

// Sends "TESK Device Locator/1.2.3" as its User-Agent.
locator::testing::RecordingSession& session() {
    static locator::testing::RecordingSession s;
    return s;
}

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
// The same pages over TLS from tls_page_server.py, which scripts/windows-unit-tests.sh
// starts beside the tests: this httplib has no TLS server.
class ExternalTlsPages : public Pages {
public:
    explicit ExternalTlsPages(int port) : port_(port) {}
    int port() const override { return port_; }
    Seen seen() override {
        auto ctx = tdl::Context::background();
        auto page = fetchHTTPIdentityText(session(), ctx, "https", "127.0.0.1", port_, 2000, "/seen");
        if (!page || page->find('{') == std::string::npos) return {};
        auto seen = tdl::parseJson(page->substr(page->find('{')));
        if (!seen) return {};
        return {seen->value("agent", ""), seen->value("accept", "")};
    }

private:
    int port_;
};
#endif

// The pages over HTTPS; nullptr, with why in reason, when there are none.
std::unique_ptr<Pages> tlsPages(std::string& reason) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    (void)reason;
    return std::make_unique<PageServer>(true);
#else
    const char* port = std::getenv("TDL_TLS_PAGE_PORT");
    if (port == nullptr || std::atoi(port) <= 0) {
        reason =
            "TDL_TLS_PAGE_PORT names no TLS page server: run these tests through scripts/windows-unit-tests.sh, "
            "which starts app/tests/tls_page_server.py";
        return nullptr;
    }
    return std::make_unique<ExternalTlsPages>(std::atoi(port));
#endif
}

TEST(HTTPFetch, PagesOverHTTPAndSelfSignedHTTPS) {
    for (bool tls : {false, true}) {
        std::string reason;
        std::unique_ptr<Pages> server = tls ? tlsPages(reason) : std::make_unique<PageServer>(false);
        ASSERT_TRUE(server) << reason;
        const std::string scheme = tls ? "https" : "http";
        auto ctx = tdl::Context::background();
        auto fetch = [&](const std::string& path, int timeout = 2000) {
            return fetchHTTPIdentityText(session(), ctx, scheme, "127.0.0.1", server->port(), timeout, path);
        };
        auto page = fetch("/status.json");
        ASSERT_TRUE(page) << scheme;
        // Sorted, with canonical names.
        std::vector<std::string> headers;
        for (size_t at = 0, end; (end = page->find('\n', at)) != std::string::npos && (*page)[at] != '{'; at = end + 1)
            headers.push_back(page->substr(at, end - at));
        EXPECT_TRUE(std::is_sorted(headers.begin(), headers.end())) << *page;
        EXPECT_NE(page->find("Content-Length: 80\nContent-Type: application/json\n"), std::string::npos) << *page;
        EXPECT_NE(page->find("X-Extra: b\n{\"MAC\""), std::string::npos) << *page;
        auto seen = server->seen();
        EXPECT_EQ(seen.agent, "TESK Device Locator/1.2.3");
        EXPECT_EQ(seen.accept, kIdentityAccept);
        EXPECT_EQ(*fetch("/moved"), *page) << scheme;  // the redirect is followed
        EXPECT_EQ(*fetch("/broken"), "") << scheme;
        EXPECT_EQ(*fetch("/loop"), "") << scheme;
        EXPECT_EQ(*fetch("/missing"), "") << scheme;
        auto big = fetch("/big");
        EXPECT_EQ(big->size() - big->rfind('\n') - 1, kMaxIdentityBody) << scheme;  // the body has no line ends
        // A page that ends where the connection does (over TLS without a close_notify from
        // tls_page_server.py) is the whole page.
        auto closed = fetch("/close-delimited");
        EXPECT_TRUE(closed->ends_with(std::string("\n") + kCloseDelimitedPage)) << scheme << ": " << *closed;
        EXPECT_EQ(closed->find("Content-Length"), std::string::npos) << *closed;
        // A short connect timeout leaves a page that takes 1.5 s its read budget; one that
        // takes longer than that budget is given up.
        EXPECT_TRUE(fetch("/late", 300)->ends_with(kLatePage)) << scheme;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(*fetch("/slow", 300), "") << scheme;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300 + kIdentityReadBudgetMS) + 1s)
            << scheme;
    }
}

TEST(HTTPFetch, NothingListeningIsEmptyAndCancellationIsAnError) {
    auto ctx = tdl::Context::background();
    {
        PageServer server(false);
        std::jthread stopper([&] {
            std::this_thread::sleep_for(200ms);
            ctx.cancel();
        });
        auto start = std::chrono::steady_clock::now();
        auto r = fetchHTTPIdentityText(session(), ctx, "http", "127.0.0.1", server.port(), 10000, "/slow");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        ASSERT_FALSE(r);
        EXPECT_TRUE(tdl::isCancelled(r.error()));
    }
    auto fresh = tdl::Context::background();
    auto none = fetchHTTPIdentityText(session(), fresh, "http", "127.0.0.1", 1, 1000, "/");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");
}

TEST(HTTPFetch, AnAnswerOutsideTwoHundredsIsKnownByItsHeadersNeverItsBody) {
    PageServer server(false);
    const auto rules = defaultTeskIdentityRules();
    auto ctx = tdl::Context::background();
    struct Case {
        const char* path;
        long status;
        std::optional<HTTPIdentity> expected;
    } cases[] = {
        {"/login", 401, HTTPIdentity{"", "4711", "", "", "medium"}},
        {"/refused", 403, std::nullopt},
        {"/broken", 500, std::nullopt},
        {"/busy", 503, HTTPIdentity{"", "4716", "", "", "medium"}},
        {"/status.json", 200, HTTPIdentity{"02:7B:3D:0A:1B:2C", "4711", "Lobby Unit", "lobby-unit", "high"}},
    };
    for (const auto& c : cases) {
        auto page = fetchHTTPIdentityPage(session(), ctx, "http", "127.0.0.1", server.port(), 2000, c.path);
        ASSERT_TRUE(page) << c.path;
        EXPECT_EQ(page->status, c.status) << c.path;
        if (c.status != 200) {
            EXPECT_EQ(page->text, "") << c.path;
        }
        EXPECT_EQ(parseHTTPIdentityPage(*page, rules), c.expected) << c.path;
    }
    auto none = fetchHTTPIdentityPage(session(), ctx, "http", "127.0.0.1", 1, 1000, "/");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 0);
    EXPECT_FALSE(parseHTTPIdentityPage(*none, rules));
}

TEST(HTTPFetch, ProbeOfADeviceBehindALoginGivesTheRealmsProduct) {
    httplib::Server server;
    server.set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.status = 401;
        res.set_header("WWW-Authenticate", R"(Basic realm="Tesk 4711 Lobby Unit")");
        res.set_content(kOtherProductPage, "text/html");
        return httplib::Server::HandlerResponse::Handled;
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::jthread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
    locator::testing::RecordingSession scan;
    auto r = probeHTTPIdentity(scan, scan.ctx, scan.scan, "127.0.0.1", {port}, 500);
    server.stop();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (HTTPIdentity{"", "4711", "", "", "medium"}));
}

TEST(HTTPFetch, ProbeStopsAtTheFirstDescription) {
    PageServer server(false);
    locator::testing::RecordingSession scan;
    const auto id = scan.scan;
    const auto ctx = scan.ctx;
    auto r = probeHTTPIdentity(scan, ctx, id, "127.0.0.1", {server.port()}, 500);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, (HTTPIdentity{"02:7B:3D:0A:1B:2C", "4711", "Lobby Unit", "lobby-unit", "high"}));
    scan.stop();
    auto stopped = probeHTTPIdentity(scan, ctx, id, "127.0.0.1", {server.port()}, 500);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(tdl::isCancelled(stopped.error()));
    auto none = probeHTTPIdentity(scan, ctx, id, "127.0.0.1", {}, 500);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

}  // namespace
