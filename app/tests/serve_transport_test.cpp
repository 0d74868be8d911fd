/*
 * Runs a real server on loopback and checks what it answers, refuses and streams. The Serve tests
 * send requests through the HTTP library's client or, where the exact bytes or their timing
 * matter, through a raw socket. Operations go in by POST with a token; events are emitted on the
 * App and read back from the /api/events stream. Tests that look at events wait for ": connected"
 * before they emit, and share the received text with the reading thread under a mutex. The last
 * test leaves the server out and works on the event queue directly.
 */
#include "shell/serve_transport.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <asio.hpp>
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
// Stands in for the built page; the two extensions let the tests see two different content types.
const tdl::EmbeddedFile kPage[] = {{"index.html", "<!doctype html><p>page</p>"}, {"scanner-api.js", "export {};"}};

// A running transport on a free loopback port for one test.
struct Served {
    // The order of the members matters. Each is built from the ones above it, and destruction runs
    // in reverse: the thread is joined first, while the transport, ops and app it works on still
    // exist.
    App app{{"tesk-device-locator", "1.0.0"}};
    BoundOperations ops{app};
    ServeTransport transport;
    std::string address;
    std::jthread thread;

    // Port 0 lets the system pick a free port, so tests can run side by side. An empty dialog is
    // the case of a server without a window.
    explicit Served(SaveFileDialog dialog = {})
        : transport(app, ops, kPage, {0, "0123456789abcdef0123456789abcdef", std::move(dialog)}) {
        // Binding happens before the thread starts, so the port and the address are settled by the
        // time the constructor returns and a test may connect at once.
        address = transport.bind().value();
        thread = std::jthread([this] { transport.serve(); });
    }
    // This body runs before the members are destroyed. Without it, the thread's join would wait
    // for a serve() that nothing ends. Some tests have already called stop() themselves, so a
    // second call has to be harmless.
    ~Served() { transport.stop(); }

    std::string host() const { return "127.0.0.1:" + std::to_string(transport.port()); }
    // Each call gets a client of its own, so no connection is carried from one request to the
    // next. The timeout of 5 seconds turns a server that hangs into an empty result instead of a
    // stuck test.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", transport.port());
        c.set_read_timeout(5, 0);
        return c;
    }
    httplib::Result call(const std::string& method, const std::string& body, httplib::Headers headers = {}) const {
        // The right token is added only if the caller gave no such header. An empty value counts
        // as given, which is how the "no token" case keeps its empty one; a second header beside
        // it would spoil that case.
        if (headers.find("X-Locator-Token") == headers.end()) headers.emplace("X-Locator-Token", transport.token());
        return client().Post(("/api/call/" + method).c_str(), headers, body, "application/json");
    }
    // Builds the request's head only, never a body. framing holds whole header lines, each with
    // its own line end, or nothing; the last "\r\n" is the blank line that ends the head.
    std::string callHead(const std::string& method, const std::string& framing) const {
        return "POST /api/call/" + method + " HTTP/1.1\r\nHost: " + host() +
               "\r\nX-Locator-Token: " + transport.token() + "\r\nContent-Type: application/json\r\n" + framing +
               "\r\n";
    }
};

// A raw loopback connection, for what the library's client will not send (or not slowly).
struct RawConnection {
    // Declared before the socket, which is built on it and must be destroyed first.
    asio::io_context io;
    asio::ip::tcp::socket socket{io};
    std::string received;
    bool closedByPeer = false;

