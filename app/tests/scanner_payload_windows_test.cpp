// The helper's unpacking and fallbacks on Windows, in a user folder whose name is not
// ASCII: every path the application builds must reach the system as the same folder.
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <fstream>

#include "platform/files.hpp"
#include "scan/scanner_payload.hpp"
#include "windows_test_support.hpp"

using namespace locator;
using locator::testing::ScopedSystemEnv;
using locator::testing::UnicodeTempDir;
namespace fs = std::filesystem;

// The payload is 100000 equal bytes, not a real program: unpacking goes by content and digest, so
// the file only has to come out with the right name and size.
TEST(WindowsScannerPayload, UnpacksIntoAUserFolderWithAnyName) {
    UnicodeTempDir cache;
    const std::string payload(100000, 'x');
    auto unpacked = extractEmbeddedScanner(payload, kScannerFileName, cache.utf8);
    ASSERT_TRUE(unpacked) << unpacked.error().message();
    // The expected path is joined from the folder's wide name and the payload's digest. If a step
    // on the way went through the ANSI code page, the two UTF-8 texts compared below would differ.
    const fs::path where =
        cache.path / L"TESKDeviceLocator" / L"scanner" / tdl::platform::wide(*payloadDigest(payload));
    EXPECT_EQ(*unpacked, tdl::platform::utf8((where / L"scanner.exe").native()));
    EXPECT_EQ(fs::file_size(where / L"scanner.exe"), payload.size());
    // One entry means scanner.exe alone; a temporary file left behind by the write would make it
    // two.
    EXPECT_EQ(std::distance(fs::directory_iterator(where), fs::directory_iterator()), 1);
    // Found again as it is.
    EXPECT_EQ(extractEmbeddedScanner(payload, kScannerFileName, cache.utf8).value_or(""), *unpacked);
}

TEST(WindowsScannerPayload, FallbacksInFoldersWithAnyName) {
    UnicodeTempDir places;
    fs::create_directories(places.path / L"bin" / L"scanner");
    const fs::path helper = places.path / L"bin" / L"scanner" / L"scanner.exe";
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before the lookup runs.
    std::ofstream(helper) << "MZ";
    FallbackPlaces p;
    p.executableDir = places.utf8 + "\\bin";
    // An empty payload is never unpacked: the fallbacks decide.
    EXPECT_EQ(resolveScannerPath("", p).value_or(""), tdl::platform::utf8(helper.native()));

    // The variable, read as the system holds it.
    ScopedSystemEnv env("TESK_SCANNER_PATH", ("  " + tdl::platform::utf8(helper.native()) + " ").c_str());
    // The variable was set with two spaces before the path and one after, and they must be gone
    // here.
    EXPECT_EQ(currentFallbackPlaces().environmentPath, tdl::platform::utf8(helper.native()));
    // Clearing p drops executableDir, which would lead to the same helper; now only the variable
    // can supply the answer.
    p = {};
    p.environmentPath = currentFallbackPlaces().environmentPath;
    EXPECT_EQ(resolveScannerPath("", p).value_or(""), tdl::platform::utf8(helper.native()));
}

TEST(WindowsScannerPayload, ANewHelperRemovesTheOldOnesButNotARunningOne) {
    UnicodeTempDir cache;
    const fs::path scanner = cache.path / L"TESKDeviceLocator" / L"scanner";
    fs::create_directories(scanner / L"0123456789abcdef");
    std::ofstream(scanner / L"0123456789abcdef" / L"scanner.exe") << "MZ old";
    fs::create_directories(scanner / L"notes");
    // A running program's file cannot be deleted: held open as the loader holds it.
    const fs::path running = scanner / L"fedcba9876543210" / L"scanner.exe";
    fs::create_directories(running.parent_path());
    std::ofstream(running) << "MZ running";
    // Sharing is for reading only. Without FILE_SHARE_DELETE, Windows refuses to delete the file
    // while this handle is open.
    HANDLE held = CreateFileW(running.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    const std::string payload(1000, 'n');
    auto unpacked = extractEmbeddedScanner(payload, kScannerFileName, cache.utf8);
    // Closed before the assertions, because a failing ASSERT leaves the test at once and an open
    // handle would keep the temporary folder from being removed.
    CloseHandle(held);
    ASSERT_TRUE(unpacked) << unpacked.error().message();
    EXPECT_TRUE(fs::exists(pathFromUtf8(*unpacked)));
    EXPECT_FALSE(fs::exists(scanner / L"0123456789abcdef"));
    EXPECT_TRUE(fs::exists(running));
    // The two old helpers sit in folders named by 16 hex digits; "notes" has no such name and must
    // stay.
    EXPECT_TRUE(fs::is_directory(scanner / L"notes"));
}

TEST(WindowsScannerPayload, ACacheThatCannotBeWrittenSaysWhatAndWhere) {
    UnicodeTempDir cache;
    fs::create_directories(cache.path / L"TESKDeviceLocator");
    // A plain file takes the name the folder needs, so the folder cannot be made whatever rights
    // the user running the test has.
    std::ofstream(cache.path / L"TESKDeviceLocator" / L"scanner") << "x";
    auto blocked = extractEmbeddedScanner(std::string(1000, 'n'), kScannerFileName, cache.utf8);
    ASSERT_FALSE(blocked);
    const std::string message = blocked.error().message();
    const std::string where = tdl::platform::utf8((cache.path / L"TESKDeviceLocator" / L"scanner").native());
    // The folder and the system's reason, as a sentence.
    EXPECT_EQ(message.rfind("Cannot write the helper to " + where + ": ", 0), 0u) << message;
    const std::string reason = message.substr(("Cannot write the helper to " + where + ": ").size());
    // Also guards reason[0] and back() below, which need a text that is not empty.
    ASSERT_GT(reason.size(), 2u) << message;
    EXPECT_TRUE(std::islower(static_cast<unsigned char>(reason[0]))) << message;
    EXPECT_EQ(reason.back(), '.') << message;
    EXPECT_EQ(reason.find(".."), std::string::npos) << message;
}
