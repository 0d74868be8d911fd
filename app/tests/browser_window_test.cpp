#include "shell/browser_window.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/export_file.hpp"
#include "shell/single_instance.hpp"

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

TEST(BrowserWindow, AFallbackNoticeSaysWhatFailedAndWhereWithThePageAddress) {
    const std::string url = "http://127.0.0.1:49152/#token=00ff&save=dialog";
    const std::string local = R"(C:\Users\Zoë\AppData\Local)";
    const std::string profile = local + R"(\TESKDeviceLocator\Browser)";
    const std::string edge = R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)";
    const std::string keep = "\n\nKeep this message open while you use it. Click OK to close TESK Device Locator.";
    const std::string again = "\n\nIf you close its tab, open this address again (Ctrl+C copies this message):\n" + url;
    const std::string byHand = "\n\nOpen this address in your browser (Ctrl+C copies this message):\n" + url;
    struct Case {
        const char* name;
        std::string problem, openError, notice;
    } cases[] = {
        {"no Edge", "", "", std::string(kNoEdgeNotice) + again},
        {"profile folder refused", profileFolderProblem(profile, "mkdir " + profile + ": Access is denied (error 5)"),
         "",
         "Cannot make the window's profile folder " + profile +
             ": access is denied (error 5). TESK Device Locator opened in your default browser instead." + keep +
             again},
        {"a file where a folder above it goes",
         profileFolderProblem(profile,
                              "mkdir " + local + R"(\TESKDeviceLocator: The directory name is invalid (error 267))"),
         "",
         "Cannot make the window's profile folder " + profile + ", as " + local +
             R"(\TESKDeviceLocator cannot be used: the directory name is invalid (error 267).)" +
             " TESK Device Locator opened in your default browser instead." + keep + again},
        {"an error of another shape", profileFolderProblem(profile, "NUL: no such device."), "",
         "Cannot make the window's profile folder " + profile +
             ": NUL: no such device. TESK Device Locator opened in your default browser instead." + keep + again},
        {"no cache folder", profileRootProblem("neither the local application data folder nor %LOCALAPPDATA% is known"),
         "",
         "Cannot find a folder for the window's profile: neither the local application data folder nor "
         "%LOCALAPPDATA% is known. TESK Device Locator opened in your default browser instead." +
             keep + again},
        {"Edge would not start",
         browserStartProblem(edge, "start " + edge + ": Windows cannot access the specified device (error 1)"), "",
         "Cannot start Microsoft Edge (" + edge +
             "): Windows cannot access the specified device (error 1). TESK Device Locator opened in your "
             "default browser instead." +
             keep + again},
        {"no Edge, and the default browser failed", "", "open " + url + ": No application is associated (error 1155)",
         "Microsoft Edge was not found, and your default browser did not open TESK Device Locator: open " + url +
             ": No application is associated (error 1155)." + keep + byHand},
        {"profile refused, and the default browser failed",
         profileFolderProblem(profile, "mkdir " + profile + ": Access is denied (error 5)"), "Access is denied.",
         "Cannot make the window's profile folder " + profile +
             ": access is denied (error 5). Your default browser did not open it either: access is denied." + keep +
             byHand},
    };
    for (const auto& c : cases) EXPECT_EQ(fallbackNotice(c.problem, url, c.openError), c.notice) << c.name;
}

TEST(SingleInstance, NamesTheMutexInTheSessionAndTheWindowAfterTheUser) {
    EXPECT_EQ(instanceNames("S-1-5-21-1-2-3-1001"), (InstanceNames{R"(Local\TESKDeviceLocator-S-1-5-21-1-2-3-1001)",
                                                                   "TESKDeviceLocator-S-1-5-21-1-2-3-1001"}));
}

