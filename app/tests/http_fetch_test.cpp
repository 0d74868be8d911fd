// Fetching identity pages from real servers on loopback: plain and self-signed TLS,
// redirects, failures, slow, oversized and close-delimited bodies, cancellation, heads and
// trailers without end, redirects away from the device.
#include "probe/http_fetch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "test_support.hpp"

using namespace locator;
using namespace std::chrono_literals;

namespace {

// What the last request for a status page carried.
struct Seen {
    // Both stay empty until a status page has been asked for, and also when the TLS server beside
    // the tests cannot be queried.
    std::string agent, accept;
};

// The identity pages on 127.0.0.1.
class Pages {
public:
    // The tests own either kind of server through std::unique_ptr<Pages>, so deleting one must
    // reach the derived destructor that stops its threads.
    virtual ~Pages() = default;
    virtual int port() const = 0;
    virtual Seen seen() = 0;
};

// A page whose end is only the end of the connection: no length, not chunked.
constexpr const char* kLatePage = "<html><title>Tesk 4711 Late Unit</title></html>";
// Holds no line feed, so a test can match it as everything after the last header line of the
// fetched text.
constexpr const char* kCloseDelimitedPage = "<html><title>Tesk 4711</title>MAC 02:7b:3d:0a:1b:2d</html>";

// Its product 4799 and its MAC ending in 99 appear in no expected identity, so a body that was
// wrongly read shows up as a wrong value, not just as a missing one.
constexpr const char* kOtherProductPage =
    "<html><title>Tesk 4799 Hall Panel</title><p>MAC 02:7b:3d:0a:1b:99</p></html>";

// Served here, over HTTP or (with a fresh self-signed certificate) HTTPS.
class PageServer : public Pages {
public:
    // Returns once the server is running, so a test can fetch at once. Throws when TLS is asked
    // for and no certificate can be made, or when this build has no TLS server.
    explicit PageServer(bool tls) {
        if (tls) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
            auto cert = (dir_.path / "cert.pem").string(), key = (dir_.path / "key.pem").string();
            // -nodes leaves the key without a passphrase, since the server is given only the two
            // file names and nobody could type one. One day of validity outlasts a test run.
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
        // The path is a regular expression covering both status pages. Handlers run on the
        // server's own threads while the test reads seen_ from its thread, hence the lock. The
        // JSON body is 80 bytes long, a number the first test expects in Content-Length.
        s.Get("/ajax-status.json|/status.json", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            seen_ = {req.get_header_value("User-Agent"), req.get_header_value("Accept")};
            res.set_header("X-Extra", "b");
            res.set_content(R"({"MAC":"02:7b:3d:0a:1b:2c","prodname":"4711 Lobby Unit","Hostname":"lobby-unit"})",
                            "application/json");
        });
        s.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/status.json", 301); });
        // Points at itself, so following it can end only through the fetch's own limit on
        // redirects.
        s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
        s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content("<title>Tesk 4711</title>", "text/html");
        });
        // Answers outside 2xx whose bodies name another product, which must never count.
        s.Get("/login", [](const httplib::Request&, httplib::Response& res) {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Negotiate");
            // The realm stands in the second WWW-Authenticate header and after another parameter,
            // so finding 4711 takes a look past the first header and past the first parameter.
            res.set_header("WWW-Authenticate", R"(Basic charset="UTF-8", realm="Tesk 4711 Lobby Unit")");
            res.set_content(kOtherProductPage, "text/html");
        });
        s.Get("/refused", [](const httplib::Request&, httplib::Response& res) {
            res.status = 403;
            res.set_content(kOtherProductPage, "text/html");
        });
        s.Get("/busy", [](const httplib::Request&, httplib::Response& res) {
            res.status = 503;
            // The header says 4716 and the body 4799, so the product that comes out tells which of
            // the two was read.
            res.set_header("Server", "Tesk 4716 web");
            res.set_content(kOtherProductPage, "text/html");
        });
        s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            // 200 KiB without a line feed: longer than the fetch keeps, and easy to measure,
            // because the last line feed in the fetched text then ends the headers.
            res.set_content(std::string(200 * 1024, 'x'), "text/plain");
        });
        s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            // Sends one byte so that the answer has begun, then stalls for up to 100 x 50 ms = 5
            // s. Watching stopping_ lets the destructor end the stall within about 50 ms instead
            // of waiting it out.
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
            // Given no length, httplib sends neither Content-Length nor chunks, and the client
            // learns the end from the closing connection.
            res.set_content_provider("text/html", [](size_t, httplib::DataSink& sink) {
                sink.write(kCloseDelimitedPage, std::strlen(kCloseDelimitedPage));
                sink.done();
                return true;
            });
        });
        // The port is bound before the thread starts, so port_ is settled before another thread
        // could look at it and tests running side by side do not collide.
        port_ = s.bind_to_any_port("127.0.0.1");
        thread_ = std::jthread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(1ms);
    }
    // stopping_ goes first so that a handler stalled in /slow lets go; stop() then makes
    // listen_after_bind return, which the join in thread_'s destructor waits for.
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
    // Declared first and so destroyed last: the certificate files outlive the server that was
    // started from them.
    locator::testing::TempDir dir_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = 0;
    std::mutex mu_;
    Seen seen_;
    std::atomic<bool> stopping_{false};
    // Declared last, so it is joined before the server, the mutex and seen_, which its handlers
    // use, are destroyed.
    std::jthread thread_;
};

