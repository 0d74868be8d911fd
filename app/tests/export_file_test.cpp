#include "core/export_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/app.hpp"
#include "core/bound_operations.hpp"
#include "platform/os_integration.hpp"
#include "tdl/strings.hpp"
#include "test_support.hpp"

using namespace locator;
using locator::testing::RecordingShell;
using locator::testing::ScopedEnv;
using locator::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const std::vector<SaveDialogFilter> kCsv = {{"CSV Files (*.csv)", "*.csv"}, {"All Files (*.*)", "*.*"}};
const std::vector<SaveDialogFilter> kJson = {{"JSON Files (*.json)", "*.json"}, {"All Files (*.*)", "*.*"}};
const std::vector<SaveDialogFilter> kText = {{"Text Files (*.txt)", "*.txt"}, {"All Files (*.*)", "*.*"}};

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

#ifndef _WIN32
// Keeps the process umask at a known value for the test and restores it afterwards.
struct ScopedUmask {
    mode_t saved;
    explicit ScopedUmask(mode_t m) : saved(umask(m)) {}
    ~ScopedUmask() { umask(saved); }
};
#endif

// An App whose shell records dialogs and opened addresses; HOME points at a scratch
// directory so that the dialog's default folder is ours to arrange (on Windows it is the
// Downloads known folder, tested in os_integration_windows_test.cpp).
struct StartedApp {
    TempDir home;
    ScopedEnv homeEnv{"HOME", utf8Path(home.path).c_str()};
    App app{{"n", "v"}};
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    StartedApp() { app.startup(shell); }
};

// The system's reason after "write <path>: " for a missing folder and for a folder in
// the file's place; on Windows only its presence is checked (wine words it otherwise).
#ifdef _WIN32
const char* const kNoSuchFolder = "";
const char* const kIsAFolder = "";
#else
const char* const kNoSuchFolder = "No such file or directory";
const char* const kIsAFolder = "Is a directory";
#endif
void expectWriteFailure(const tdl::Result<bool>& r, const std::string& path, const char* reason) {
    ASSERT_FALSE(r);
    const std::string prefix = "write " + path + ": ";
    EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
    EXPECT_GT(r.error().message().size(), prefix.size()) << r.error().message();
    if (*reason != '\0') {
        EXPECT_EQ(r.error().message(), prefix + reason);
    }
}

}  // namespace

TEST(ExportFileFilters, ExtensionDecidesThenMediaType) {
    struct Case {
        const char* name;
        const char* mimeType;
        const std::vector<SaveDialogFilter>* expected;
    } cases[] = {
        {"export.txt", "", &kText},
        {"export.txt", "text/plain", &kText},
        {"devices.csv", "application/json", &kCsv},  // the name's extension wins
        {"devices.json", "text/csv", &kJson},
        {"Devices.JSON", "", &kJson},  // compared in lower case
        {"DEVICES.CSV", "", &kCsv},
        {"devices", "application/JSON; charset=utf-8", &kJson},
        {"devices", "text/csv", &kCsv},
        {"devices", "application/vnd.json+csv", &kJson},  // json is asked first
        {"devices.txt", "text/csv", &kCsv},               // .txt is no CSV/JSON extension
        {"a.b/c", "", &kText},                            // the dot belongs to a folder
        {"a.csv\\c", "", &kText},
        {"devices.csv.bak", "", &kText},
        {"", "", &kText},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exportFileFilters(c.name, c.mimeType), *c.expected) << c.name << " / " << c.mimeType;
    }
}

