#include "shell/windows_integration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace locator;

namespace {

// Stands in for the system libraries: records every lookup and every call. The exported
// functions are plain functions (as they are in a library), so they reach the recorder
// through one pointer set for the test's duration.
class FakeWin32 : public Win32Api {
public:
    struct IconRequest {
        std::string bytes;
        std::uint32_t count;
        int isIcon;
        std::uint32_t version;
        int width, height;
        std::uint32_t flags;
    };
    struct Message {
        win32::Handle window;
        std::uint32_t message;
        std::uintptr_t wParam;
        std::intptr_t lParam;
        bool posted = false;
    };

    FakeWin32() { current = this; }
    ~FakeWin32() override { current = nullptr; }

    win32::Procedure procedure(std::string_view library, std::string_view name) override {
        std::string key = std::string(library) + "!" + std::string(name);
        lookups.push_back(key);
        if (missing.count(key) != 0) return nullptr;
        static const std::map<std::string, win32::Procedure> exports = {
            {"shell32.dll!SetCurrentProcessExplicitAppUserModelID", reinterpret_cast<win32::Procedure>(&setAppID)},
            {"user32.dll!FindWindowW", reinterpret_cast<win32::Procedure>(&findWindow)},
            {"user32.dll!CreateIconFromResourceEx", reinterpret_cast<win32::Procedure>(&createIcon)},
            {"user32.dll!SendMessageW", reinterpret_cast<win32::Procedure>(&sendMessage)},
            {"user32.dll!PostMessageW", reinterpret_cast<win32::Procedure>(&postMessage)},
            {"user32.dll!EnumWindows", reinterpret_cast<win32::Procedure>(&enumWindows)},
            {"user32.dll!GetWindowThreadProcessId", reinterpret_cast<win32::Procedure>(&windowProcess)},
            {"user32.dll!IsWindowVisible", reinterpret_cast<win32::Procedure>(&windowVisible)},
        };
        auto it = exports.find(key);
        return it == exports.end() ? nullptr : it->second;
    }

    // What the fake system answers.
    std::set<std::string> missing;         // "library!name" that cannot be found
    win32::Handle window = &windowObject;  // null: no such window
    std::set<int> failingIconSizes;
    long identityResult = 0;
    struct TopLevel {
        std::uint32_t processId;
        bool visible;
    };
    std::vector<TopLevel> topLevel;  // EnumWindows' windows; a handle is the entry's address

    // What it was asked.
    std::vector<std::string> lookups;
    std::vector<std::u16string> identities;
    std::vector<std::pair<std::u16string, bool>> windowSearches;  // class, title given
    std::vector<IconRequest> iconRequests;
    std::vector<Message> messages;
    std::map<int, win32::Handle> icons;  // by size, as handed out

    int windowObject = 0;
    int iconObjects[2] = {};

private:
    static inline FakeWin32* current = nullptr;

    static int TDL_WINAPI postMessage(win32::Handle window, std::uint32_t message, std::uintptr_t wParam,
                                      std::intptr_t lParam) {
        current->messages.push_back({window, message, wParam, lParam, true});
        return 1;
    }
    static int TDL_WINAPI enumWindows(win32::EnumWindowsProc visit, std::intptr_t context) {
        for (auto& w : current->topLevel) {
            if (visit(&w, context) == 0) break;
        }
        return 1;
    }
    static std::uint32_t TDL_WINAPI windowProcess(win32::Handle window, std::uint32_t* processId) {
        *processId = static_cast<TopLevel*>(window)->processId;
        return 1;
    }
    static int TDL_WINAPI windowVisible(win32::Handle window) { return static_cast<TopLevel*>(window)->visible; }

