#include "shell/browser_window.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/export_file.hpp"

using namespace locator;
using namespace std::string_literals;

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

TEST(BrowserWindow, SaveDialogGetsTheExportsFiltersNameAndExtension) {
    SaveDialogOptions options;
    options.defaultDirectory = R"(C:\Users\Zoë\Documents)";
    options.defaultFilename = "devices.csv";
    options.title = "Export";
    options.filters = exportFileFilters("devices.csv", "text/csv");
    auto request = saveDialogRequest(options);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->filter, u"CSV Files (*.csv)\0*.csv\0All Files (*.*)\0*.*\0\0"s);
    EXPECT_EQ(request->fileName, u"devices.csv");
    EXPECT_EQ(request->initialDirectory, u"C:\\Users\\Zoë\\Documents");
    EXPECT_EQ(request->title, u"Export");
    EXPECT_EQ(request->defaultExtension, u"csv");

    // No extension to add when the first filter takes any name, or there is none.
    options.filters = {{"All Files (*.*)", "*.*"}};
    EXPECT_EQ(saveDialogRequest(options)->defaultExtension, u"");
    options.filters.clear();
    EXPECT_EQ(saveDialogRequest(options)->filter, std::u16string(1, u'\0'));

    // Text the dialog cannot take is refused, not cut short.
    for (auto broken : {std::string("dev\0ices.csv", 12), std::string("devices\xFF.csv")}) {
        SaveDialogOptions bad = options;
        bad.defaultFilename = broken;
        EXPECT_FALSE(saveDialogRequest(bad)) << broken;
    }
    SaveDialogOptions badFilter = options;
    badFilter.filters = {{"CSV", std::string("*.c\0sv", 7)}};
    EXPECT_FALSE(saveDialogRequest(badFilter));
}

}  // namespace

TEST(BrowserWindow, TheNoEdgeNoticeCarriesThePageAddress) {
    const std::string url = "http://127.0.0.1:49152/#token=0123456789abcdef0123456789abcdef&save=dialog";
    const std::string notice = noEdgeNotice(url);
    EXPECT_EQ(notice.rfind(std::string(kNoEdgeNotice), 0), 0u);
    EXPECT_TRUE(notice.ends_with("\n" + url)) << notice;
}