TEST(ExportFileFilters, EnsureFileExtension) {
    struct Case {
        const char* path;
        const char* name;
        const char* expected;
    } cases[] = {
        {"/home/u/report", "devices.csv", "/home/u/report.csv"},
        {"/home/u/report.txt", "devices.csv", "/home/u/report.txt"},  // the user's choice stands
        {"/home/u/report.CSV", "devices.csv", "/home/u/report.CSV"},
        {"/home/u/dir.v2/report", "x.csv", "/home/u/dir.v2/report.csv"},
        {"C:\\Users\\u\\dir.v2\\report", "x.json", "C:\\Users\\u\\dir.v2\\report.json"},
        {"/home/u/report", "devices", "/home/u/report"},  // no extension to add
        {"/home/u/report", "a.b/c", "/home/u/report"},
        {"/home/u/.hidden", "x.csv", "/home/u/.hidden"},
        {"report", "Devices.JSON", "report.JSON"},  // appended as the name has it
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ensureFileExtension(c.path, c.name), c.expected) << c.path << " + " << c.name;
    }
}

TEST(ExportFileRequest, WrongTypesReadAsEmptyText) {
    auto full = tdl::Json::parse(R"({"filename":"d.csv","content":"a,b\n","mimeType":"text/csv"})");
    EXPECT_EQ(full.get<ExportFileRequest>(), (ExportFileRequest{"d.csv", "a,b\n", "text/csv"}));
    EXPECT_EQ(tdl::Json(full.get<ExportFileRequest>()), full);

    const char* odd[] = {
        R"({"filename":5,"content":null,"mimeType":["text/csv"]})",
        R"({"filename":{"x":1},"content":true,"mimeType":1.5})",
        R"([])",
        R"("d.csv")",
        R"(null)",
        R"(7)",
        R"({})",
    };
    for (const char* text : odd) {
        EXPECT_EQ(tdl::Json::parse(text).get<ExportFileRequest>(), ExportFileRequest{}) << text;
    }
}

