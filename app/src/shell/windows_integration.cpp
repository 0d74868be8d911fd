/*
 * Gives the process its taskbar identity and puts icons on a window, reaching each system function
 * through a by-name lookup that may come back null. Text for the system passes through
 * utf16FromUtf8 first. configureWindowsWindowIcon finds our own window by class name, while
 * findProcessWindow finds another process's window by its id; setWindowIcons then builds two icons
 * from one PNG and delivers them by message.
 */
#include "shell/windows_integration.hpp"

#include <limits>

namespace locator {

namespace {

constexpr std::string_view kShell32 = "shell32.dll";
constexpr std::string_view kUser32 = "user32.dll";

// The named function, cast to the shape we call it with; null when it cannot be found.
template <class Fn>
Fn lookup(Win32Api& api, std::string_view library, std::string_view name) {
    return reinterpret_cast<Fn>(api.procedure(library, name));
}

// Carries the inputs and the result of one enumeration through the single integer that EnumWindows
// passes to its callback.
struct WindowSearch {
    std::uint32_t processId;
    win32::GetWindowThreadProcessIdFn owner;
    win32::IsWindowVisibleFn visible;
    win32::Handle found = nullptr;
};

// A browser also owns hidden top-level windows of its own (messages, tooltips).
int TDL_WINAPI visitWindow(win32::Handle window, std::intptr_t context) {
    auto& search = *reinterpret_cast<WindowSearch*>(context);
    std::uint32_t process = 0;
    search.owner(window, &process);
    // A nonzero return asks for the next window, so windows of other processes and hidden ones are
    // passed over.
    if (process != search.processId || search.visible(window) == 0) return 1;
    search.found = window;
    return 0;  // stop
}

}  // namespace

std::optional<std::u16string> utf16FromUtf8(std::string_view text) {
    std::u16string out;
    // Enough for any input: one to three bytes become one UTF-16 unit, and four bytes become two.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t n;
        char32_t cp;
        if (c < 0x80) {
            n = 1;
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            n = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 4;
            cp = c & 0x07;
        } else
            return std::nullopt;
        // A sequence cut off by the end of the text is refused here, before the loop below would
        // read past it. Since i is less than the size, the subtraction cannot wrap.
        if (n > text.size() - i) return std::nullopt;
        for (size_t k = 1; k < n; ++k) {
            auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates, values past U+10FFFF and NUL are not usable text.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return std::nullopt;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0) return std::nullopt;
        // Code points above U+FFFF need a surrogate pair. U+1F600 leaves 0xF600 after the
        // subtraction; its top ten bits give 0xD83D and its low ten bits 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += n;
    }
    return out;
}

void configureWindowsAppIdentity(Win32Api& api, std::string_view appID) {
    auto id = utf16FromUtf8(appID);
    if (!id) return;
    auto set = lookup<win32::SetCurrentProcessExplicitAppUserModelIDFn>(api, kShell32,
                                                                        "SetCurrentProcessExplicitAppUserModelID");
    if (set == nullptr) return;
    // Without the identity Windows groups us under the host process; nothing to report.
    (void)set(id->c_str());
}

win32::Handle createWindowsIcon(Win32Api& api, std::string_view png, int size) {
    // The system call takes a 32-bit size, so a longer buffer would be silently truncated by the
    // cast below.
    if (png.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
    auto create = lookup<win32::CreateIconFromResourceExFn>(api, kUser32, "CreateIconFromResourceEx");
    if (create == nullptr) return nullptr;
    return create(reinterpret_cast<const std::uint8_t*>(png.data()), static_cast<std::uint32_t>(png.size()),
                  /*isIcon=*/1, kIconResourceVersion, size, size, /*flags=*/0);
}

void configureWindowsWindowIcon(Win32Api& api, std::string_view png) {
    auto find = lookup<win32::FindWindowWFn>(api, kUser32, "FindWindowW");
    if (find == nullptr) return;
    // Converted once and kept. The dereference relies on the class name being valid, NUL-free
    // UTF-8, which the plain ASCII constant is.
    static const std::u16string className = *utf16FromUtf8(kWindowClassName);
    win32::Handle window = find(className.c_str(), nullptr);
    if (window == nullptr) return;
    (void)setWindowIcons(api, window, png);
}

win32::Handle findProcessWindow(Win32Api& api, std::uint32_t processId) {
    auto enumerate = lookup<win32::EnumWindowsFn>(api, kUser32, "EnumWindows");
    WindowSearch search{processId, lookup<win32::GetWindowThreadProcessIdFn>(api, kUser32, "GetWindowThreadProcessId"),
                        lookup<win32::IsWindowVisibleFn>(api, kUser32, "IsWindowVisible")};
    // visitWindow calls both pointers unchecked, so they must be present before the enumeration
    // starts.
    if (enumerate == nullptr || search.owner == nullptr || search.visible == nullptr) return nullptr;
    // EnumWindows returns only after the last callback, so a search on the stack lives long
    // enough. Its result is ignored because it is also zero when the callback stops early; found
    // holds the answer.
    enumerate(&visitWindow, reinterpret_cast<std::intptr_t>(&search));
    return search.found;
}

bool setWindowIcons(Win32Api& api, win32::Handle window, std::string_view png, MessageDelivery delivery) {
    if (window == nullptr || png.empty()) return false;
    // Both or neither: a window with only one of its two icons looks broken in the taskbar.
    win32::Handle smallIcon = createWindowsIcon(api, png, 32);
    win32::Handle bigIcon = createWindowsIcon(api, png, 256);
    if (smallIcon == nullptr || bigIcon == nullptr) return false;
    auto setIcon = [&](std::uintptr_t which, win32::Handle icon) {
        const auto lParam = reinterpret_cast<std::intptr_t>(icon);
        if (delivery == MessageDelivery::Post) {
            auto post = lookup<win32::PostMessageWFn>(api, kUser32, "PostMessageW");
            return post != nullptr && post(window, kWmSetIcon, which, lParam) != 0;
        }
        auto send = lookup<win32::SendMessageWFn>(api, kUser32, "SendMessageW");
        if (send == nullptr) return false;
        // The reply to WM_SETICON is the previous icon, null if there was none, so it says nothing
        // about failure and is not checked.
        send(window, kWmSetIcon, which, lParam);
        return true;
    };
    // The big icon is attempted only once the small one has been delivered.
    return setIcon(kIconSmall, smallIcon) && setIcon(kIconBig, bigIcon);
}

}  // namespace locator
