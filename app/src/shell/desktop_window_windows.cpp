// The Windows window: the page served on loopback (as under --serve) in Edge's app
// window, started as our child so that each ends with the other. One copy per user
// (shell/single_instance.hpp): a second start hands over to the first.
#include <windows.h>
// After windows.h, whose types they use.
#include <commdlg.h>
#include <objbase.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/os_integration.hpp"
#include "shell/browser_window.hpp"
#include "shell/desktop_window.hpp"
#include "shell/page_files.hpp"
#include "shell/serve_transport.hpp"
#include "shell/single_instance.hpp"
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
// user is done with it: the notice stays up as the application's own window. problem
// says why Edge does not show it (empty: there is no Edge).
void runInDefaultBrowser(const std::string& url, const WindowOptions& options, const std::string& problem,
                         ShownPage& shown) {
    auto opened = openInDefaultBrowser(url);
    if (!opened) std::cerr << opened.error().message() << "\n";
    shown.inDefaultBrowser();
    const std::string notice = fallbackNotice(problem, url, opened ? "" : opened.error().message());
    MessageBoxW(nullptr, tdl::platform::wide(notice).c_str(), tdl::platform::wide(options.title).c_str(),
                MB_OK | (problem.empty() && opened ? MB_ICONINFORMATION : MB_ICONWARNING) | MB_SETFOREGROUND);
    shown.ended();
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

// Browsers started again on our page while the first one runs: each hands the page to
// the browser that owns our profile and ends. Those still running end with the window.
class BrowserRestarts {
public:
    void start(std::vector<std::string> argv) {
        std::lock_guard lock(mu_);
        runs_.emplace_back([ctx = ctx_, argv = std::move(argv)] {
            tdl::ProcessOptions browser;
            browser.argv = argv;
            if (auto ran = tdl::runProcess(ctx, browser); !ran) std::cerr << ran.error().message() << "\n";
        });
    }
    ~BrowserRestarts() {
        ctx_.cancel();
        std::lock_guard lock(mu_);
        runs_.clear();  // joins
    }

private:
    tdl::Context ctx_ = tdl::Context::background();
    std::mutex mu_;
    std::vector<std::jthread> runs_;
};

// Shows the page at url until the user is done with it; the browser's process id is in
// browserProcess while it runs.
void showPage(const std::string& url, const WindowOptions& options, std::atomic<int>& browserProcess, ShownPage& shown,
              std::vector<std::string>& browserArguments) {
    auto fallBack = [&](const std::string& problem) {
        std::cerr << (problem.empty() ? "Microsoft Edge is not registered under App Paths" : problem)
                  << "; opening the default browser\n";
        runInDefaultBrowser(url, options, problem, shown);
    };
    auto edge = findEdge(registryDefaultValue, fileExists);
    if (!edge) return fallBack("");
    auto cacheRoot = userCacheDirectory();
    if (!cacheRoot) return fallBack(profileRootProblem(cacheRoot.error().message()));
    const std::string profile = browserProfileDirectory(*cacheRoot);
    if (auto made = makePrivateDirectories(profile); !made) {
        return fallBack(profileFolderProblem(profile, made.error().message()));
    }

    tdl::ProcessOptions browser;
    browser.argv = appWindowArguments(*edge, url, profile, options);
    auto child = tdl::ChildProcess::start(tdl::Context::background(), browser);
    if (!child) return fallBack(browserStartProblem(*edge, child.error().message()));
    browserArguments = browser.argv;  // before inBrowser: a request may start it again
    std::jthread out([&] { discard(*child, false); });
    std::jthread err([&] { discard(*child, true); });
    std::jthread icon([&, id = child->processId()](std::stop_token stop) { giveWindowOurIcon(id, options, stop); });
    browserProcess = child->processId();
    shown.inBrowser(child->processId());
    // The window closing ends the browser process we started: our profile is its alone.
    (void)child->wait();
    shown.ended();
    browserProcess = 0;
    // Whatever the browser left running would keep the pipes open.
    child->kill();
}

// The user's SID as text, which names our instance; none when the token cannot be read.
std::optional<std::string> userSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
    DWORD size = 0;
    (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    std::optional<std::string> sid;
    wchar_t* text = nullptr;
    if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        sid = tdl::platform::utf8(text);
        LocalFree(text);
    }
    CloseHandle(token);
    return sid;
}

