#pragma once
// The Windows start-up integration: the process's application user-model identity (so
// the taskbar groups our windows under our own name and icon) and the window's icon,
// on our own window or on the browser window that shows our page.
//
// Every Windows function is looked up by name in its system library when first needed,
// through Win32Api, so that the logic here builds and is tested anywhere: the Windows
// build supplies the real lookup, tests a fake one.
//
//   configureWindowsAppIdentity(api);                // first thing at process entry
//   configureWindowsWindowIcon(api, embeddedPng);    // from the start-up hook
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace locator {

// The reverse-domain identifier Windows groups our windows and notifications under.
inline constexpr std::string_view kAppUserModelID = "com.tesk.DeviceLocator";
// The class name the window is created with; the icon code finds the window by it.
inline constexpr std::string_view kWindowClassName = "TESKDeviceLocatorWindow";

inline constexpr std::uint32_t kWmSetIcon = 0x0080;  // WM_SETICON
inline constexpr std::uintptr_t kIconSmall = 0;      // ICON_SMALL
inline constexpr std::uintptr_t kIconBig = 1;        // ICON_BIG
inline constexpr std::uint32_t kIconResourceVersion = 0x30000;

// The calling convention of the system libraries' exported functions (only 32-bit x86
// tells the conventions apart).
#if defined(_WIN32) && !defined(_WIN64)
#define TDL_WINAPI __stdcall
#else
#define TDL_WINAPI
#endif

// The shapes of the functions we call, as the system libraries export them: handles
// are pointers, strings are NUL-terminated UTF-16.
namespace win32 {
using Handle = void*;  // HWND, HICON
// What a lookup hands back, before the cast to the real shape (void(*)() is the generic
// function pointer type compilers let us cast from without a warning).
using Procedure = void(TDL_WINAPI*)();
// shell32.dll
using SetCurrentProcessExplicitAppUserModelIDFn = long(TDL_WINAPI*)(const char16_t* appID);
// user32.dll
using FindWindowWFn = Handle(TDL_WINAPI*)(const char16_t* className, const char16_t* windowName);
using CreateIconFromResourceExFn = Handle(TDL_WINAPI*)(const std::uint8_t* bits, std::uint32_t size, int isIcon,
                                                       std::uint32_t version, int width, int height,
                                                       std::uint32_t flags);
using SendMessageWFn = std::intptr_t(TDL_WINAPI*)(Handle window, std::uint32_t message, std::uintptr_t wParam,
                                                  std::intptr_t lParam);
using PostMessageWFn = int(TDL_WINAPI*)(Handle window, std::uint32_t message, std::uintptr_t wParam,
                                        std::intptr_t lParam);
using EnumWindowsProc = int(TDL_WINAPI*)(Handle window, std::intptr_t context);
using EnumWindowsFn = int(TDL_WINAPI*)(EnumWindowsProc visit, std::intptr_t context);
using GetWindowThreadProcessIdFn = std::uint32_t(TDL_WINAPI*)(Handle window, std::uint32_t* processId);
using IsWindowVisibleFn = int(TDL_WINAPI*)(Handle window);
}  // namespace win32

// Finds exported functions of the system libraries by name.
class Win32Api {
public:
    virtual ~Win32Api() = default;
    // The function `name` of the system library `library` ("user32.dll"), loading the
    // library on first use; null when either is missing.
    virtual win32::Procedure procedure(std::string_view library, std::string_view name) = 0;
};

// The system's own lookup (Windows builds only): libraries from the system folder only,
// never beside the program or in the working folder, where anyone could have put one of
// the same name.
Win32Api& systemWin32Api();

// UTF-16 of UTF-8 text; none for invalid UTF-8 or an embedded NUL (the result is passed
// on as a NUL-terminated string, which would silently cut it short).
std::optional<std::u16string> utf16FromUtf8(std::string_view text);

// Sets the process's explicit application user-model identifier (kAppUserModelID by
// default). Invalid text calls nothing; the call's own failure is ignored.
void configureWindowsAppIdentity(Win32Api& api, std::string_view appID = kAppUserModelID);

// Gives our window (found by class name) the embedded PNG as its small (32 px) and big
// (256 px) icon. Nothing is set unless the window exists and both icons can be made; the
// icons are never released, as the window uses them until it closes.
void configureWindowsWindowIcon(Win32Api& api, std::string_view png);

// The first visible top-level window of the process, or null: how we find the window of
// a browser we started, whose class name is the browser's.
win32::Handle findProcessWindow(Win32Api& api, std::uint32_t processId);

// How a message reaches a window: sent (waits until the window has handled it) or
// posted (queued; for another process's window, which we never wait on).
enum class MessageDelivery { Send, Post };

// Gives the window the PNG as its small and big icons, both or neither; false when
// nothing was set.
bool setWindowIcons(Win32Api& api, win32::Handle window, std::string_view png,
                    MessageDelivery delivery = MessageDelivery::Send);

// An icon of size x size pixels made from the PNG, or null.
win32::Handle createWindowsIcon(Win32Api& api, std::string_view png, int size);

}  // namespace locator