TEST(SaveExportFile, FailsBeforeStartup) {
    App app({"n", "v"});
    auto r = app.SaveExportFile({"devices.csv", "x", "text/csv"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "application context is not ready");
}

TEST(SaveExportFile, DialogOptions) {
    StartedApp s;
    fs::create_directory(s.home.path / "Downloads");
    ASSERT_TRUE(s.app.SaveExportFile({"  devices.csv ", "x", "application/json"}));
    ASSERT_TRUE(s.app.SaveExportFile({" \t ", "x", ""}));
    ASSERT_TRUE(s.app.SaveExportFile({"", "{}", "application/json"}));

    ASSERT_EQ(s.shell->dialogs.size(), 3u);
    const auto& first = s.shell->dialogs[0];
    EXPECT_EQ(first.title, "Save Export");
    EXPECT_EQ(first.defaultFilename, "devices.csv");
#ifdef _WIN32
    EXPECT_EQ(first.defaultDirectory, defaultExportDirectory());
#else
    EXPECT_EQ(first.defaultDirectory, (s.home.path / "Downloads").string());
#endif
    EXPECT_EQ(first.filters, kCsv);
    EXPECT_TRUE(first.canCreateDirectories);
    EXPECT_FALSE(first.showHiddenFiles);
    EXPECT_EQ(s.shell->dialogs[1].defaultFilename, "export.txt");
    EXPECT_EQ(s.shell->dialogs[1].filters, kText);
    EXPECT_EQ(s.shell->dialogs[2].defaultFilename, "export.txt");
    EXPECT_EQ(s.shell->dialogs[2].filters, kJson);
}

#ifndef _WIN32
TEST(SaveExportFile, DialogStartsAtHomeWithoutDownloads) {
    StartedApp s;
    std::ofstream(s.home.path / "Downloads") << "a file, not a folder";
    ASSERT_TRUE(s.app.SaveExportFile({"devices.csv", "x", ""}));
    ASSERT_EQ(s.shell->dialogs.size(), 1u);
    EXPECT_EQ(s.shell->dialogs[0].defaultDirectory, s.home.path.string());
}
#endif

TEST(SaveExportFile, CancelWritesNothing) {
    StartedApp s;
    TempDir out;
    for (const char* answer : {"", "  ", "\t\n"}) {
        s.shell->dialogAnswer = std::string(answer);
        auto r = s.app.SaveExportFile({"devices.csv", "a,b\n", "text/csv"});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_FALSE(*r) << "answer " << tdl::quote(answer);
    }
    EXPECT_TRUE(fs::is_empty(out.path));
    EXPECT_EQ(s.shell->dialogs.size(), 3u);
}

TEST(SaveExportFile, WritesExactBytesWithTheNamesExtension) {
    StartedApp s;
#ifndef _WIN32
    ScopedUmask mask(022);
#endif
    TempDir out;
    const std::string content = std::string("ip,name\r\n192.168.1.20,\"Drucker \xC3\xBC\"\n") + '\0' + "end";

    s.shell->dialogAnswer = (out.path / "report").string();
    auto r = s.app.SaveExportFile({"devices.csv", content, "text/csv"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r);
    EXPECT_FALSE(fs::exists(out.path / "report"));
    EXPECT_EQ(readFile(out.path / "report.csv"), content);
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(stat((out.path / "report.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif

    // A name the user typed with an extension of its own is kept.
    s.shell->dialogAnswer = (out.path / "report.txt").string();
    ASSERT_TRUE(s.app.SaveExportFile({"devices.csv", "t", "text/csv"}));
    EXPECT_EQ(readFile(out.path / "report.txt"), "t");
    EXPECT_FALSE(fs::exists(out.path / "report.txt.csv"));
}

TEST(SaveExportFile, ReplacesAnExistingFile) {
    StartedApp s;
    TempDir out;
    fs::path target = out.path / "devices.json";
    std::ofstream(target) << "a much longer previous export that must not survive";
    s.shell->dialogAnswer = target.string();
    auto r = s.app.SaveExportFile({"devices.json", "[]", "application/json"});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r);
    EXPECT_EQ(readFile(target), "[]");

    // Empty content empties the file.
    ASSERT_TRUE(s.app.SaveExportFile({"devices.json", "", "application/json"}));
    EXPECT_EQ(fs::file_size(target), 0u);
}

TEST(SaveExportFile, FailuresCarryTheirMessage) {
    StartedApp s;
    TempDir out;

    s.shell->dialogAnswer = tdl::fail("The dialog could not be shown.");
    auto r = s.app.SaveExportFile({"devices.csv", "x", ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The dialog could not be shown.");

    std::string missing = (out.path / "no-such-folder" / "report").string();
    s.shell->dialogAnswer = missing;
    expectWriteFailure(s.app.SaveExportFile({"devices.csv", "x", ""}), missing + ".csv", kNoSuchFolder);

    // A folder where the file should go.
    fs::create_directory(out.path / "taken.csv");
    s.shell->dialogAnswer = (out.path / "taken.csv").string();
    expectWriteFailure(s.app.SaveExportFile({"devices.csv", "x", ""}), (out.path / "taken.csv").string(), kIsAFolder);
}

TEST(OpenDevicePage, OpensOnlyAddressLiterals) {
    StartedApp s;
    struct Case {
        const char* address;
        const char* url;
    } valid[] = {
        {"192.168.1.20", "http://192.168.1.20"},
        {"fe80::1", "http://[fe80::1]"},
        {" 10.0.0.1 ", "http://10.0.0.1"},
        {"\t2001:DB8::a\n", "http://[2001:DB8::a]"},
        {"::ffff:10.0.0.1", "http://[::ffff:10.0.0.1]"},
    };
    for (const auto& c : valid) {
        auto r = s.app.OpenDevicePage(c.address);
        ASSERT_TRUE(r) << c.address << ": " << r.error().message();
        ASSERT_FALSE(s.shell->openedURLs.empty());
        EXPECT_EQ(s.shell->openedURLs.back(), c.url);
    }
    EXPECT_EQ(s.shell->openedURLs.size(), std::size(valid));

    s.shell->openedURLs.clear();
    const char* invalid[] = {
        "printer.local",
        "",
        "   ",
        "1.2.3.4; rm -rf /",
        "$(x)",
        "`id`",
        "1.2.3.4 5.6.7.8",
        "[fe80::1]",
        "fe80::1%eth0",
        "1.2.3.4/24",
        "1.2.3.4:80/admin",
        "http://1.2.3.4",
        "1.2.3.4\n--new-window",
        "\xEF\xBC\x91.2.3.4",  // a full-width digit
        "abc",
        "deadbeef.cafe",
        "1.2.3.4.5",
        "1.2.3.256",
        "1:2:3",  // hex words and malformed literals
    };
    for (const char* address : invalid) {
        auto r = s.app.OpenDevicePage(address);
        ASSERT_FALSE(r) << tdl::quote(address);
        EXPECT_EQ(r.error().message(), "A valid device IP address is required.");
    }
    auto withNul = s.app.OpenDevicePage(std::string("1.2.3.4\0;x", 10));
    ASSERT_FALSE(withNul);
    EXPECT_TRUE(s.shell->openedURLs.empty());
}

TEST(OpenDevicePage, BeforeStartupValidatesThenFails) {
    App app({"n", "v"});
    auto bad = app.OpenDevicePage("printer.local");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "A valid device IP address is required.");
    auto good = app.OpenDevicePage("192.168.1.20");
    ASSERT_FALSE(good);
    EXPECT_EQ(good.error().message(), "application context is not ready");
}

TEST(ExportBoundOperations, SaveExportFile) {
    StartedApp s;
    TempDir out;
    BoundOperations ops(s.app);

    s.shell->dialogAnswer = (out.path / "list").string();
    auto saved =
        ops.call("SaveExportFile",
                 tdl::Json::parse(R"([{"filename":"devices.csv","content":"ip\n1.2.3.4\n","mimeType":"text/csv"}])"));
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(*saved, tdl::Json(true));
    EXPECT_EQ(readFile(out.path / "list.csv"), "ip\n1.2.3.4\n");

    // Whatever the page sends, the operation answers: here the request reads as empty,
    // the dialog proposes export.txt and the user cancels.
    s.shell->dialogAnswer = std::string();
    for (const char* args : {R"([])", R"([42])", R"([null])", R"(["devices.csv"])", R"([[1,2]])", R"({"filename":"x"})",
                             R"([{"filename":7,"content":[1]}])"}) {
        auto r = ops.call("SaveExportFile", tdl::Json::parse(args));
        ASSERT_TRUE(r) << args << ": " << r.error().message();
        EXPECT_EQ(*r, tdl::Json(false)) << args;
        EXPECT_EQ(s.shell->dialogs.back().defaultFilename, "export.txt") << args;
    }

    App cold({"n", "v"});
    BoundOperations coldOps(cold);
    auto early = coldOps.call("SaveExportFile", tdl::Json::parse(R"([{"filename":"d.csv"}])"));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), "application context is not ready");
}

TEST(ExportBoundOperations, OpenDevicePage) {
    StartedApp s;
    BoundOperations ops(s.app);
    auto r = ops.call("OpenDevicePage", tdl::Json::parse(R"(["fe80::1"])"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->is_null());
    ASSERT_EQ(s.shell->openedURLs, std::vector<std::string>{"http://[fe80::1]"});

    for (const char* args : {R"([])", R"([null])", R"([3232235796])", R"([["1.2.3.4"]])", R"([{"ip":"1.2.3.4"}])",
                             R"([true])", R"(["printer.local"])", R"("1.2.3.4")", R"(null)"}) {
        auto bad = ops.call("OpenDevicePage", tdl::Json::parse(args));
        ASSERT_FALSE(bad) << args;
        EXPECT_EQ(bad.error().message(), "A valid device IP address is required.") << args;
    }
    EXPECT_EQ(s.shell->openedURLs.size(), 1u);
}