// Sends "TESK Device Locator/1.2.3" as its User-Agent.
locator::testing::RecordingSession& session() {
    // One session shared by the tests that look only at the fetched page. Tests that read
    // diagnostics or stop the scan make their own.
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
    // Asks the server process what it saw, using the fetch under test. The fetched text is header
    // lines followed by the body, so the JSON is taken from the first brace. Each failure gives an
    // empty Seen, which the comparison with the expected agent then reports.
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
    // Unset, not a number and zero all end in the same explanation: atoi gives 0 for text such as
    // "abc".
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
    // Each scheme gets its own server, and the same expectations hold for both, so the TLS pages
    // must answer just as the plain ones do.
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
        // Collects lines up to the one that starts with a brace, where the body begins. For "A:
        // 1\nB: 2\n{...}" it takes "A: 1" and "B: 2" and stops at the brace.
        for (size_t at = 0, end; (end = page->find('\n', at)) != std::string::npos && (*page)[at] != '{'; at = end + 1)
            headers.push_back(page->substr(at, end - at));
        EXPECT_TRUE(std::is_sorted(headers.begin(), headers.end())) << *page;
        // One search checks three things: the length of the JSON body, the spelling of both names,
        // and that nothing sorts between them.
        EXPECT_NE(page->find("Content-Length: 80\nContent-Type: application/json\n"), std::string::npos) << *page;
        // X-Extra sorts last, so its line feed must be followed directly by the body, with no
        // blank line between.
        EXPECT_NE(page->find("X-Extra: b\n{\"MAC\""), std::string::npos) << *page;
        // Read before the next fetch, because /moved leads to the status page too and would
        // replace what was recorded.
        auto seen = server->seen();
        EXPECT_EQ(seen.agent, "TESK Device Locator/1.2.3");
        EXPECT_EQ(seen.accept, kIdentityAccept);
        // Equal text also means that nothing of the 301 answer itself, such as its Location
        // header, is left in the result.
        EXPECT_EQ(*fetch("/moved"), *page) << scheme;  // the redirect is followed
        EXPECT_EQ(*fetch("/broken"), "") << scheme;
        EXPECT_EQ(*fetch("/loop"), "") << scheme;
        EXPECT_EQ(*fetch("/missing"), "") << scheme;
        auto big = fetch("/big");
        // Counts the bytes after the last header's line feed. With "A: b\nxxx" that is 8 - 4 - 1 =
        // 3.
        EXPECT_EQ(big->size() - big->rfind('\n') - 1, kMaxIdentityBody) << scheme;  // the body has no line ends
        // A page that ends where the connection does (over TLS without a close_notify from
        // tls_page_server.py) is the whole page.
        auto closed = fetch("/close-delimited");
        EXPECT_TRUE(closed->ends_with(std::string("\n") + kCloseDelimitedPage)) << scheme << ": " << *closed;
        // Makes sure the page really came without a length; otherwise the check before it would
        // prove nothing about bodies ended by the connection.
        EXPECT_EQ(closed->find("Content-Length"), std::string::npos) << *closed;
        // A short connect timeout leaves a page that takes 1.5 s its read budget; one that
        // takes longer than that budget is given up.
        EXPECT_TRUE(fetch("/late", 300)->ends_with(kLatePage)) << scheme;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(*fetch("/slow", 300), "") << scheme;
        // The bound is the 300 ms connect timeout plus the read budget, with one second to spare
        // for a busy machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300 + kIdentityReadBudgetMS) + 1s)
            << scheme;
    }
}

