// The desktop on Windows: the browser is opened through a stand-in shell call (a real
// one would reach the host's browser under wine), export folders come from stand-in
// known folders pointing at real ones.
#include "platform/os_integration_windows.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "platform/os_integration.hpp"
#include "tdl/strings.hpp"
#include "windows_test_support.hpp"

using namespace locator;
using locator::testing::ScopedSystemEnv;
using locator::testing::UnicodeTempDir;
namespace fs = std::filesystem;

namespace {

struct ShellCall {
    std::wstring verb, file;
    ULONG mask;
    bool parameters, directory;
};
std::vector<ShellCall> shellCalls;
DWORD shellFailure = 0;

BOOL WINAPI fakeShellExecuteEx(SHELLEXECUTEINFOW* request) {
    shellCalls.push_back({request->lpVerb, request->lpFile, request->fMask, request->lpParameters != nullptr,
                          request->lpDirectory != nullptr});
    SetLastError(shellFailure);
    return shellFailure == 0;
}

tdl::Status openWithFakeShell(const std::string& url, DWORD failure = 0) {
    shellCalls.clear();
    shellFailure = failure;
    return windows::openInDefaultBrowser({fakeShellExecuteEx}, url);
}

// Known folders the test names; the others fail.
std::vector<std::pair<const KNOWNFOLDERID*, std::wstring>> known;
HRESULT STDAPICALLTYPE fakeKnownFolder(REFKNOWNFOLDERID id, DWORD, HANDLE, PWSTR* path) {
    *path = nullptr;
    for (const auto& [folder, value] : known) {
        if (IsEqualGUID(id, *folder)) *path = _wcsdup(value.c_str());
    }
    return *path != nullptr ? S_OK : E_FAIL;
}
void STDAPICALLTYPE fakeFree(LPVOID memory) { free(memory); }

}  // namespace

TEST(WindowsOsIntegration, WebAddressesGoToTheShellAsTheyAre) {
    for (const char* url : {"http://192.168.1.20", "http://[fe80::1]", "HTTPS://192.168.1.20:8443/setup?a=1&b=%20"}) {
        ASSERT_TRUE(openWithFakeShell(url)) << url;
        ASSERT_EQ(shellCalls.size(), 1u) << url;
        EXPECT_EQ(shellCalls[0].verb, L"open");
        EXPECT_EQ(shellCalls[0].file, tdl::platform::wide(url));
        EXPECT_FALSE(shellCalls[0].parameters || shellCalls[0].directory);
        // No error dialog; done before returning (a server thread has no message loop).
        EXPECT_EQ(shellCalls[0].mask, static_cast<ULONG>(SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI));
    }
}

TEST(WindowsOsIntegration, AnythingElseNeverReachesTheShell) {
    const std::string refused[] = {
        "file:///C:/Windows/System32/calc.exe",
        "C:\\Windows\\System32\\calc.exe",
        "calc",
        "ms-settings:network",
        "javascript:alert(1)",
        "http:",
        "http://a b",                         // would split on a browser's command line
        "http://a\"--renderer-cmd-prefix=x",  // would end a quoted argument
        "http://a\r\nb",
        "http://zo\xC3\xAB.example",  // not what callers pass (an address literal)
        "",
    };
    for (const auto& url : refused) {
        auto r = openWithFakeShell(url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error().message(), "open " + tdl::quote(url) + ": not an http or https address");
        EXPECT_TRUE(shellCalls.empty()) << url;
    }
    auto failed = openWithFakeShell("http://192.168.1.20", ERROR_NO_ASSOCIATION);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message().rfind("open http://192.168.1.20: ", 0), 0u) << failed.error().message();
    EXPECT_NE(failed.error().message().find("(error 1155)"), std::string::npos) << failed.error().message();
}

TEST(WindowsOsIntegration, ExportsGoToDownloadsElseTheProfile) {
    UnicodeTempDir profile;
    const fs::path downloads = profile.path / L"Downloads";
    const windows::FolderApi api{fakeKnownFolder, fakeFree};
    known = {{&FOLDERID_Downloads, downloads.native()}, {&FOLDERID_Profile, profile.path.native()}};
    EXPECT_EQ(windows::defaultExportDirectory(api), profile.utf8) << "Downloads does not exist yet";
    fs::create_directory(downloads);
    EXPECT_EQ(windows::defaultExportDirectory(api), tdl::platform::utf8(downloads.native()));

    known = {{&FOLDERID_Profile, profile.path.native()}};
    EXPECT_EQ(windows::defaultExportDirectory(api), profile.utf8);
    known = {};
    ScopedSystemEnv env("USERPROFILE", profile.utf8.c_str());
    EXPECT_EQ(windows::defaultExportDirectory(api), profile.utf8);
    ScopedSystemEnv none("USERPROFILE", nullptr);
    EXPECT_EQ(windows::defaultExportDirectory(api), "");
}

TEST(WindowsOsIntegration, PlatformIsWindows) {
    EXPECT_STREQ(platformName(), "windows");
    EXPECT_STREQ(architectureName(), "amd64");
}
