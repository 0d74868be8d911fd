#include "shell/serve_transport.hpp"

#include <httplib.h>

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

// The shell the App sees under --serve: events go to the event-stream clients.
class ServeShell : public Shell {
public:
    ServeShell(EventHub& hub, SaveFileDialog saveFileDialog)
        : hub_(hub), saveFileDialog_(std::move(saveFileDialog)), ctx_(tdl::Context::background()) {}
    tdl::Context context() const override { return ctx_; }
    void emitEvent(const std::string& name, const std::string& payloadJson) override {
        hub_.publish(name, payloadJson);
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
    httplib::Server server;
    EventHub hub;
    std::shared_ptr<ServeShell> shell;
    int port = 0;

    Impl(App& a, const BoundOperations& o, std::span<const tdl::EmbeddedFile> pageFiles, ServeOptions opts)
        : app(a), ops(o), files(pageFiles), options(std::move(opts)) {
        if (options.token.empty()) options.token = randomToken();
        shell = std::make_shared<ServeShell>(hub, options.saveFileDialog);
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
        auto client = hub.subscribe();
        res.set_header("Cache-Control", "no-cache");
        res.set_header("X-Accel-Buffering", "no");
        bool opened = false;
        res.set_chunked_content_provider(
            "text/event-stream",
            [client, opened](size_t, httplib::DataSink& sink) mutable {
                if (!opened) {
                    // A comment line first, so the client sees the stream open at once.
                    opened = true;
                    static const std::string hello = ": connected\n\n";
                    return sink.write(hello.data(), hello.size());
                }
                auto frame = EventHub::next(*client, std::chrono::seconds(15));
                if (client->closed && !frame) return false;
                if (!frame) {
                    static const std::string keepAlive = ": keep-alive\n\n";
                    return sink.write(keepAlive.data(), keepAlive.size());
                }
                return sink.write(frame->data(), frame->size());
            },
            [this, client](bool) { hub.unsubscribe(client); });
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
        if (req.path.rfind("/api/", 0) == 0) {
            if (!allowedOrigin(req)) {
                plainResponse(res, 403, "forbidden");
            } else if (req.method == "POST" && req.path.rfind(kCallPrefix, 0) == 0) {
                if (!sameSecret(req.get_header_value("X-Locator-Token"), options.token)) {
                    plainResponse(res, 403, "forbidden");
                } else if (std::string method = req.path.substr(kCallPrefix.size()); ops.find(method) == nullptr) {
                    jsonResponse(res, 404, tdl::Json{{"error", "Missing backend method: " + method}});
                } else {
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
    impl_->server.set_payload_max_length(kMaxRequestBody);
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
    impl_->server.stop();
}

int ServeTransport::port() const { return impl_->port; }
const std::string& ServeTransport::token() const { return impl_->options.token; }

}  // namespace locator