// Two outcomes a caller must tell apart: a device that does not answer is a successful, empty
// result, while a cancelled fetch is an error.
TEST(HTTPFetch, NothingListeningIsEmptyAndCancellationIsAnError) {
    auto ctx = tdl::Context::background();
    {
        PageServer server(false);
        // The 200 ms let the fetch get as far as the stalled body, so the cancellation has to
        // interrupt a read in progress. Declared after server, the thread is joined before the
        // server goes.
        std::jthread stopper([&] {
            std::this_thread::sleep_for(200ms);
            ctx.cancel();
        });
        auto start = std::chrono::steady_clock::now();
        // The timeout of 10 s and the 5 s stall both lie well past the 2 s allowed below, so only
        // the cancellation can end this fetch in time.
        auto r = fetchHTTPIdentityText(session(), ctx, "http", "127.0.0.1", server.port(), 10000, "/slow");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        ASSERT_FALSE(r);
        EXPECT_TRUE(tdl::isCancelled(r.error()));
    }
    // ctx is cancelled by now and would turn the next fetch into an error, so it needs a new
    // context. Port 1 is taken to have no listener.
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
        // Empty means the page must identify nothing, even though its body names a product.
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
        // The body is dropped from text for every status here but 200; what the parser still finds
        // for 401 and 503 comes from the headers.
        if (c.status != 200) {
            EXPECT_EQ(page->text, "") << c.path;
        }
        EXPECT_EQ(parseHTTPIdentityPage(*page, rules), c.expected) << c.path;
    }
    auto none = fetchHTTPIdentityPage(session(), ctx, "http", "127.0.0.1", 1, 1000, "/");
    ASSERT_TRUE(none);
    // Status 0 stands for no HTTP answer, which sets a dead port apart from a page that answered
    // with an empty text.
    EXPECT_EQ(none->status, 0);
    EXPECT_FALSE(parseHTTPIdentityPage(*none, rules));
}

TEST(HTTPFetch, ProbeOfADeviceBehindALoginGivesTheRealmsProduct) {
    httplib::Server server;
    // Runs before routing and reports Handled, so whatever path the probe asks for gets the same
    // 401.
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
    // Must come before the ASSERT: a failed one returns from the test, and the jthread's
    // destructor would then wait for a server that nobody stopped.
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
    // The outer check says the probe was not cancelled, this one that it found something; both
    // must hold before the double dereference below.
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, (HTTPIdentity{"02:7B:3D:0A:1B:2C", "4711", "Lobby Unit", "lobby-unit", "high"}));
    // ctx was copied from the scan earlier, so the next probe also shows that stopping the scan
    // reaches such a copy.
    scan.stop();
    auto stopped = probeHTTPIdentity(scan, ctx, id, "127.0.0.1", {server.port()}, 500);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(tdl::isCancelled(stopped.error()));
    // With no ports there is nothing to try, and the result is empty, not an error, although the
    // scan is already stopped.
    auto none = probeHTTPIdentity(scan, ctx, id, "127.0.0.1", {}, 500);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// A device's web server written by hand, for answers no library writes: per path a head
