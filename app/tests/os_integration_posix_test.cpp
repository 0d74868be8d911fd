#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/os_integration.hpp"
#include "test_support.hpp"

using namespace locator;
using locator::testing::ScopedEnv;
using locator::testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A stand-in browser: writes its arguments, one per line, to a file next to it. Written
// to a temporary name and renamed, so that a reader never sees half of it.
struct FakeBrowser {
    TempDir dir;
    fs::path script = dir.path / "browser";
    fs::path out = dir.path / "opened";
    FakeBrowser() {
        std::ofstream(script) << "#!/bin/sh\n"
                              << "printf '%s\\n' \"$@\" > '" << out.string() << ".tmp'\n"
                              << "mv '" << out.string() << ".tmp' '" << out.string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
    }
    // What the browser was given, or nullopt when it has not run within two seconds.
    std::optional<std::string> opened() const {
        for (auto deadline = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < deadline;) {
            if (fs::exists(out)) {
                std::ifstream in(out);
                std::ostringstream s;
                s << in.rdbuf();
                return s.str();
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
};

}  // namespace

TEST(DefaultExportDirectory, DownloadsElseHome) {
    TempDir home;
    ScopedEnv env("HOME", home.path.c_str());
    EXPECT_EQ(defaultExportDirectory(), home.path.string());

    std::ofstream(home.path / "Downloads") << "not a folder";
    EXPECT_EQ(defaultExportDirectory(), home.path.string());

    fs::remove(home.path / "Downloads");
    fs::create_directory(home.path / "Downloads");
    EXPECT_EQ(defaultExportDirectory(), (home.path / "Downloads").string());
}

TEST(OpenInDefaultBrowser, RunsTheBrowserWithTheAddressAsOneArgument) {
    FakeBrowser browser;
    ScopedEnv env("BROWSER", browser.script.c_str());
    ASSERT_TRUE(openInDefaultBrowser("http://192.168.1.20"));
    EXPECT_EQ(browser.opened(), "http://192.168.1.20\n");
}

TEST(OpenInDefaultBrowser, NoShellSeesTheAddress) {
    FakeBrowser browser;
    // Only the first of several listed browsers is used.
    std::string list = browser.script.string() + ":/nonexistent/other-browser";
    ScopedEnv env("BROWSER", list.c_str());
    fs::path marker = browser.dir.path / "pwned";
    std::string url = "http://x/$(touch " + marker.string() + ");`touch " + marker.string() + "` two words";
    ASSERT_TRUE(openInDefaultBrowser(url));
    EXPECT_EQ(browser.opened(), url + "\n");
    EXPECT_FALSE(fs::exists(marker));
}

TEST(OpenInDefaultBrowser, MissingBrowserIsAnError) {
    ScopedEnv env("BROWSER", "/nonexistent/browser");
    auto r = openInDefaultBrowser("http://192.168.1.20");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "start /nonexistent/browser: not found");
}
