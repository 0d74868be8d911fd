#pragma once
// One copy of the Windows application per user. A browser lets one process own a
// profile folder, so a second copy's window would be handed to the first copy's browser
// while the second copy, its server and its page's address, ended: a window on an
// address nobody serves. So the first copy holds a per-user mutex and a message-only
// window; a second start finds that window, asks it to show the page and ends.
//
// The decisions live here, the system calls behind tables (the Windows build fills them
// in desktop_window_windows.cpp), so that they are tested anywhere.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace locator {

// The names both copies derive from the user's identity (the SID's text): the mutex in
// the session's own namespace, and the title of the first copy's message window (whose
// class is kWindowClassName).
struct InstanceNames {
    std::string mutex;
    std::string window;
    bool operator==(const InstanceNames&) const = default;
};
[[nodiscard]] InstanceNames instanceNames(std::string_view userId);

// The message the first copy's window takes as "show the page" (WM_APP + 1).
inline constexpr std::uint32_t kShowPageMessage = 0x8000 + 1;

struct InstanceApi {
    enum class Claim {
        Owned,  // made by this call and held by this thread
        Taken,  // another process has it (or holds it where we may not open it)
        Failed  // the system would not make it
    };
    std::function<Claim(const std::string& mutexName)> claim;
    // Waits up to the time for the holder to let go; true once this thread holds it.
    std::function<bool(std::chrono::milliseconds)> takeOver;
    // The first copy's message window, or null.
    std::function<void*(const std::string& windowTitle)> findWindow;
    // Lets the window's process come to the front (the user just started us, so we may
    // hand that on) and posts kShowPageMessage; false when it could not be posted.
    std::function<bool(void* window)> askToShow;
};

enum class InstanceRole {
    First,       // run: this copy owns the user's instance (or none could be made)
    HandedOver,  // the first copy was asked to show its page: end with success
    NoAnswer     // a first copy holds the mutex but never took the request
};

// Claims the user's instance. A second copy looks for the first one's window until
// `patience` has passed, taking over should the first copy end meanwhile (it may be in
// its last moments); a mutex the system cannot make does not stop the program.
[[nodiscard]] InstanceRole claimInstance(const InstanceApi& api, const InstanceNames& names,
                                         std::chrono::milliseconds patience = std::chrono::seconds(10),
                                         std::chrono::milliseconds step = std::chrono::milliseconds(100));

// What the first copy shows, and what a second start's request does with it: the
// browser window we started is brought to the front (or, when the browser shows none,
// started again with our page: a browser owning our profile opens the window and the
// new process ends); the page in the default browser is opened there again (its tab may
// be closed). Requests before the page is shown or after it ended are dropped: a window
// is on its way, or the program is ending. Thread-safe.
class ShownPage {
public:
    struct Actions {
        std::function<void*(int processId)> browserWindow;  // the process's visible window, or null
        std::function<void(void* window)> bringToFront;
        std::function<void()> startBrowserAgain;
        std::function<void()> openInDefaultBrowser;
    };
    explicit ShownPage(Actions actions) : actions_(std::move(actions)) {}

    void inBrowser(int processId);
    void inDefaultBrowser();
    void ended();
    void showAgain();

private:
    enum class Where { Nowhere, Browser, DefaultBrowser };
    Actions actions_;
    std::mutex mu_;
    Where where_ = Where::Nowhere;
    int processId_ = 0;
};

// What a second start says when the first copy never took its request.
inline constexpr std::string_view kNoAnswerNotice =
    "TESK Device Locator is already running, but it did not answer.\n\n"
    "Close the TESK Device Locator window or message that is open, or end TESKDeviceLocator.exe in Task "
    "Manager, then start it again.";

}  // namespace locator