    static long TDL_WINAPI setAppID(const char16_t* id) {
        current->identities.emplace_back(id);
        return current->identityResult;
    }
    static win32::Handle TDL_WINAPI findWindow(const char16_t* cls, const char16_t* title) {
        current->windowSearches.emplace_back(cls != nullptr ? cls : u"", title != nullptr);
        return current->window;
    }
    static win32::Handle TDL_WINAPI createIcon(const std::uint8_t* bits, std::uint32_t count, int isIcon,
                                               std::uint32_t version, int width, int height, std::uint32_t flags) {
        current->iconRequests.push_back(
            {std::string(reinterpret_cast<const char*>(bits), count), count, isIcon, version, width, height, flags});
        if (current->failingIconSizes.count(width) != 0) return nullptr;
        win32::Handle h = &current->iconObjects[current->icons.size() % 2];
        current->icons[width] = h;
        return h;
    }
    static std::intptr_t TDL_WINAPI sendMessage(win32::Handle window, std::uint32_t message, std::uintptr_t wParam,
                                                std::intptr_t lParam) {
        current->messages.push_back({window, message, wParam, lParam});
        return 0;
    }
};

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8) + "pixels";

}  // namespace

TEST(WindowsAppIdentity, SetsTheUtf16Identifier) {
    FakeWin32 api;
    api.identityResult = static_cast<long>(0x80004005);  // a failure, which is ignored
    configureWindowsAppIdentity(api);
    EXPECT_EQ(api.lookups, std::vector<std::string>{"shell32.dll!SetCurrentProcessExplicitAppUserModelID"});
    EXPECT_EQ(api.identities, std::vector<std::u16string>{u"com.tesk.DeviceLocator"});

    FakeWin32 wide;
    configureWindowsAppIdentity(wide, "com.tesk.Gerät\xF0\x9F\x93\xA1");
    EXPECT_EQ(wide.identities, std::vector<std::u16string>{u"com.tesk.Gerät\U0001F4E1"});
}

TEST(WindowsAppIdentity, InvalidTextOrMissingFunctionCallsNothing) {
    const std::string invalid[] = {
        "com.tesk.\xFF",                  // not UTF-8 at all
        "com.tesk.\xC3",                  // cut-off sequence
        "com.tesk.\xC0\xAE",              // overlong "."
        "com.tesk.\xED\xA0\x80",          // a surrogate
        "com.tesk.\xF4\x90\x80\x80",      // past U+10FFFF
        std::string("com.tesk\0.x", 11),  // would be cut short at the NUL
    };
    for (const auto& id : invalid) {
        FakeWin32 api;
        configureWindowsAppIdentity(api, id);
        EXPECT_TRUE(api.lookups.empty()) << ::testing::PrintToString(id);
        EXPECT_TRUE(api.identities.empty());
    }

    FakeWin32 api;
    api.missing.insert("shell32.dll!SetCurrentProcessExplicitAppUserModelID");
    configureWindowsAppIdentity(api);
    EXPECT_TRUE(api.identities.empty());
}

TEST(WindowsWindowIcon, SetsSmallThenBigIcon) {
    FakeWin32 api;
    configureWindowsWindowIcon(api, kPng);

    ASSERT_EQ(api.windowSearches.size(), 1u);
    EXPECT_EQ(api.windowSearches[0].first, u"TESKDeviceLocatorWindow");
    EXPECT_FALSE(api.windowSearches[0].second) << "no window title is given";

    ASSERT_EQ(api.iconRequests.size(), 2u);
    int sizes[] = {32, 256};
    for (size_t i = 0; i < 2; ++i) {
        const auto& req = api.iconRequests[i];
        EXPECT_EQ(req.bytes, kPng);
        EXPECT_EQ(req.count, kPng.size());
        EXPECT_EQ(req.isIcon, 1);
        EXPECT_EQ(req.version, 0x30000u);
        EXPECT_EQ(req.width, sizes[i]);
        EXPECT_EQ(req.height, sizes[i]);
        EXPECT_EQ(req.flags, 0u);
    }

    ASSERT_EQ(api.messages.size(), 2u);
    EXPECT_EQ(api.messages[0].window, api.window);
    EXPECT_EQ(api.messages[0].message, 0x0080u);
    EXPECT_EQ(api.messages[0].wParam, 0u);
    EXPECT_EQ(api.messages[0].lParam, reinterpret_cast<std::intptr_t>(api.icons.at(32)));
    EXPECT_EQ(api.messages[1].window, api.window);
    EXPECT_EQ(api.messages[1].message, 0x0080u);
    EXPECT_EQ(api.messages[1].wParam, 1u);
    EXPECT_EQ(api.messages[1].lParam, reinterpret_cast<std::intptr_t>(api.icons.at(256)));
    EXPECT_NE(api.icons.at(32), api.icons.at(256));
    EXPECT_FALSE(api.messages[0].posted || api.messages[1].posted) << "our own window's icons are sent";
}