// (and body) sent as it stands, then, when given, one line sent over and over until the
// fetch goes away or 64 MiB are out. One connection at a time.
class RawServer {
public:
    // head is sent unchanged and must bring its own line ends and, if the headers are to end, the
    // blank line. An empty endless closes the connection right after it.
    struct Answer {
        std::string head;
        std::string endless;
    };
    // Port 0 lets the system choose one. The acceptor already listens when its constructor
    // returns, so clients can connect before the thread first accepts, and no waiting loop is
    // needed here.
    explicit RawServer(std::map<std::string, Answer> answers)
        : answers_(std::move(answers)), acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
        thread_ = std::jthread([this] { acceptLoop(); });
    }
    // The flag must be set before the connection is made: accept blocks until somebody connects,
    // and the loop then has to see stopping_ and leave instead of serving that connection. The
    // error code keeps a failed connect from throwing out of a destructor.
    ~RawServer() {
        stopping_ = true;
        asio::error_code ec;
        asio::ip::tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);  // wakes the accept
    }
    int port() const { return acceptor_.local_endpoint().port(); }

private:
    void acceptLoop() {
        while (!stopping_) {
            // Local to one round, so the socket closes when serve returns, which is what ends the
            // answer for the client.
            asio::ip::tcp::socket socket(io_);
            asio::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stopping_) return;
            serve(socket);
        }
    }
    void serve(asio::ip::tcp::socket& socket) {
        asio::error_code ec;
        std::string request;
        char buf[4096];
        // Reads up to the blank line that ends a request head, in as many pieces as it comes. A
        // client that does not send one is cut off at about 64 KiB.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            size_t n = socket.read_some(asio::buffer(buf), ec);
            if (ec) return;
            request.append(buf, n);
            if (request[0] == '\x16') return;  // a TLS handshake: this server speaks plain HTTP only
        }
        // Takes the path from the request line: in "GET /trailers HTTP/1.1" start is 4 and the
        // next space is at 13, so the 9 characters "/trailers" are looked up.
        auto start = request.find(' ') + 1;
        auto it = answers_.find(request.substr(start, request.find(' ', start) - start));
        if (it == answers_.end()) {
            asio::write(socket, asio::buffer(std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")), ec);
            return;
        }
        asio::write(socket, asio::buffer(it->second.head), ec);
        if (it->second.endless.empty()) return;
        // Whole lines are packed into blocks of at least 64 KiB, so a line is not cut between
        // blocks and the flood needs few writes. A 73-byte line repeats 898 times, making 65554
        // bytes.
        std::string block;
        while (block.size() < 64 * 1024) block += it->second.endless;
        // The shift binds tighter than the comparison, so the limit is 64 MiB, about 1024 such
        // blocks. A write to a fetch that has gone away sets ec and ends the loop early.
        for (size_t sent = 0; !ec && !stopping_ && sent < 64u << 20; sent += block.size()) {
            asio::write(socket, asio::buffer(block), ec);
        }
        // A fetch that is still reading waits for its timeout on an open connection.
        while (!ec && !stopping_) {
            socket.read_some(asio::buffer(buf), ec);
        }
    }

    std::map<std::string, Answer> answers_;
    // Never run: the sockets here use blocking calls only. It is declared before acceptor_, which
    // is built on it.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    // Last member, so the thread is joined while the acceptor, the io_context and the answers it
    // uses still exist.
    std::jthread thread_;
};

constexpr const char* kStatusJSON =
    R"({"MAC":"02:7b:3d:0a:1b:2c","prodname":"4711 Lobby Unit","Hostname":"lobby-unit"})";

