#pragma once
// Headless transport: the page and the bound operations over HTTP on loopback, events
// as a server-sent event stream. Only a caller holding the printed token gets in.
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>

#include "core/app.hpp"
#include "core/bound_operations.hpp"
#include "tdl/embedded.hpp"

namespace locator {

// A native save dialog: the chosen path, empty when cancelled, or an error.
using SaveFileDialog = std::function<tdl::Result<std::string>(const SaveDialogOptions&)>;

struct ServeOptions {
    int port = 0;       // 0: any free port
    std::string token;  // empty: a fresh random one
    // Set when the page shows in a window of ours: exports go through this dialog, and
    // the page address says so ("&save=dialog"). Unset, the page saves as a download.
    SaveFileDialog saveFileDialog;
};

// Limits that keep other local clients from overfeeding or starving the server.
// A request body must come with a Content-Length of at most this (no chunked bodies).
inline constexpr size_t kMaxRequestBody = 1 << 20;
// The request line and headers must arrive within this, and a kept-alive connection
// may sit idle this long between requests.
inline constexpr std::chrono::milliseconds kRequestHeadTimeout{2000};
inline constexpr std::chrono::milliseconds kKeepAliveIdle{2000};
inline constexpr size_t kMaxRequestHead = 64 * 1024;
// A body must arrive within this once its headers are in.
inline constexpr std::chrono::milliseconds kRequestBodyTimeout{10000};
// Event streams are written by one thread, not a worker each; past this many, the
// oldest open stream is closed to make room for the newest (the page's reconnect).
inline constexpr size_t kMaxEventStreams = 64;

class ServeTransport {
public:
    ServeTransport(App& app, const BoundOperations& ops, std::span<const tdl::EmbeddedFile> pageFiles,
                   ServeOptions options);
    ~ServeTransport();

    // Binds 127.0.0.1 and returns the page address with its token, or an error.
    tdl::Result<std::string> bind();
    // Serves until stop() (blocking). The App's shell is this transport from bind() on.
    void serve();
    void stop();
    int port() const;
    const std::string& token() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string randomToken();

}  // namespace locator