// The user's instance mutex: held by the thread that claimed it for the process's life.
class InstanceMutex {
public:
    InstanceApi api() {
        InstanceApi api;
        api.claim = [this](const std::string& name) {
            handle_ = CreateMutexW(nullptr, TRUE, tdl::platform::wide(name).c_str());
            const DWORD err = GetLastError();
            if (handle_ != nullptr) {
                owned_ = err != ERROR_ALREADY_EXISTS;
                return owned_ ? InstanceApi::Claim::Owned : InstanceApi::Claim::Taken;
            }
            // Made by a copy running elevated, whose mutex we may not open.
            if (err == ERROR_ACCESS_DENIED) return InstanceApi::Claim::Taken;
            std::cerr << "instance mutex " << name << ": " << tdl::platform::systemMessage(err) << "\n";
            return InstanceApi::Claim::Failed;
        };
        api.takeOver = [this](std::chrono::milliseconds wait) {
            const auto ms = static_cast<DWORD>(wait.count());
            if (handle_ == nullptr) {
                Sleep(ms);
                return false;
            }
            const DWORD got = WaitForSingleObject(handle_, ms);
            owned_ = got == WAIT_OBJECT_0 || got == WAIT_ABANDONED;
            return owned_;
        };
        api.findWindow = [](const std::string& title) -> void* {
            static const std::wstring className = tdl::platform::wide(kWindowClassName);
            return FindWindowExW(HWND_MESSAGE, nullptr, className.c_str(), tdl::platform::wide(title).c_str());
        };
        api.askToShow = [](void* window) {
            DWORD process = 0;
            if (GetWindowThreadProcessId(static_cast<HWND>(window), &process) != 0) {
                (void)AllowSetForegroundWindow(process);
            }
            return PostMessageW(static_cast<HWND>(window), kShowPageMessage, 0, 0) != 0;
        };
        return api;
    }
    ~InstanceMutex() {
        if (handle_ == nullptr) return;
        if (owned_) ReleaseMutex(handle_);
        CloseHandle(handle_);
    }

private:
    HANDLE handle_ = nullptr;
    bool owned_ = false;
};

// The first copy's message-only window, which a second start finds by class and title
// and asks to show the page; on a thread of its own, as the page's thread blocks.
class InstanceWindow {
public:
    InstanceWindow(const std::string& title, ShownPage& shown) : shown_(shown) {
        std::promise<HWND> made;
        auto window = made.get_future();
        thread_ = std::jthread([this, title, made = std::move(made)]() mutable { run(title, made); });
        window_ = window.get();
    }
    ~InstanceWindow() {
        if (window_ != nullptr) PostMessageW(window_, WM_CLOSE, 0, 0);
    }
    InstanceWindow(const InstanceWindow&) = delete;
    InstanceWindow& operator=(const InstanceWindow&) = delete;

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == kShowPageMessage) {
            if (auto* self = reinterpret_cast<InstanceWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
                self->shown_.showAgain();
            }
            return 0;
        }
        if (message == WM_DESTROY) PostQuitMessage(0);
        return DefWindowProcW(window, message, wParam, lParam);
    }

    void run(const std::string& title, std::promise<HWND>& made) {
        static const std::wstring className = tdl::platform::wide(kWindowClassName);
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &InstanceWindow::procedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = className.c_str();
        RegisterClassW(&windowClass);
        HWND window = CreateWindowExW(0, className.c_str(), tdl::platform::wide(title).c_str(), 0, 0, 0, 0, 0,
                                      HWND_MESSAGE, nullptr, windowClass.hInstance, nullptr);
        if (window == nullptr) {
            std::cerr << "instance window: " << tdl::platform::systemMessage(GetLastError()) << "\n";
            made.set_value(nullptr);
            return;
        }
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        made.set_value(window);
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    }

    ShownPage& shown_;
    HWND window_ = nullptr;
    std::jthread thread_;  // last: joined before the rest goes
};

// A browser window of another process, in front of the user: the second start that
// asked for it let our process take the foreground.
void bringToFront(void* window) {
    auto hwnd = static_cast<HWND>(window);
    if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
    SetForegroundWindow(hwnd);
}

}  // namespace

tdl::Status runDesktopWindow(App& app, const BoundOperations& ops, const WindowOptions& options) {
    InstanceMutex instance;
    const auto sid = userSid();
    // Without a name for the user's instance, copies run side by side as before.
    if (!sid)
        std::cerr << "no user identity to name the instance by: " << tdl::platform::systemMessage(GetLastError())
                  << "\n";
    const InstanceNames names = instanceNames(sid.value_or(""));
    if (sid) {
        switch (claimInstance(instance.api(), names)) {
            case InstanceRole::First:
                break;
            case InstanceRole::HandedOver:
                return {};
            case InstanceRole::NoAnswer:
                MessageBoxW(nullptr, tdl::platform::wide(kNoAnswerNotice).c_str(),
                            tdl::platform::wide(options.title).c_str(), MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
                return {};
        }
    }

    std::atomic<int> browserProcess{0};
    ServeOptions serve;
    serve.saveFileDialog = [&](const SaveDialogOptions& dialog) { return showSaveDialog(dialog, browserProcess); };
    ServeTransport transport(app, ops, options.pageFiles, serve);
    auto url = transport.bind();
    if (!url) return tdl::fail(url.error());
    std::jthread server([&] { transport.serve(); });

    BrowserRestarts restarts;
    std::vector<std::string> browserArguments;
    ShownPage shown({
        .browserWindow = [](int id) -> void* {
            return findProcessWindow(systemWin32Api(), static_cast<std::uint32_t>(id));
        },
        .bringToFront = bringToFront,
        .startBrowserAgain = [&] { restarts.start(browserArguments); },
        .openInDefaultBrowser =
            [&] {
                if (auto opened = openInDefaultBrowser(*url); !opened) std::cerr << opened.error().message() << "\n";
            },
    });
    {
        std::optional<InstanceWindow> window;
        if (sid) window.emplace(names.window, shown);
        showPage(*url, options, browserProcess, shown, browserArguments);
    }
    // Calls still running end with the scans they wait for; the server's thread is
    // joined only after it was told to stop.
    app.stopActiveScan();
    transport.stop();
    return {};
}

}  // namespace locator