    explicit RawConnection(int port) {
        socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    }
    // True means that the local system took the bytes, not that the server has read them.
    bool send(std::string_view data) {
        asio::error_code ec;
        asio::write(socket, asio::buffer(data), ec);
        return !ec;
    }
    // Reads until `until` has arrived, the peer closes, or `wait` has passed.
    bool receiveUntil(std::string_view until, std::chrono::milliseconds wait) {
        // One deadline for the whole call: data that trickles in does not extend it.
        auto deadline = std::chrono::steady_clock::now() + wait;
        std::array<char, 16384> buf;
        // The received text is kept between calls and searched from its start, so what came in
        // with an earlier read satisfies a later call without waiting.
        while (received.find(until) == std::string::npos && !closedByPeer &&
               std::chrono::steady_clock::now() < deadline) {
            bool done = false;
            socket.async_read_some(asio::buffer(buf), [&](asio::error_code ec, size_t n) {
                done = true;
                if (ec) closedByPeer = true;
                received.append(buf.data(), n);
            });
            // An io_context that has run out of work counts as stopped, and a further run would
            // return at once; each round therefore restarts it.
            io.restart();
            io.run_until(deadline);
            if (!done) {
                // The handler writes to done and buf, which end with this call. Cancelling the
                // read and running its handler here makes sure that nothing refers to them
                // afterwards.
                socket.cancel();
                io.restart();
                io.run();
            }
        }
        return received.find(until) != std::string::npos;
    }
    bool receiveClose(std::chrono::milliseconds wait) {
        receiveUntil("\xff\xfe never sent", wait);
        return closedByPeer;
    }
};
}  // namespace

TEST(Serve, AddressPageAndOperations) {
    Served s;
    // The token stands behind the "#", in the part of an address that a browser does not send to
    // the server.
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
    // An empty body is taken as a call without arguments, and an operation that returns nothing
    // answers with null.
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
    // The function holds asked and answer by reference. Both are declared before s, so they
    // outlive the server that calls it.
    Served s([&](const SaveDialogOptions& o) -> tdl::Result<std::string> {
        asked.push_back(o);
        return answer;
    });
    // With a dialog the address gains "&save=dialog"; the address in the first test, made without
    // one, ends at the token.
    EXPECT_EQ(s.address, "http://127.0.0.1:" + std::to_string(s.transport.port()) + "/#token=" + s.transport.token() +
                             "&save=dialog");
    EXPECT_EQ(s.call("SaveExportFile", request)->body, R"({"result":true})");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].defaultFilename, "devices.csv");
    EXPECT_EQ(asked[0].filters.front().pattern, "*.csv");
    // The dialog answered "chosen", yet the file is looked for as chosen.csv: the extension is
    // added on saving. Binary mode shows the line ends exactly as they were written.
    std::ifstream saved(dir.path / "chosen.csv", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "ip\n10.0.0.2\n");

    // The dialog function reads this variable at each call, so the next export gets the empty
    // answer.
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
        // call() adds the right token to the cases that bring none, so the host and origin cases
        // are refused for that one header alone.
        auto r = s.call("GetAppInfo", "[]", c.headers);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
    }
    // The event stream takes its token from the query, since a browser's EventSource cannot send
    // headers of its own.
    EXPECT_EQ(s.client().Get("/api/events?token=wrong")->status, 403);
    EXPECT_EQ(s.call("Nope", "[]")->status, 404);
    {
        // Headers past the bound on a request's head, each line short enough on its own.
        RawConnection conn(s.transport.port());
        // Each padding line adds 4009 bytes (7 for the name, 4000 for the value, 2 for the line
        // end), so the loop stops less than one line past the bound.
        std::string head = "GET / HTTP/1.1\r\nHost: " + s.host() + "\r\n";
        while (head.size() <= kMaxRequestHead) head += "X-Pad: " + std::string(4000, 'p') + "\r\n";
        conn.send(head + "\r\n");
        conn.receiveUntil("\r\n\r\n", 10s);
        // The first 12 characters are the protocol and the status, which leaves the reason phrase
        // free to change.
        EXPECT_EQ(conn.received.substr(0, 12), "HTTP/1.1 400");
    }
    EXPECT_EQ(tdl::parseJson(s.call("Nope", "[]")->body).value()["error"], "Missing backend method: Nope");
}