// A chunked 200 with the status page as its one chunk; trailers (or the end) follow.
std::string chunkedStatusHead(const std::string& extraHeaders = "") {
    // The chunk size is in hexadecimal: 80 bytes give "50". The text stops after the zero-length
    // chunk, before the blank line that would end the message, so the caller appends either that
    // line or trailers first. Extra headers must end in their own line break.
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n" + extraHeaders +
           "\r\n" + fmt::format("{:x}\r\n{}\r\n0\r\n", std::strlen(kStatusJSON), kStatusJSON);
}

// Numbers the names so that each header is distinct, and stops at the first whole line that
// reaches the wanted size, so the result may run over by less than one line.
std::string lines(const char* name, size_t bytes) {
    std::string out;
    for (int i = 0; out.size() < bytes; ++i) out += fmt::format("{}-{}: {}\r\n", name, i, std::string(80, 'v'));
    return out;
}

TEST(HTTPFetch, AHeadOrTrailersPastTheirBoundAbortThePageAndKeepNothingOfIt) {
    // The 20 KiB cases are complete, valid messages just past the 16 KiB bound, so it is their
    // size that gets them refused. The endless ones have no end at all and must be given up while
    // still arriving. /interim checks that a 100 answer before the real one does no harm.
    RawServer server({
        {"/trailers", {chunkedStatusHead() + "X-Note: a\r\nX-More: b\r\n\r\n", ""}},
        {"/interim", {"HTTP/1.1 100 Continue\r\n\r\n" + chunkedStatusHead() + "\r\n", ""}},
        {"/long-trailers", {chunkedStatusHead() + lines("X-Trailer", 20 * 1024) + "\r\n", ""}},
        {"/endless-trailers", {chunkedStatusHead(), "X-Trailer: " + std::string(60, 't') + "\r\n"}},
        {"/long-head", {chunkedStatusHead(lines("X-Header", 20 * 1024)) + "\r\n", ""}},
        {"/endless-head",
         {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", "X-Header: " + std::string(60, 'h') + "\r\n"}},
    });
    const auto rules = defaultTeskIdentityRules();
    const HTTPIdentity lobby{"02:7B:3D:0A:1B:2C", "4711", "Lobby Unit", "lobby-unit", "high"};
    auto ctx = tdl::Context::background();
    struct Case {
        const char* path;
        long status;
        // Empty for a page that is kept, otherwise the exact reason the fetch must report.
        const char* refused;
    } cases[] = {
        {"/trailers", 200, ""},
        {"/interim", 200, ""},
        {"/long-trailers", 0, "the page's trailers passed 16 KiB"},
        {"/endless-trailers", 0, "the page's trailers passed 16 KiB"},
        {"/long-head", 0, "the page's headers passed 16 KiB"},
        {"/endless-head", 0, "the page's headers passed 16 KiB"},
    };
    for (const auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
        auto page = fetchHTTPIdentityPage(session(), ctx, "http", "127.0.0.1", server.port(), 2000, c.path);
        ASSERT_TRUE(page) << c.path;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.path;  // not the fetch's 5 s
        EXPECT_EQ(page->status, c.status) << c.path;
        EXPECT_EQ(page->refused, c.refused) << c.path;
        if (c.status == 200) {
            EXPECT_EQ(parseHTTPIdentityPage(*page, rules), lobby) << c.path << ": " << page->text;
        } else {
            // The status page's single chunk was complete before the trailers grew too long, and
            // still nothing of it may be kept.
            EXPECT_TRUE(page->text.empty()) << c.path;
            EXPECT_TRUE(page->headers.empty()) << c.path;
            EXPECT_FALSE(parseHTTPIdentityPage(*page, rules)) << c.path;
        }
    }
}

// An httplib server on addr: the given redirects by path, and the other product's page
// (another device's MAC) on every other path; it counts what it is asked.
class Redirector {
public:
    Redirector(const std::string& addr, std::map<std::string, std::string> redirects)
        : redirects_(std::move(redirects)) {
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            // Counted ahead of every branch, so a count of 0 proves that no request arrived,
            // whichever path it might have asked for.
            ++requests_;
            if (auto it = redirects_.find(req.path); it != redirects_.end()) {
                res.set_redirect(it->second, 302);
            } else if (req.path.starts_with("/chain/")) {  // "/chain/3" -> "/chain/2" ... "/chain/0"
                // Skips the 7 characters of "/chain/", so "/chain/10" gives 10 and takes ten
                // redirects to reach the page at "/chain/0".
                int left = std::atoi(req.path.c_str() + 7);
                if (left > 0) {
                    res.set_redirect("/chain/" + std::to_string(left - 1), 302);
                } else {
                    res.set_content(kStatusJSON, "application/json");
                }
            } else {
                res.set_content(kOtherProductPage, "text/html");
            }
            return httplib::Server::HandlerResponse::Handled;
        });
        port_ = server_.bind_to_any_port(addr);
        // When the address cannot be bound no thread is started, and port() stays at zero or
        // below, which callers check before they put it into a URL.
        if (port_ <= 0) return;
        thread_ = std::jthread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~Redirector() { server_.stop(); }
    int port() const { return port_; }
    int requests() const { return requests_; }

private:
    std::map<std::string, std::string> redirects_;
    httplib::Server server_;
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::jthread thread_;
};

TEST(HTTPFetch, RedirectsAreFollowedOnlyToTheDevicesOwnAddress) {
    PageServer samePort(false);  // another port of the device
    std::string reason;
    auto tls = tlsPages(reason);
    ASSERT_TRUE(tls) << reason;
    // Another device: Linux answers all of 127/8; under wine only 127.0.0.1 may be there,
    // and the redirect is refused before any connection all the same.
    Redirector other("127.0.0.2", {});
    const int otherPort = other.port() > 0 ? other.port() : samePort.port();
    const int p = samePort.port();
    // The first two entries stay on the device and change just its port or scheme. /name may well
    // resolve to the same machine and is refused all the same, because the host must be the
    // address as it was asked for. /ftp keeps the host and fails on the scheme.
    Redirector device("127.0.0.1", {
                                       {"/port", fmt::format("http://127.0.0.1:{}/status.json", p)},
                                       {"/scheme", fmt::format("https://127.0.0.1:{}/status.json", tls->port())},
                                       {"/address", fmt::format("http://127.0.0.2:{}/status.json", otherPort)},
                                       {"/scheme-relative", fmt::format("//127.0.0.2:{}/status.json", otherPort)},
                                       {"/name", fmt::format("http://localhost:{}/status.json", p)},
                                       {"/dotted-name", fmt::format("http://127.0.0.1.:{}/status.json", p)},
                                       {"/ipv6", fmt::format("http://[::1]:{}/status.json", p)},
                                       {"/ftp", "ftp://127.0.0.1/status.json"},
                                   });
    const auto rules = defaultTeskIdentityRules();
    const HTTPIdentity lobby{"02:7B:3D:0A:1B:2C", "4711", "Lobby Unit", "lobby-unit", "high"};
    auto ctx = tdl::Context::background();
    struct Case {
        const char* path;
        const char* refused;  // empty: followed to the lobby unit's page
    } cases[] = {
        {"/port", ""},
        {"/scheme", ""},
        {"/chain/10", ""},
        {"/chain/11", "more than 10 redirects"},
        {"/address", "redirect to another host refused: 127.0.0.2"},
        {"/scheme-relative", "redirect to another host refused: 127.0.0.2"},
        {"/name", "redirect to another host refused: localhost"},
        {"/dotted-name", "redirect to another host refused: 127.0.0.1."},
        {"/ipv6", "redirect to another host refused: [::1]"},
        {"/ftp", "redirect to another scheme refused: ftp"},
    };
    for (const auto& c : cases) {
        auto page = fetchHTTPIdentityPage(session(), ctx, "http", "127.0.0.1", device.port(), 2000, c.path);
        ASSERT_TRUE(page) << c.path;
        EXPECT_EQ(page->refused, c.refused) << c.path;
        if (*c.refused == '\0') {
            EXPECT_EQ(page->status, 200) << c.path;
            EXPECT_EQ(parseHTTPIdentityPage(*page, rules), lobby) << c.path << ": " << page->text;
        } else {
            // Not the 302 that did arrive: a refused redirect leaves neither status nor headers,
            // so the parser has nothing to draw an identity from.
            EXPECT_EQ(page->status, 0) << c.path;
            EXPECT_TRUE(page->text.empty()) << c.path;
            EXPECT_TRUE(page->headers.empty()) << c.path;
        }
    }
    EXPECT_EQ(other.requests(), 0);
}

// Diagnostics the probe sent, as "outcome: detail".
std::vector<std::string> refusedPages(locator::testing::RecordingSession& scan) {
    std::vector<std::string> out;
    for (const auto& e : scan.payloads()) {
        // Sessions record other payloads too. The presence of the diagnostic is checked here
        // because the next line takes it by key.
        if (e.value("type", "") != "serviceDiscoveryDiagnostic" || !e.contains("diagnostic")) continue;
        const auto& d = e["diagnostic"];
        if (d.value("stage", "") == "identity_page") {
            out.push_back(d.value("outcome", "") + ": " + d.value("detail", ""));
        }
    }
    return out;
}

TEST(HTTPFetch, AProbeKeepsWhatTheDeviceToldBeforeAPageItGaveUpAndSaysWhy) {
    // Behind a login (a product at medium), with a front page that sends the probe to
    // another device: that device's MAC and description must not become this one's.
    Redirector other("127.0.0.2", {});
    // Port 1 fills in when the second address could not be bound, which keeps the URL well formed;
    // the expected refusal names only the host.
    const std::string away = fmt::format("http://127.0.0.2:{}/", other.port() > 0 ? other.port() : 1);
    httplib::Server device;
    device.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/") {
            res.set_redirect(away, 302);
        } else {
            res.status = 401;
            res.set_header("WWW-Authenticate", R"(Basic realm="Tesk 4711 Lobby Unit")");
        }
        return httplib::Server::HandlerResponse::Handled;
    });
    const int port = device.bind_to_any_port("127.0.0.1");
    std::jthread thread([&] { device.listen_after_bind(); });
    while (!device.is_running()) std::this_thread::sleep_for(1ms);
    // Only this path floods; every other one gets a 404 with an empty body, so the probe learns
    // nothing from this device and the expected identity is empty.
    RawServer flood({{"/ajax-status.json", {chunkedStatusHead(), "X-Trailer: " + std::string(60, 't') + "\r\n"}}});
    struct Case {
        int port;
        std::optional<HTTPIdentity> expected;
        std::string diagnostic;
    } cases[] = {
        {port, HTTPIdentity{"", "4711", "", "", "medium"},
         fmt::format("page_refused: http://127.0.0.1:{}/: redirect to another host refused: 127.0.0.2", port)},
        {flood.port(), std::nullopt,
         fmt::format("page_refused: http://127.0.0.1:{}/ajax-status.json: the page's trailers passed 16 KiB",
                     flood.port())},
    };
    for (const auto& c : cases) {
        // A new session for each case, so the diagnostics examined below come from this probe
        // alone.
        locator::testing::RecordingSession scan;
        auto r = probeHTTPIdentity(scan, scan.ctx, scan.scan, "127.0.0.1", {c.port}, 500);
        ASSERT_TRUE(r) << r.error().message();
        // Giving up one page must not turn the probe into an error: the product learned from the
        // login stays, still at medium.
        EXPECT_EQ(*r, c.expected) << c.diagnostic;
        auto diagnostics = refusedPages(scan);
        // Looks for the one expected entry and lets others stand beside it, since the probe may
        // report on more than one page.
        EXPECT_NE(std::find(diagnostics.begin(), diagnostics.end(), c.diagnostic), diagnostics.end())
            << ::testing::PrintToString(diagnostics);
    }
    device.stop();
    EXPECT_EQ(other.requests(), 0);
}

}  // namespace
