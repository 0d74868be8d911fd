#include "shell/browser_window.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace locator;

namespace {

struct EdgeCase {
    const char* name;
    std::map<RegistryRoot, std::string> registered;
    std::set<std::string> files;
    std::optional<std::string> found;
};

TEST(BrowserWindow, FindsEdgeThroughTheUsersRegistrationBeforeTheMachines) {
    const std::string user = R"(C:\Users\Zoë\AppData\Local\Microsoft\Edge\Application\msedge.exe)";
    const std::string machine = R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)";
    const std::vector<EdgeCase> cases = {
        {"user first",
         {{RegistryRoot::CurrentUser, user}, {RegistryRoot::LocalMachine, machine}},
         {user, machine},
         user},
        {"machine only", {{RegistryRoot::LocalMachine, machine}}, {machine}, machine},
        {"user's program gone",
         {{RegistryRoot::CurrentUser, user}, {RegistryRoot::LocalMachine, machine}},
         {machine},
         machine},
        {"quoted value", {{RegistryRoot::LocalMachine, " \"" + machine + "\" "}}, {machine}, machine},
        {"blank value", {{RegistryRoot::CurrentUser, "  "}}, {""}, std::nullopt},
        {"nothing registered", {}, {machine}, std::nullopt},
        {"registered but missing", {{RegistryRoot::LocalMachine, machine}}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::string> keys;
        auto read = [&](RegistryRoot root, std::string_view key) -> std::optional<std::string> {
            keys.emplace_back(key);
            auto it = c.registered.find(root);
            if (it == c.registered.end()) return std::nullopt;
            return it->second;
        };
        auto exists = [&](const std::string& path) { return c.files.contains(path); };
        EXPECT_EQ(findEdge(read, exists), c.found) << c.name;
        ASSERT_FALSE(keys.empty()) << c.name;
        for (const auto& k : keys) EXPECT_EQ(k, kEdgeAppPathKey) << c.name;
    }
}

TEST(BrowserWindow, StartsAnAppWindowOfTheWindowsSizeWithItsOwnProfile) {
    WindowOptions window;
    const std::string url = "http://127.0.0.1:51234/#token=00ff";
    EXPECT_EQ(
        appWindowArguments(R"(C:\Edge\msedge.exe)", url, R"(C:\Users\A B\Cache\TESKDeviceLocator\Browser)", window),
        (std::vector<std::string>{R"(C:\Edge\msedge.exe)", "--app=" + url,
                                  R"(--user-data-dir=C:\Users\A B\Cache\TESKDeviceLocator\Browser)",
                                  "--window-size=1440,900", "--no-first-run", "--no-default-browser-check"}));
    EXPECT_EQ(browserProfileDirectory(R"(C:\Users\A B\AppData\Local)"),
              R"(C:\Users\A B\AppData\Local\TESKDeviceLocator\Browser)");
}

}  // namespace
