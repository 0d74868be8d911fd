// The system's own function lookup, under the start-up integration it serves.
#include <windows.h>
// After windows.h, whose types it uses.
#include <gtest/gtest.h>
#include <shobjidl.h>

#include "shell/windows_integration.hpp"

using namespace locator;

TEST(WindowsSystemLookup, FindsSystemFunctionsAndNothingElse) {
    Win32Api& api = systemWin32Api();
    EXPECT_EQ(api.procedure("user32.dll", "FindWindowW"),
              reinterpret_cast<win32::Procedure>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "FindWindowW")));
    EXPECT_NE(api.procedure("shell32.dll", "SetCurrentProcessExplicitAppUserModelID"), nullptr);
    EXPECT_EQ(api.procedure("user32.dll", "NoSuchFunction"), nullptr);
    EXPECT_EQ(api.procedure("no-such-library.dll", "FindWindowW"), nullptr);
    // Only bare names: a path would load whatever file it names.
    for (const char* path :
         {"C:\\Windows\\System32\\user32.dll", "C:user32.dll", ".\\user32.dll", "../user32.dll", ""}) {
        EXPECT_EQ(api.procedure(path, "FindWindowW"), nullptr) << path;
    }
}

TEST(WindowsSystemLookup, SetsTheProcessIdentity) {
    configureWindowsAppIdentity(systemWin32Api());
    PWSTR id = nullptr;
    const HRESULT read = GetCurrentProcessExplicitAppUserModelID(&id);
    if (read == E_NOTIMPL) GTEST_SKIP() << "this system (wine) keeps no identity to read back";
    ASSERT_EQ(read, S_OK);
    EXPECT_STREQ(id, L"com.tesk.DeviceLocator");
    CoTaskMemFree(id);
}