TEST(WindowsWindowIcon, SetsNothingUnlessWindowAndBothIconsExist) {
    {
        FakeWin32 api;
        api.window = nullptr;
        configureWindowsWindowIcon(api, kPng);
        EXPECT_EQ(api.windowSearches.size(), 1u);
        EXPECT_TRUE(api.iconRequests.empty());
        EXPECT_TRUE(api.messages.empty());
    }
    {
        FakeWin32 api;
        configureWindowsWindowIcon(api, "");
        EXPECT_EQ(api.windowSearches.size(), 1u);
        EXPECT_TRUE(api.iconRequests.empty());
        EXPECT_TRUE(api.messages.empty());
    }
    for (int failing : {32, 256}) {
        FakeWin32 api;
        api.failingIconSizes.insert(failing);
        configureWindowsWindowIcon(api, kPng);
        EXPECT_EQ(api.iconRequests.size(), 2u) << failing;
        EXPECT_TRUE(api.messages.empty()) << "icon " << failing << " failed, yet an icon was set";
    }
    for (const char* name :
         {"user32.dll!FindWindowW", "user32.dll!CreateIconFromResourceEx", "user32.dll!SendMessageW"}) {
        FakeWin32 api;
        api.missing.insert(name);
        configureWindowsWindowIcon(api, kPng);
        EXPECT_TRUE(api.messages.empty()) << name << " missing";
    }
}

TEST(WindowsWindowIcon, FindsTheFirstVisibleWindowOfAProcess) {
    FakeWin32 api;
    api.topLevel = {{7, false}, {8, true}, {7, true}, {7, true}};
    EXPECT_EQ(findProcessWindow(api, 7), &api.topLevel[2]);
    EXPECT_EQ(findProcessWindow(api, 8), &api.topLevel[1]);
    EXPECT_EQ(findProcessWindow(api, 9), nullptr);
    api.topLevel = {{7, false}};
    EXPECT_EQ(findProcessWindow(api, 7), nullptr) << "a hidden window is no answer";

    // Another process's window gets its icons posted: we never wait on it.
    ASSERT_TRUE(setWindowIcons(api, &api.topLevel[0], kPng, MessageDelivery::Post));
    ASSERT_EQ(api.messages.size(), 2u);
    for (std::uintptr_t which : {0u, 1u}) {
        const auto& m = api.messages[which];
        EXPECT_TRUE(m.posted);
        EXPECT_EQ(m.window, &api.topLevel[0]);
        EXPECT_EQ(m.message, 0x0080u);
        EXPECT_EQ(m.wParam, which);
        EXPECT_EQ(m.lParam, reinterpret_cast<std::intptr_t>(api.icons.at(which == 0 ? 32 : 256)));
    }
    EXPECT_EQ(std::count(api.lookups.begin(), api.lookups.end(), "user32.dll!SendMessageW"), 0);
    EXPECT_FALSE(setWindowIcons(api, nullptr, kPng, MessageDelivery::Post));
    api.missing.insert("user32.dll!PostMessageW");
    EXPECT_FALSE(setWindowIcons(api, &api.topLevel[0], kPng, MessageDelivery::Post));

    for (const char* name :
         {"user32.dll!EnumWindows", "user32.dll!GetWindowThreadProcessId", "user32.dll!IsWindowVisible"}) {
        FakeWin32 partial;
        partial.topLevel = {{7, true}};
        partial.missing.insert(name);
        EXPECT_EQ(findProcessWindow(partial, 7), nullptr) << name << " missing";
    }
}

TEST(WindowsWindowIcon, CreateIconReturnsTheHandleOrNull) {
    FakeWin32 api;
    win32::Handle icon = createWindowsIcon(api, kPng, 48);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon, api.icons.at(48));
    ASSERT_EQ(api.iconRequests.size(), 1u);
    EXPECT_EQ(api.iconRequests[0].width, 48);

    api.failingIconSizes.insert(16);
    EXPECT_EQ(createWindowsIcon(api, kPng, 16), nullptr);
    api.missing.insert("user32.dll!CreateIconFromResourceEx");
    EXPECT_EQ(createWindowsIcon(api, kPng, 48), nullptr);
}