TEST(Serve, BadBodiesGetClearErrors) {
    Served s;
    // The bodies walk along the edges. 100000 open brackets would exhaust the stack of a parser
    // that recurses without a limit, and the bytes ff fe are not UTF-8. Two brackets around
    // kMaxRequestBody - 2 spaces make exactly the largest body allowed, which passes; one byte
    // over the bound gives 413 instead of 400.
    struct Case {
        std::string body;
        int status;
    } cases[] = {
        {"{not json", 400},
        {R"({"a":1})", 400},
        {std::string(100000, '['), 400},
        {"\"\xff\xfe\"", 400},
        {"[" + std::string(100, ' ') + "]", 200},
        {"[" + std::string(kMaxRequestBody - 2, ' ') + "]", 200},
        {std::string(kMaxRequestBody + 1, ' '), 413},
        {std::string(kMaxRequestBody + 10, ' '), 413},
    };
    for (const auto& c : cases) {
        auto r = s.call("GetAppInfo", c.body);
        // Only the first 20 characters are printed, as some of these bodies are as long as the
        // bound.
        ASSERT_TRUE(r) << c.body.substr(0, 20);
        EXPECT_EQ(r->status, c.status) << c.body.substr(0, 20);
    }
    // Still serving after all of that.
    EXPECT_EQ(s.call("GetAppInfo", "[]")->status, 200);
}

// A body that is not a JSON body of known length (the page sends no other) is refused
// from its headers, before any of it is sent, and the connection is closed.
TEST(Serve, BodiesWithoutAKnownLengthAreRefusedBeforeTheyAreRead) {
    Served s;
    // The status tells the reasons apart: 411 if the length is not stated or the body is chunked,
    // even with a length beside it; 413 if a readable length is over the cap; 400 if the length
    // cannot be read or is given twice; 415 if the body is encoded.
    struct Case {
        const char* what;
        std::string framing;
        int status;
    } cases[] = {
        {"chunked", "Transfer-Encoding: chunked\r\n", 411},
        {"chunked after another coding", "Transfer-Encoding: gzip, chunked\r\n", 411},
        {"chunked beside a length", "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n", 411},
        {"no length at all", "", 411},
        {"over the cap", "Content-Length: " + std::to_string(kMaxRequestBody + 1) + "\r\n", 413},
        {"a length past 64 bits", "Content-Length: 99999999999999999999999\r\n", 400},
        {"a length that is not a number", "Content-Length: 2x\r\n", 400},
        {"a negative length", "Content-Length: -1\r\n", 400},
        {"two lengths", "Content-Length: 2\r\nContent-Length: 50000000\r\n", 400},
        {"an encoded body", "Content-Length: 2\r\nContent-Encoding: gzip\r\n", 415},
    };
    for (const auto& c : cases) {
        RawConnection conn(s.transport.port());
        ASSERT_TRUE(conn.send(s.callHead("GetAppInfo", c.framing))) << c.what;
        // Nothing of the body has been sent: the answer must come from the headers alone.
        ASSERT_TRUE(conn.receiveUntil("\r\n\r\n", 10s)) << c.what;
        EXPECT_EQ(conn.received.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.what;
        EXPECT_TRUE(conn.receiveClose(10s)) << c.what << ": the connection stays open for the unread body";
    }

    // A chunked body fed slowly is never taken in: the server hangs up instead of reading.
    {
        RawConnection conn(s.transport.port());
        ASSERT_TRUE(conn.send(s.callHead("GetAppInfo", "Transfer-Encoding: chunked\r\n")));
        // A chunk's size is written in hex: 100000 is 0x100000, or 1 MiB, the same as the number
        // of spaces that follow.
        const std::string piece = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
        size_t sent = 0;
        // The loop ends at the first write that fails. Some pieces may still count as sent
        // although the server reads none, because the system's socket buffers take them; hence the
        // check for fewer than 50 rather than for zero.
        for (int i = 0; i < 50 && conn.send(piece); ++i) sent += piece.size();
        EXPECT_LT(sent, 50 * piece.size()) << "50 MiB of chunked body accepted";
        conn.receiveUntil("\r\n\r\n", 10s);
        EXPECT_EQ(conn.received.substr(0, 12), "HTTP/1.1 411") << conn.received.substr(0, 80);
    }

    // The library's own client sends a body of unknown length chunked; the refusal reaches it.
    auto chunked = s.client().Post(
        "/api/call/GetAppInfo", {{"X-Locator-Token", s.transport.token()}},
        [](size_t, httplib::DataSink& sink) {
            sink.write("[]", 2);
            sink.done();
            return true;
        },
        "application/json");
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 411);
    // The refusal has to name the header that the client left out.
    EXPECT_NE(chunked->body.find("Content-Length"), std::string::npos) << chunked->body;

    EXPECT_EQ(s.call("GetAppInfo", "[]")->status, 200);
}

