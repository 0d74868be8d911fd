// The Windows window: the page served on loopback (as under --serve) in Edge's app
// window, started as our child so that each ends with the other.
#include <windows.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/files.hpp"
#include "platform/os_integration.hpp"
#include "shell/browser_window.hpp"
#include "shell/desktop_window.hpp"
#include "shell/page_files.hpp"
#include "shell/serve_transport.hpp"
#include "shell/windows_integration.hpp"
#include "tdl/platform/windows_text.hpp"
#include "tdl/process.hpp"

namespace locator {

namespace {

std::optional<std::string> registryDefaultValue(RegistryRoot root, std::string_view key) {
    const HKEY hive = root == RegistryRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    const std::wstring subKey = tdl::platform::wide(key);
    // Expandable values come back expanded, as text (asking for them by their own type
    // without RRF_NOEXPAND is refused).
    const DWORD flags = RRF_RT_REG_SZ;
    DWORD bytes = 0;
    if (RegGetValueW(hive, subKey.c_str(), nullptr, flags, nullptr, nullptr, &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegGetValueW(hive, subKey.c_str(), nullptr, flags, nullptr, value.data(), &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.resize(wcsnlen(value.c_str(), value.size()));
    return tdl::platform::utf8(value);
}

bool fileExists(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(tdl::platform::wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The browser writes little, but a pipe nobody reads would stall it once full.
void discard(tdl::ChildProcess& child, bool errorStream) {
    std::array<char, 4096> buffer{};
    for (;;) {
        auto n = errorStream ? child.readStderr(buffer) : child.readStdout(buffer);
        if (!n || *n == 0) return;
    }
}

// Without Edge the page still works in the default browser, but we cannot tell when the
// user is done with it: the notice stays up as the application's own window.
void runInDefaultBrowser(const std::string& url, const WindowOptions& options) {
    (void)openInDefaultBrowser(url);
    MessageBoxW(nullptr, tdl::platform::wide(kNoEdgeNotice).c_str(), tdl::platform::wide(options.title).c_str(),
                MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
}

// The browser's window appears a moment after its process starts; until it does (or the
// browser has ended) we look for it ten times a second, then give it our icon. The
// browser may later show the page's own icon instead, which is the same picture.
void giveWindowOurIcon(int processId, const WindowOptions& options, std::stop_token stop) {
    auto png = PageFiles(options.pageFiles).find("/" + options.iconPath);
    if (!png || png->data.empty()) return;
    Win32Api& api = systemWin32Api();
    std::mutex mu;
    std::condition_variable_any never;
    for (int tries = 0; tries < 600; ++tries) {
        if (auto window = findProcessWindow(api, static_cast<std::uint32_t>(processId))) {
            (void)setWindowIcons(api, window, png->data, MessageDelivery::Post);
            return;
        }
        std::unique_lock lock(mu);
        never.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
        if (stop.stop_requested()) return;
    }
}

// Shows the page at url until the user is done with it.
void showPage(const std::string& url, const WindowOptions& options) {
    auto fallBack = [&](const std::string& why) {
        std::cerr << why << "; opening the default browser\n";
        runInDefaultBrowser(url, options);
    };
    auto edge = findEdge(registryDefaultValue, fileExists);
    if (!edge) return fallBack("Microsoft Edge is not registered under App Paths");
    auto cacheRoot = userCacheDirectory();
    if (!cacheRoot) return fallBack("no folder for the browser profile: " + cacheRoot.error().message());
    const std::string profile = browserProfileDirectory(*cacheRoot);
    if (auto made = makePrivateDirectories(profile); !made) return fallBack(made.error().message());

    tdl::ProcessOptions browser;
    browser.argv = appWindowArguments(*edge, url, profile, options);
    auto child = tdl::ChildProcess::start(tdl::Context::background(), browser);
    if (!child) return fallBack(child.error().message());
    std::jthread out([&] { discard(*child, false); });
    std::jthread err([&] { discard(*child, true); });
    std::jthread icon([&, id = child->processId()](std::stop_token stop) { giveWindowOurIcon(id, options, stop); });
    // The window closing ends the browser process we started: our profile is its alone.
    (void)child->wait();
    // Whatever the browser left running would keep the pipes open.
    child->kill();
}

}  // namespace

tdl::Status runDesktopWindow(App& app, const BoundOperations& ops, const WindowOptions& options) {
    ServeTransport transport(app, ops, options.pageFiles, {});
    auto url = transport.bind();
    if (!url) return tdl::fail(url.error());
    std::jthread server([&] { transport.serve(); });
    showPage(*url, options);
    // Calls still running end with the scans they wait for; the server's thread is
    // joined only after it was told to stop.
    app.stopActiveScan();
    transport.stop();
    return {};
}

}  // namespace locator
