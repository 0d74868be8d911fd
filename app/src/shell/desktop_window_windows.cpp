// The Windows window: the page served on loopback (as under --serve) in Edge's app
// window, started as our child so that each ends with the other.
#include <windows.h>
// After windows.h, whose types they use.
#include <commdlg.h>
#include <objbase.h>

#include <algorithm>
#include <array>
#include <atomic>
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
    MessageBoxW(nullptr, tdl::platform::wide(noEdgeNotice(url)).c_str(), tdl::platform::wide(options.title).c_str(),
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

// The common save dialog, in front of the browser window that asked (which it disables
// while it is open, as a dialog of that window's own would).
tdl::Result<std::string> showSaveDialog(const SaveDialogOptions& options, int browserProcess) {
    auto request = saveDialogRequest(options);
    if (!request) return tdl::fail("The save dialog cannot show this file name or folder.");
    auto text = [](const std::u16string& s) {
        return s.empty() ? nullptr : reinterpret_cast<const wchar_t*>(s.c_str());
    };
    std::wstring file(reinterpret_cast<const wchar_t*>(request->fileName.c_str()), request->fileName.size());
    file.resize(std::max<size_t>(file.size() + 1, 32768), L'\0');  // long paths fit
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner =
        browserProcess != 0
            ? static_cast<HWND>(findProcessWindow(systemWin32Api(), static_cast<std::uint32_t>(browserProcess)))
            : nullptr;
    dialog.lpstrFilter = text(request->filter);
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = file.data();
    dialog.nMaxFile = static_cast<DWORD>(file.size());
    dialog.lpstrInitialDir = text(request->initialDirectory);
    dialog.lpstrTitle = text(request->title);
    dialog.lpstrDefExt = text(request->defaultExtension);
    dialog.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR |
                   (options.showHiddenFiles ? OFN_FORCESHOWHIDDEN : 0);
    // The dialog hosts shell views, which want a single-threaded apartment on this thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const BOOL chosen = GetSaveFileNameW(&dialog);
    const DWORD failure = chosen ? 0 : CommDlgExtendedError();
    if (SUCCEEDED(com)) CoUninitialize();
    if (failure != 0) return tdl::fail("The save dialog could not be shown (error " + std::to_string(failure) + ").");
    return chosen ? tdl::platform::utf8(file.c_str()) : std::string();  // empty: cancelled
}

// Shows the page at url until the user is done with it; the browser's process id is in
// browserProcess while it runs.
void showPage(const std::string& url, const WindowOptions& options, std::atomic<int>& browserProcess) {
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
    browserProcess = child->processId();
    // The window closing ends the browser process we started: our profile is its alone.
    (void)child->wait();
    browserProcess = 0;
    // Whatever the browser left running would keep the pipes open.
    child->kill();
}

}  // namespace

tdl::Status runDesktopWindow(App& app, const BoundOperations& ops, const WindowOptions& options) {
    std::atomic<int> browserProcess{0};
    ServeOptions serve;
    serve.saveFileDialog = [&](const SaveDialogOptions& dialog) { return showSaveDialog(dialog, browserProcess); };
    ServeTransport transport(app, ops, options.pageFiles, serve);
    auto url = transport.bind();
    if (!url) return tdl::fail(url.error());
    std::jthread server([&] { transport.serve(); });
    showPage(*url, options, browserProcess);
    // Calls still running end with the scans they wait for; the server's thread is
    // joined only after it was told to stop.
    app.stopActiveScan();
    transport.stop();
    return {};
}

}  // namespace locator