// Other local clients cannot take the server from the page: event streams do not hold a
// worker each, and connections that trickle their headers or sit idle are cut.
TEST(Serve, CallsAreAnsweredWhileOthersHoldConnections) {
    Served s;
    const int port = s.transport.port();
    const std::string streamRequest =
        "GET /api/events?token=" + s.transport.token() + " HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n";

    std::atomic<int> slowCut{0};
    std::vector<std::jthread> slow;
    for (int i = 0; i < 4; ++i) {
        slow.emplace_back([&, i](std::stop_token stop) {
            RawConnection conn(port);
            if (i == 0) {  // says nothing at all
                if (conn.receiveClose(30s)) ++slowCut;
                return;
            }
            conn.send("GET / HTTP/1.1\r\n");
            for (int line = 0; line < 60 && !stop.stop_requested(); ++line) {
                if (conn.receiveClose(500ms) || !conn.send("X-Slow: " + std::to_string(line) + "\r\n")) {
                    ++slowCut;
                    return;
                }
            }
        });
    }

    constexpr int kStreams = 200;
    // Held by pointer because a RawConnection can be neither copied nor moved: its io_context
    // allows neither.
    std::vector<std::unique_ptr<RawConnection>> streams;
    for (int i = 0; i < kStreams; ++i) {
        streams.push_back(std::make_unique<RawConnection>(port));
        // The requests are only sent here. Their answers are read further down, after the call, so
        // the call has to compete with all 200 streams.
        ASSERT_TRUE(streams.back()->send(streamRequest)) << i;
    }

    // If each open stream kept a worker, this call would find none free and run into its timeout
    // of 10 seconds.
    auto start = std::chrono::steady_clock::now();
    auto c = s.client();
    c.set_read_timeout(10, 0);
    auto info = c.Post("/api/call/GetAppInfo", {{"X-Locator-Token", s.transport.token()}}, "[]", "application/json");
    ASSERT_TRUE(info) << "no answer while the streams are open";
    EXPECT_EQ(info->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    // Every stream was taken in; past the cap the oldest made room for the newer ones.
    for (auto& st : streams) ASSERT_TRUE(st->receiveUntil(": connected", 10s) || st->closedByPeer);
    ScanEvent e;
    e.scanId = 7;
    e.type = "diagnostic";
    s.app.emitScanEvent(e);
    // Only the start of the frame is compared, up to the comma after the id, so the fields that
    // follow do not matter here.
    const std::string frame = "event: scanner:event\ndata: {\"scanId\":7,";
    size_t reached = 0, closed = 0;
    for (auto& st : streams) {
        if (st->receiveUntil(frame, 10s)) {
            ++reached;
        } else if (st->closedByPeer) {
            ++closed;
        }
    }
    // With a cap of 150, say, 200 openings would leave 150 streams to get the event; with a cap of
    // 200 or more, all of them would.
    EXPECT_EQ(reached, std::min<size_t>(kStreams, kMaxEventStreams));
    EXPECT_EQ(reached + closed, static_cast<size_t>(kStreams));

    // join() does not ask a thread to stop, so each one runs to its own end before the counter is
    // read. Should an assertion leave the test earlier, the destructors of the jthreads make that
    // request, and the sending loops watch for it.
    for (auto& t : slow) t.join();
    EXPECT_EQ(slowCut.load(), 4) << "a connection without a request kept its place";
    EXPECT_EQ(s.call("GetAppInfo", "[]")->status, 200);
    s.transport.stop();
}

TEST(Serve, OperationsSurviveHostileArguments) {
    Served s;
    // Becomes one argument that is a list of 50001 texts: 50000 with a comma behind them and a
    // last one without.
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
            // Arguments that make no sense are the operation's business, not the transport's: the
            // status stays 200 and the body carries either a result or an error text.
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
    // The id returned here goes with each emit below; it ties the events to the scan that is
    // active.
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
            // Returning false ends the request, but the flag is looked at only when data arrives.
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
        // Leaving this block joins the four threads, so all their events have been emitted before
        // the scan is stopped.
        std::vector<std::jthread> emitters;
        for (int t = 0; t < 4; ++t) {
            emitters.emplace_back([&] {
                for (int i = 0; i < 10; ++i) s.app.emitUnifiedDevices(scanId, *store, ScanSettings{});
            });
        }
    }
    s.app.stopActiveScan();
    s.app.emitUnifiedDevices(scanId, *store, ScanSettings{});  // stopped: nothing more
    // Leaves time for the last frames to arrive, and for a wrong one from the call after the stop
    // to show up in the count.
    std::this_thread::sleep_for(300ms);
    done = true;
    std::lock_guard lock(mu);
    std::vector<std::string> types;
    // The searched text is 8 characters long, so the type's name starts at at + 8 and runs to the
    // next quote.
    for (size_t at = received.find("\"type\":\""); at != std::string::npos; at = received.find("\"type\":\"", at + 1)) {
        size_t start = at + 8;
        types.push_back(received.substr(start, received.find('"', start) - start));
    }
    // 4 threads with 10 emits of 2 events each make 80. An emit that still got through after the
    // stop would raise the number.
    ASSERT_EQ(types.size(), 80u);
    // Even places must hold the first event of a pair and odd places the second; if two threads
    // mixed their events, a pair would be broken at the printed index.
    for (size_t i = 0; i < types.size(); i += 2) {
        EXPECT_EQ(types[i], "diagnostic") << i;
        EXPECT_EQ(types[i + 1], "devices") << i;
    }
    // Ends the stream so that the reader's Get returns. The reader is joined before s is
    // destroyed, and setting done is not enough while no more data comes.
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
        // Odd ids become "diagnostic" and even ones "devices"; the expected frames below are built
        // by the same rule.
        e.type = i % 2 ? "diagnostic" : "devices";
        s.app.emitScanEvent(e);
    }
    // Waits for the last id, for about 2 seconds at most. If it does not come, the checks below
    // fail at the first missing frame.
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
        // Each search starts behind the frame found before, so a frame that came too early is not
        // found and the order is proved along with the content.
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
    // The data alone fills the bound, so with its "event:" and "data:" lines this frame is over
    // it.
    const std::string big(EventHub::kMaxBatchBytes, 'x');
    hub.publish("e", "1");
    hub.publish("e", "2");
    hub.publish("e", big);
    hub.publish("e", "3");
    // The first two frames fit together; the big one would pass the bound and waits for the next
    // call. There it goes out alone, and "3" is left for the third. A wait of 0ms returns at once,
    // with nullopt when the queue is empty.
    EXPECT_EQ(EventHub::next(*c, 0ms), "event: e\ndata: 1\n\nevent: e\ndata: 2\n\n");
    EXPECT_EQ(EventHub::next(*c, 0ms), "event: e\ndata: " + big + "\n\n");
    EXPECT_EQ(EventHub::next(*c, 0ms), "event: e\ndata: 3\n\n");
    EXPECT_EQ(EventHub::next(*c, 0ms), std::nullopt);
}
