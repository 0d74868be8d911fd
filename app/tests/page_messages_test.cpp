// The window's message channel: whatever the page posts gets a reply, never a crash.
#include "shell/page_messages.hpp"

#include <gtest/gtest.h>

#include "core/app.hpp"
#include "core/bound_operations.hpp"
#include "shell/page_files.hpp"

namespace locator {
namespace {

tdl::Json answer(const BoundOperations& ops, std::string_view message) {
    return tdl::parseJson(answerPageCall(ops, parsePageCall(message))).value();
}

class PageMessagesTest : public ::testing::Test {
protected:
    App app{AppMetadata{"tesk-device-locator", "1.2.3"}};
    BoundOperations ops{app};
};

TEST_F(PageMessagesTest, CallsAreAnsweredByTheirId) {
    auto reply = answer(ops, R"({"id": 7, "method": "GetAppInfo", "params": []})");
    EXPECT_EQ(reply["id"], 7);
    EXPECT_EQ(reply["result"]["version"], "1.2.3");
    EXPECT_FALSE(reply.contains("error"));

    // Arguments are optional for operations without any.
    EXPECT_EQ(answer(ops, R"({"id": 8, "method": "GetAppInfo"})")["result"]["name"], "tesk-device-locator");

    reply = answer(ops,
                   R"({"id": 9, "method": "ValidateScanTargets", "params": [{"targetRange": "10.0.0.1-10.0.0.300"}]})");
    EXPECT_EQ(reply["id"], 9);
    ASSERT_TRUE(reply.contains("error"));
    EXPECT_FALSE(reply["error"].get<std::string>().empty());
}

TEST_F(PageMessagesTest, BadMessagesGetAnErrorReply) {
    struct Case {
        std::string message;
        tdl::Json id;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"not json", nullptr, "message is not a JSON object"},
        {"[1, 2]", nullptr, "message is not a JSON object"},
        {R"({"id": 1})", 1, "message names no method"},
        {R"({"id": 2, "method": 5})", 2, "message names no method"},
        {R"({"id": 3, "method": "GetAppInfo", "params": {"a": 1}})", 3, "params must be a JSON array of arguments"},
        {R"({"id": 4, "method": "DeleteEverything", "params": []})", 4, "Missing backend method: DeleteEverything"},
        // An id the page cannot match is not echoed.
        {R"({"id": "x", "method": "Nope"})", nullptr, "Missing backend method: Nope"},
        {std::string(100000, '['), nullptr, "message is not a JSON object"},
        // Text that is not UTF-8 is not JSON.
        {"{\"id\": 5, \"method\": \"\xff\xfe\"}", nullptr, "message is not a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message.substr(0, 60));
        auto reply = answer(ops, c.message);
        EXPECT_EQ(reply["id"], c.id);
        EXPECT_EQ(reply.value("error", ""), c.error);
        EXPECT_FALSE(reply.contains("result"));
    }
    EXPECT_EQ(answer(ops, std::string(2 << 20, ' '))["error"], "message too large");
}

TEST_F(PageMessagesTest, ArgumentsOfTheWrongShapeNeverCrash) {
    // Each either normalises to defaults or is refused with a message.
    for (
        const char* message : {
            R"({"id": 1, "method": "GetEffectiveScanProfile", "params": [5]})",
            R"({"id": 2, "method": "GetEffectiveScanProfile", "params": [{"officeSafeMode": "yes", "serviceTypes": 3}]})",
            R"({"id": 3, "method": "ValidateScanTargets", "params": ["x"]})",
            R"({"id": 4, "method": "ValidateScanTargets", "params": [{"interfaceNames": [1, null], "targetRange": 42}]})",
            R"({"id": 5, "method": "OpenDevicePage", "params": [{"ip": "1.2.3.4"}]})",
            R"({"id": 6, "method": "SaveExportFile", "params": [[1, 2, 3]]})",
        }) {
        SCOPED_TRACE(message);
        auto reply = answer(ops, message);
        EXPECT_TRUE(reply.contains("result") || reply.contains("error"));
        EXPECT_NE(reply["id"], nullptr);
    }
}

TEST(PageFilesTest, ServesOnlyTheEmbeddedFiles) {
    const tdl::EmbeddedFile files[] = {{"index.html", "<p>hi</p>"}, {"assets/app-icon.png", "PNG"}};
    PageFiles page(files);
    ASSERT_TRUE(page.find("/"));
    EXPECT_EQ(page.find("/")->data, "<p>hi</p>");
    EXPECT_EQ(page.find("/")->contentType, "text/html; charset=utf-8");
    EXPECT_EQ(page.find("/assets/app-icon.png")->contentType, "image/png");
    for (const char* path : {"/missing.js", "/../index.html", "/etc/passwd", "//index.html", "/assets/"}) {
        EXPECT_FALSE(page.find(path)) << path;
    }
}

}  // namespace
}  // namespace locator