TEST(SingleInstance, ASecondStartHandsOverToTheFirstOrTakesOverWhenItEnds) {
    using Claim = InstanceApi::Claim;
    struct Case {
        const char* name;
        Claim claim;
        int windowAfter;    // tries before the first copy's window is there; -1: never
        int releasedAfter;  // waits before the first copy lets go; -1: never
        bool posted;
        InstanceRole role;
        int asked;  // requests posted
    } cases[] = {
        {"first start", Claim::Owned, 0, -1, true, InstanceRole::First, 0},
        {"no mutex to be had", Claim::Failed, 0, -1, true, InstanceRole::First, 0},
        {"first copy's window there", Claim::Taken, 0, -1, true, InstanceRole::HandedOver, 1},
        {"first copy still starting", Claim::Taken, 3, -1, true, InstanceRole::HandedOver, 1},
        {"request refused", Claim::Taken, 0, -1, false, InstanceRole::NoAnswer, 1},
        {"first copy ending", Claim::Taken, -1, 2, true, InstanceRole::First, 0},
        {"first copy hung", Claim::Taken, -1, -1, true, InstanceRole::NoAnswer, 0},
    };
    for (const auto& c : cases) {
        int window = 0, asked = 0, waits = 0, tries = 0;
        std::vector<std::string> claimed, searched;
        InstanceApi api;
        api.claim = [&](const std::string& name) {
            claimed.push_back(name);
            return c.claim;
        };
        api.findWindow = [&](const std::string& title) -> void* {
            searched.push_back(title);
            return c.windowAfter >= 0 && tries++ >= c.windowAfter ? &window : nullptr;
        };
        api.takeOver = [&](std::chrono::milliseconds wait) {
            EXPECT_EQ(wait, std::chrono::milliseconds(100)) << c.name;
            return c.releasedAfter >= 0 && waits++ >= c.releasedAfter;
        };
        api.askToShow = [&](void* w) {
            EXPECT_EQ(w, &window) << c.name;
            ++asked;
            return c.posted;
        };
        const InstanceNames names{"Local\\m", "w"};
        EXPECT_EQ(claimInstance(api, names, std::chrono::seconds(1)), c.role) << c.name;
        EXPECT_EQ(claimed, std::vector<std::string>{"Local\\m"}) << c.name;
        EXPECT_EQ(asked, c.asked) << c.name;
        // Bounded: a hung first copy is given up on after the patience (1 s in 100 ms steps).
        EXPECT_LE(searched.size(), 10u) << c.name;
        if (c.claim != Claim::Taken) {
            EXPECT_TRUE(searched.empty()) << c.name;
        }
        for (const auto& t : searched) EXPECT_EQ(t, "w") << c.name;
    }
}

TEST(SingleInstance, ARequestShowsThePageWhereverItIs) {
    std::vector<std::string> did;
    int browserWindow = 0;
    bool windowShown = true;
    ShownPage shown({
        .browserWindow = [&](int id) -> void* {
            did.push_back("look " + std::to_string(id));
            return windowShown ? &browserWindow : nullptr;
        },
        .bringToFront = [&](void* w) { did.push_back(w == &browserWindow ? "front" : "front elsewhere"); },
        .startBrowserAgain = [&] { did.push_back("start again"); },
        .openInDefaultBrowser = [&] { did.push_back("open default"); },
    });
    auto request = [&] {
        did.clear();
        shown.showAgain();
        return did;
    };
    using List = std::vector<std::string>;
    EXPECT_EQ(request(), List{}) << "still starting: its window is on its way";
    shown.inBrowser(42);
    EXPECT_EQ(request(), (List{"look 42", "front"}));
    windowShown = false;  // the browser runs on with no window of ours
    EXPECT_EQ(request(), (List{"look 42", "start again"}));
    shown.ended();
    EXPECT_EQ(request(), List{}) << "ending";
    shown.inDefaultBrowser();
    EXPECT_EQ(request(), List{"open default"}) << "its tab may be closed";
    shown.ended();
    EXPECT_EQ(request(), List{});
}
