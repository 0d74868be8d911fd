#include "shell/serve_transport.hpp"

#include <httplib.h>

#include <array>
#include <asio.hpp>
#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "platform/crypto.hpp"
#include "platform/os_integration.hpp"
#include "shell/event_hub.hpp"
#include "shell/page_files.hpp"

namespace locator {

namespace {

// Compares secrets in time independent of where they differ.
bool sameSecret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

void jsonResponse(httplib::Response& res, int status, const tdl::Json& body) {
    res.status = status;
    res.set_content(tdl::dumpCompact(body), "application/json");
}

void plainResponse(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Workers for requests. Event streams and idle connections do not hold one, so these
// only wait on requests that are arriving or being answered.
constexpr size_t kWorkers = 32;
constexpr size_t kMaxRequestsPerConnection = 100;
constexpr milliseconds kWriteTimeout{5000};
// Discarded, not kept: enough for a client that sends a body just over the cap before
// it reads the answer to get that answer.
constexpr milliseconds kLingerTime{500};
constexpr size_t kLingerBytes = kMaxRequestBody + 64 * 1024;
constexpr milliseconds kStreamKeepAlive{15000};
// A stream whose reader stopped reading for this long is closed.
constexpr milliseconds kStreamStall{20000};

void closeSocket(socket_t sock) {
#ifdef _WIN32
    ::shutdown(sock, SD_BOTH);
    ::closesocket(sock);
#else
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
#endif
}

// Waits until sock can be read (or written): >0 ready, 0 timed out, <0 failed.
int waitSocket(socket_t sock, bool forWrite, milliseconds timeout) {
    if (timeout.count() < 0) timeout = milliseconds(0);
#ifdef _WIN32
    // One socket per set: Windows sets are lists, not bitmaps, so any handle fits.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(sock, &set);
    timeval tv{static_cast<long>(timeout.count() / 1000), static_cast<long>((timeout.count() % 1000) * 1000)};
    return ::select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &tv);
#else
    pollfd p{sock, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int r;
    do {
        r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    return r;
#endif
}

void socketAddress(socket_t sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    if ((peer ? ::getpeername(sock, sa, &len) : ::getsockname(sock, sa, &len)) != 0 || addr.ss_family != AF_INET) {
        return;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr) ip = text;
    port = ntohs(in->sin_port);
}

// What was read from a connection and not yet used: it outlives one request, since a
// client may send the next request right behind the last.
struct ReadBuffer {
    std::array<char, 16 * 1024> data;
    size_t begin = 0;
    size_t end = 0;
    size_t size() const { return end - begin; }
};

// One request on a connection, read against deadlines rather than per-read timeouts
// (a client that sends a header line every second must not hold a worker for long),
// and with a bound on the size of its request line and headers.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(socket_t sock, ReadBuffer& buffer)
        : sock_(sock), buffer_(buffer), deadline_(Clock::now() + kRequestHeadTimeout) {}

    // The headers are in: the body has a deadline of its own.
    void headersRead() {
        inHead_ = false;
        deadline_ = Clock::now() + kRequestBodyTimeout;
    }
    // The connection goes to the event-stream writer: whatever the server would still
    // write for this request is dropped, and nothing more is read here.
    void handOver(std::shared_ptr<EventHub::Client> client) { handedOver_ = std::move(client); }
    const std::shared_ptr<EventHub::Client>& handedOver() const { return handedOver_; }
    // The request left a body unread: the connection cannot carry another request.
    void closeAfterResponse() { closeAfter_ = true; }
    bool closeAfter() const { return closeAfter_; }

    bool is_readable() const override {
        return !handedOver_ && (buffer_.size() > 0 || waitSocket(sock_, false, remaining()) > 0);
    }
    bool is_writable() const override { return handedOver_ || waitSocket(sock_, true, kWriteTimeout) > 0; }
    ssize_t read(char* ptr, size_t size) override {
        if (handedOver_) return -1;
        if (buffer_.size() == 0) {
            auto left = remaining();
            if (left.count() <= 0 || waitSocket(sock_, false, left) <= 0) return -1;
            buffer_.begin = 0;
            auto n = ::recv(sock_, buffer_.data.data(), static_cast<int>(buffer_.data.size()), 0);
            if (n <= 0) return n < 0 ? -1 : 0;
            buffer_.end = static_cast<size_t>(n);
        }
        size_t n = std::min(size, buffer_.size());
        if (inHead_ && (headBytes_ += n) > kMaxRequestHead) return -1;
        std::memcpy(ptr, buffer_.data.data() + buffer_.begin, n);
        buffer_.begin += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (handedOver_) return static_cast<ssize_t>(size);
        if (waitSocket(sock_, true, kWriteTimeout) <= 0) return -1;
#ifdef _WIN32
        return ::send(sock_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
#else
        return ::send(sock_, ptr, size, MSG_NOSIGNAL);
#endif
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { socketAddress(sock_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { socketAddress(sock_, false, ip, port); }
    socket_t socket() const override { return sock_; }

private:
    milliseconds remaining() const { return std::chrono::ceil<milliseconds>(deadline_ - Clock::now()); }

    socket_t sock_;
    ReadBuffer& buffer_;
    Clock::time_point deadline_;
    bool inHead_ = true;
    size_t headBytes_ = 0;
    std::shared_ptr<EventHub::Client> handedOver_;
    bool closeAfter_ = false;
};

// The request this worker is serving, for the routing hook (which only sees the request).
thread_local ConnectionStream* tCurrentRequest = nullptr;

// The library's server with our own connection loop: deadlines on each request's head,
// a short idle limit between requests, and event streams handed off to their writer.
class LoopbackServer final : public httplib::Server {
public:
    std::function<void(socket_t, std::shared_ptr<EventHub::Client>)> onEventStream;

private:
    bool process_and_close_socket(socket_t sock) override {
        bool ok = true;
        ReadBuffer buffer;
        for (size_t served = 0; is_running() && served < kMaxRequestsPerConnection; ++served) {
            if (served > 0 && buffer.size() == 0 && waitSocket(sock, false, kKeepAliveIdle) <= 0) break;
            ConnectionStream stream(sock, buffer);
            bool closed = false;
            tCurrentRequest = &stream;
            ok = process_request(stream, served + 1 == kMaxRequestsPerConnection, closed, nullptr);
            tCurrentRequest = nullptr;
            if (stream.handedOver()) {
                onEventStream(sock, stream.handedOver());
                return true;
            }
            if (stream.closeAfter()) {
                lingeringClose(sock);
                return ok;
            }
            if (!ok || closed) break;
        }
        closeSocket(sock);
        return ok;
    }

    // Closing with an unread body in the socket would reset the connection and could
    // lose the refusal on its way: end our side first and discard, briefly and up to a
    // bound, what the client is still sending. What is left after that is never read.
    static void lingeringClose(socket_t sock) {
#ifdef _WIN32
        ::shutdown(sock, SD_SEND);
#else
        ::shutdown(sock, SHUT_WR);
#endif
        auto deadline = Clock::now() + kLingerTime;
        std::array<char, 4096> discard;
        for (size_t drained = 0; drained < kLingerBytes;) {
            auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || waitSocket(sock, false, left) <= 0) break;
            auto n = ::recv(sock, discard.data(), static_cast<int>(discard.size()), 0);
            if (n <= 0) break;
            drained += static_cast<size_t>(n);
        }
        closeSocket(sock);
    }
};

std::string chunk(std::string_view data) {
    char size[20];
    int n = std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
    std::string out(size, static_cast<size_t>(n));
    out += data;
    out += "\r\n";
    return out;
}

// Writes every open event stream from one thread: an open stream costs a socket and
// its queue, never a worker.
class EventStreams {
public:
    explicit EventStreams(EventHub& hub) : hub_(hub) {
        asio::post(io_, [this] { tick(); });
        thread_ = std::thread([this] { io_.run(); });
    }
    ~EventStreams() { stop(); }

    // Takes over sock, whose request was a valid event-stream request (any thread).
    void attach(socket_t sock, std::shared_ptr<EventHub::Client> client) {
        std::lock_guard lock(mu_);
        if (stopped_) {
            closeSocket(sock);
            hub_.unsubscribe(client);
            return;
        }
        asio::post(io_, [this, sock, client = std::move(client)]() mutable { open(sock, std::move(client)); });
    }

    // Events were published (any thread); a burst costs one wake-up.
    void wake() {
        if (wakePending_.exchange(true)) return;
        asio::post(io_, [this] {
            wakePending_ = false;
            forEach([this](const StreamPtr& s) { flush(s); });
        });
    }

    void stop() {
        {
            std::lock_guard lock(mu_);
            if (stopped_) return;
            stopped_ = true;
            asio::post(io_, [this] {
                timer_.cancel();
                forEach([this](const StreamPtr& s) { close(s); });
                guard_.reset();
            });
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    struct Stream {
        explicit Stream(asio::io_context& io) : socket(io) {}
        asio::ip::tcp::socket socket;
        std::shared_ptr<EventHub::Client> client;
        std::string out;  // being written; untouched until the write completes
        bool writing = false;
        bool open = true;
        Clock::time_point lastWrite = Clock::now();
        std::array<char, 512> incoming{};
    };
    using StreamPtr = std::shared_ptr<Stream>;

    template <typename F>
    void forEach(F f) {
        std::vector<StreamPtr> all(streams_.begin(), streams_.end());
        for (const auto& s : all) f(s);
    }

    void open(socket_t sock, std::shared_ptr<EventHub::Client> client) {
        auto s = std::make_shared<Stream>(io_);
        asio::error_code ec;
        s->socket.assign(asio::ip::tcp::v4(), sock, ec);
        if (ec) {
            closeSocket(sock);
            hub_.unsubscribe(client);
            return;
        }
        s->client = std::move(client);
        // The newest stream wins a place: the page's own reconnect always gets in.
        while (streams_.size() >= kMaxEventStreams) close(streams_.front());
        streams_.push_back(s);
        // A comment line first, so the client sees the stream open at once.
        s->out =
            "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nConnection: close\r\n"
            "Content-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nX-Accel-Buffering: no\r\n\r\n" +
            chunk(": connected\n\n");
        send(s);
        watchForClose(s);
    }

    void send(const StreamPtr& s) {
        s->writing = true;
        s->lastWrite = Clock::now();
        asio::async_write(s->socket, asio::buffer(s->out), [this, s](asio::error_code ec, size_t) {
            s->writing = false;
            if (!s->open) return;
            if (ec) return close(s);
            s->out.clear();
            s->lastWrite = Clock::now();
            flush(s);
        });
    }

    // Sends what is queued for s, a burst in one write.
    void flush(const StreamPtr& s) {
        if (!s->open || s->writing) return;
        while (s->out.size() < EventHub::kMaxBatchBytes) {
            auto frames = EventHub::next(*s->client, milliseconds(0));
            if (!frames) break;
            s->out += chunk(*frames);
        }
        if (!s->out.empty()) return send(s);
        bool closed;
        {
            std::lock_guard lock(s->client->mu);
            closed = s->client->closed;
        }
        if (closed) close(s);
    }

    // The client sends nothing on a stream; reading only tells us when it goes away.
    void watchForClose(const StreamPtr& s) {
        s->socket.async_read_some(asio::buffer(s->incoming), [this, s](asio::error_code ec, size_t) {
            if (!s->open) return;
            if (ec) return close(s);
            watchForClose(s);
        });
    }

    void close(const StreamPtr& s) {
        if (!s->open) return;
        s->open = false;
        asio::error_code ec;
        s->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        s->socket.close(ec);
        hub_.unsubscribe(s->client);
        streams_.remove(s);
    }

    // Keep-alive comments for quiet streams; streams nobody reads are closed.
    void tick() {
        auto now = Clock::now();
        forEach([&](const StreamPtr& s) {
            if (s->writing) {
                if (now - s->lastWrite > kStreamStall) close(s);
            } else if (now - s->lastWrite >= kStreamKeepAlive) {
                s->out = chunk(": keep-alive\n\n");
                send(s);
            } else {
                flush(s);
            }
        });
        timer_.expires_after(std::chrono::seconds(1));
        timer_.async_wait([this](asio::error_code ec) {
            if (!ec) tick();
        });
    }

    EventHub& hub_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
    asio::steady_timer timer_{io_};
    std::list<StreamPtr> streams_;  // oldest first; the writer's thread only
    std::atomic<bool> wakePending_{false};
    std::mutex mu_;
    bool stopped_ = false;
    std::thread thread_;
};

// The shell the App sees under --serve: events go to the event-stream clients.
class ServeShell : public Shell {
public:
    ServeShell(EventHub& hub, EventStreams& streams, SaveFileDialog saveFileDialog)
        : hub_(hub), streams_(streams), saveFileDialog_(std::move(saveFileDialog)), ctx_(tdl::Context::background()) {}
    tdl::Context context() const override { return ctx_; }
    void emitEvent(const std::string& name, const std::string& payloadJson) override {
        hub_.publish(name, payloadJson);
        streams_.wake();
    }
    // The page in a browser saves exports as downloads; a native dialog needs the window.
    tdl::Result<std::string> saveFileDialog(const SaveDialogOptions& options) override {
        if (!saveFileDialog_) return tdl::fail("The save dialog is only available in the application window.");
        return saveFileDialog_(options);
    }
    // The browser showing the page runs on this machine (loopback only), so the device
    // page opens in this machine's default browser, as from the window.
    void openURL(const std::string& url) override { (void)openInDefaultBrowser(url); }
    void shutdown() { ctx_.cancel(); }

private:
    EventHub& hub_;
    EventStreams& streams_;
    SaveFileDialog saveFileDialog_;
    tdl::Context ctx_;
};

}  // namespace

std::string randomToken() {
    std::uint8_t bytes[16];
    // The system's generator only fails while it is not yet seeded.
    while (!randomBytes(bytes)) {
    }
    return hexDigits(bytes);
}

struct ServeTransport::Impl {
    App& app;
    const BoundOperations& ops;
    PageFiles files;
    ServeOptions options;
    EventHub hub;
    EventStreams streams{hub};
    LoopbackServer server;
    std::shared_ptr<ServeShell> shell;
    int port = 0;

    Impl(App& a, const BoundOperations& o, std::span<const tdl::EmbeddedFile> pageFiles, ServeOptions opts)
        : app(a), ops(o), files(pageFiles), options(std::move(opts)) {
        if (options.token.empty()) options.token = randomToken();
        shell = std::make_shared<ServeShell>(hub, streams, options.saveFileDialog);
    }

    // Only this page's own origin may use the API: a foreign page in the user's browser
    // must not reach it even if it guesses the port (DNS rebinding, cross-site posts).
    bool allowedOrigin(const httplib::Request& req) const {
        std::string p = std::to_string(port);
        std::string host = req.get_header_value("Host");
        if (host != "127.0.0.1:" + p && host != "localhost:" + p) return false;
        if (req.has_header("Origin")) {
            std::string origin = req.get_header_value("Origin");
            if (origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) return false;
        }
        return true;
    }

    // Runs after the body was read (and its size checked) by the server.
    void handleCall(const httplib::Request& req, httplib::Response& res, const BoundOperation& op) {
        auto args = tdl::parseJson(req.body.empty() ? std::string_view("[]") : std::string_view(req.body));
        if (!args || !args->is_array()) {
            return jsonResponse(res, 400, tdl::Json{{"error", "request body must be a JSON array of arguments"}});
        }
        auto result = op(*args);
        if (!result) return jsonResponse(res, 200, tdl::Json{{"error", result.error().message()}});
        tdl::Json body = tdl::Json::object();
        body["result"] = std::move(*result);
        jsonResponse(res, 200, body);
    }

    void handleEvents(const httplib::Request& req, httplib::Response& res) {
        if (!sameSecret(req.get_param_value("token"), options.token)) return plainResponse(res, 403, "forbidden");
        if (tCurrentRequest == nullptr) return plainResponse(res, 500, "no connection to stream on");
        // The stream's writer answers from here on; this worker is free at once.
        tCurrentRequest->handOver(hub.subscribe());
    }

    // The page sends every call with a JSON body of known length. Anything else is
    // refused before a byte of it is read: a body without a length has no bound.
    bool acceptableBody(const httplib::Request& req, httplib::Response& res) const {
        if (req.has_header("Transfer-Encoding")) {
            plainResponse(res, 411, "length required: send the body with a Content-Length, not chunked");
            return false;
        }
        if (req.get_header_value_count("Content-Length") != 1) {
            if (req.has_header("Content-Length")) {
                plainResponse(res, 400, "more than one Content-Length");
            } else {
                plainResponse(res, 411, "length required: send the body with a Content-Length");
            }
            return false;
        }
        if (req.has_header("Content-Encoding")) {
            plainResponse(res, 415, "the body must not be encoded");
            return false;
        }
        const std::string length = req.get_header_value("Content-Length");
        if (length.empty() || length.size() > 19 || length.find_first_not_of("0123456789") != std::string::npos) {
            plainResponse(res, 400, "bad Content-Length");
            return false;
        }
        if (std::stoull(length) > kMaxRequestBody) {
            plainResponse(res, 413, "request body too large (at most " + std::to_string(kMaxRequestBody) + " bytes)");
            return false;
        }
        return true;
    }

    void handleFile(const httplib::Request& req, httplib::Response& res) {
        auto file = files.find(req.path);
        if (!file) return plainResponse(res, 404, "not found");
        res.set_header("Cache-Control", "no-store");
        res.set_content(std::string(file->data), file->contentType.c_str());
    }

    // Runs before the body is read: refuses strangers without reading what they send,
    // serves everything but operation calls, and leaves those to their literal routes.
    httplib::Server::HandlerResponse route(const httplib::Request& req, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        if (tCurrentRequest != nullptr) tCurrentRequest->headersRead();
        if (routeHead(req, res) == R::Unhandled) return R::Unhandled;
        // Answered without reading what the request carries: its body, if any, would
        // be taken for the next request.
        bool carriesBody = req.has_header("Transfer-Encoding") ||
                           (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
        if (carriesBody && tCurrentRequest != nullptr) {
            tCurrentRequest->closeAfterResponse();
            res.set_header("Connection", "close");
        }
        return R::Handled;
    }

    httplib::Server::HandlerResponse routeHead(const httplib::Request& req, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        if (req.path.rfind("/api/", 0) == 0) {
            if (!allowedOrigin(req)) {
                plainResponse(res, 403, "forbidden");
            } else if (req.method == "POST" && req.path.rfind(kCallPrefix, 0) == 0) {
                if (!sameSecret(req.get_header_value("X-Locator-Token"), options.token)) {
                    plainResponse(res, 403, "forbidden");
                } else if (std::string method = req.path.substr(kCallPrefix.size()); ops.find(method) == nullptr) {
                    jsonResponse(res, 404, tdl::Json{{"error", "Missing backend method: " + method}});
                } else if (acceptableBody(req, res)) {
                    return R::Unhandled;
                }
            } else if (req.method == "GET" && req.path == "/api/events") {
                handleEvents(req, res);
            } else {
                plainResponse(res, 404, "not found");
            }
        } else if (req.method == "GET" || req.method == "HEAD") {
            handleFile(req, res);
        } else {
            plainResponse(res, 405, "method not allowed");
        }
        return R::Handled;
    }

    static inline const std::string kCallPrefix = "/api/call/";
};

ServeTransport::ServeTransport(App& app, const BoundOperations& ops, std::span<const tdl::EmbeddedFile> pageFiles,
                               ServeOptions options)
    : impl_(std::make_unique<Impl>(app, ops, pageFiles, std::move(options))) {
    // Every body is held to the cap before it is read (route); this is the library's own
    // check behind it.
    impl_->server.set_payload_max_length(kMaxRequestBody);
    impl_->server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    impl_->server.set_keep_alive_max_count(kMaxRequestsPerConnection);
    impl_->server.onEventStream = [this](socket_t sock, std::shared_ptr<EventHub::Client> client) {
        impl_->streams.attach(sock, std::move(client));
    };
    impl_->server.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return impl_->route(req, res); });
    // Literal routes, one per operation: the server matches routes by pattern, and a
    // literal pattern costs nothing however long the requested path is.
    for (const auto& name : ops.names()) {
        const BoundOperation* op = ops.find(name);
        impl_->server.Post(Impl::kCallPrefix + name, [this, op](const httplib::Request& req, httplib::Response& res) {
            impl_->handleCall(req, res, *op);
        });
    }
}

ServeTransport::~ServeTransport() { stop(); }

tdl::Result<std::string> ServeTransport::bind() {
    int port = impl_->options.port == 0
                   ? impl_->server.bind_to_any_port("127.0.0.1")
                   : (impl_->server.bind_to_port("127.0.0.1", impl_->options.port) ? impl_->options.port : -1);
    if (port <= 0) return tdl::fail("cannot listen on 127.0.0.1:" + std::to_string(impl_->options.port));
    impl_->port = port;
    impl_->app.startup(impl_->shell);
    return "http://127.0.0.1:" + std::to_string(port) + "/#token=" + impl_->options.token +
           (impl_->options.saveFileDialog ? "&save=dialog" : "");
}

void ServeTransport::serve() { impl_->server.listen_after_bind(); }

void ServeTransport::stop() {
    impl_->shell->shutdown();
    impl_->hub.closeAll();
    impl_->streams.wake();
    impl_->server.stop();
    impl_->streams.stop();
}

int ServeTransport::port() const { return impl_->port; }
const std::string& ServeTransport::token() const { return impl_->options.token; }

}  // namespace locator
