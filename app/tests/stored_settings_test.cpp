/*
 * Checks how the page's settings are kept in a JSON file: saved as a whole, read back by another
 * store, refused when they break a rule, and set aside when the file is damaged. Most tests use a
 * store on a path in a temporary folder; the last goes through the backend's operations and the
 * user's data folder. A refused save must leave the earlier entries as they were, so the tests
 * load again after each refusal.
 */
#include "core/stored_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/app.hpp"
#include "core/bound_operations.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"

using namespace locator;
namespace fs = std::filesystem;
using locator::testing::ScopedEnv;
using locator::testing::TempDir;

namespace {

// Reads in binary mode, so that the comparison is made byte by byte, without any change to line
// ends.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each value is a text, even where that text is itself JSON; the store does not look inside.
const tdl::Json kEntries = {{"lanFinder.developerScanSettings", R"({"officeSafeMode":false})"},
                            {"lanFinder.scanCompletion", "progress"}};
}  // namespace

TEST(StoredSettings, KeepsTheWholeSetAcrossStores) {
    TempDir dir;
    // The folder "nested" does not exist yet, so the save has to make it.
    const std::string path = utf8Path(dir.path / "nested" / "page-settings.json");
    StoredSettings store(path);
    EXPECT_EQ(store.load().value(), tdl::Json::object()) << "nothing stored yet";
    ASSERT_TRUE(store.save(kEntries));
    // Another start reads what this one wrote; a save replaces every entry.
    EXPECT_EQ(StoredSettings(path).load().value(), kEntries);
    ASSERT_TRUE(store.save({{"lanFinder.scanCompletion", "spinner"}}));
    EXPECT_EQ(StoredSettings(path).load().value(), (tdl::Json{{"lanFinder.scanCompletion", "spinner"}}));
}

TEST(StoredSettings, RefusesWhatThePageDoesNotKeepAndLosesNothing) {
    TempDir dir;
    StoredSettings store(utf8Path(dir.path / "page-settings.json"));
    ASSERT_TRUE(store.save(kEntries));
    tdl::Json many = tdl::Json::object();
    // Counting up to and including the limit gives one entry too many: 65 where 64 are allowed.
    for (size_t i = 0; i <= kMaxStoredSettingsEntries; ++i) many["lanFinder.k" + std::to_string(i)] = "v";
    // Each case breaks one rule. In the last, the value alone is as long as the limit for the
    // whole set, so its key and quotes carry it over.
    struct Case {
        tdl::Json entries;
        std::string message;
    } cases[] = {
        {tdl::Json::array({"x"}), "The settings could not be stored: the settings are not a set of entries."},
        {{{"other.key", "v"}}, "The settings could not be stored: the key \"other.key\" is not the page's."},
        {{{"lanFinder.n", 3}}, "The settings could not be stored: the entry \"lanFinder.n\" is not a text."},
        {many, "The settings could not be stored: more than 64 entries."},
        {{{"lanFinder.big", std::string(kMaxStoredSettingsBytes, 'x')}},
         "The settings could not be stored: more than 256 KiB."},
    };
    for (const auto& c : cases) {
        auto r = store.save(c.entries);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(store.load().value(), kEntries) << c.message;
    }
}

TEST(StoredSettings, ADamagedFileIsMovedAsideNotOverwritten) {
    TempDir dir;
    const fs::path file = dir.path / "page-settings.json";
    // Three kinds of damage: JSON that is cut off, an entry that is not a text, and a list in
    // place of an object.
    for (const std::string& damaged :
         {std::string("{\"lanFinder.a\": \"cut sho"), std::string(R"({"lanFinder.a": 1})"), std::string("[]")}) {
        // Replaces the good file saved in the round before. The file set aside then also exists
        // already, so moving the next one has to replace it.
        std::ofstream(file, std::ios::binary) << damaged;
        StoredSettings store(utf8Path(file));
        // Damage is not reported as an error: the load gives an empty set, and the old bytes
        // remain under the other name.
        EXPECT_EQ(store.load().value(), tdl::Json::object()) << damaged;
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(contents(dir.path / "page-settings.json.unreadable"), damaged);
        ASSERT_TRUE(store.save(kEntries));
        EXPECT_EQ(store.load().value(), kEntries);
    }
}

TEST(StoredSettings, AFolderThatCannotBeMadeIsNamed) {
    TempDir dir;
    std::ofstream(dir.path / "TESKDeviceLocator") << "a file where the folder goes";
    const std::string path = utf8Path(dir.path / "TESKDeviceLocator" / "page-settings.json");
    auto r = StoredSettings(path).save(kEntries);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("The settings could not be stored in " + path + ": ", 0), 0u)
        << r.error().message();
}

#ifndef _WIN32
// The page's two calls, against the user's data folder.
TEST(StoredSettings, ThePageReadsBackWhatItSavedThroughTheBackend) {
    TempDir dir;
    // Set before the operations are used and restored after them, so the test does not touch the
    // real user's settings.
    ScopedEnv data("XDG_DATA_HOME", utf8Path(dir.path).c_str());
    App app({"n", "v"});
    BoundOperations ops(app);
    EXPECT_EQ(ops.call("GetStoredSettings", tdl::Json::array()).value(), tdl::Json::object());
    // The outer array is the argument list; its one argument is the set of entries.
    ASSERT_TRUE(ops.call("SaveStoredSettings", tdl::Json::array({kEntries})));
    EXPECT_TRUE(fs::exists(dir.path / "TESKDeviceLocator" / "page-settings.json"));
    EXPECT_EQ(ops.call("GetStoredSettings", tdl::Json::array()).value(), kEntries);
    // A call without its argument is refused with the same message as a value that is not a set.
    auto refused = ops.call("SaveStoredSettings", tdl::Json::array());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "The settings could not be stored: the settings are not a set of entries.");
}
#endif
