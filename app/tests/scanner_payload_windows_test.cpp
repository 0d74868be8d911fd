// The helper's unpacking and fallbacks on Windows, in a user folder whose name is not
// ASCII: every path the application builds must reach the system as the same folder.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/files.hpp"
#include "scan/scanner_payload.hpp"
#include "windows_test_support.hpp"

using namespace locator;
using locator::testing::ScopedSystemEnv;
using locator::testing::UnicodeTempDir;
namespace fs = std::filesystem;

TEST(WindowsScannerPayload, UnpacksIntoAUserFolderWithAnyName) {
    UnicodeTempDir cache;
    const std::string payload(100000, 'x');
    auto unpacked = extractEmbeddedScanner(payload, kScannerFileName, cache.utf8);
    ASSERT_TRUE(unpacked) << unpacked.error().message();
    const fs::path where =
        cache.path / L"TESKDeviceLocator" / L"scanner" / tdl::platform::wide(*payloadDigest(payload));
    EXPECT_EQ(*unpacked, tdl::platform::utf8((where / L"scanner.exe").native()));
    EXPECT_EQ(fs::file_size(where / L"scanner.exe"), payload.size());
    EXPECT_EQ(std::distance(fs::directory_iterator(where), fs::directory_iterator()), 1);
    // Found again as it is.
    EXPECT_EQ(extractEmbeddedScanner(payload, kScannerFileName, cache.utf8).value_or(""), *unpacked);
}

TEST(WindowsScannerPayload, FallbacksInFoldersWithAnyName) {
    UnicodeTempDir places;
    fs::create_directories(places.path / L"bin" / L"scanner");
    const fs::path helper = places.path / L"bin" / L"scanner" / L"scanner.exe";
    std::ofstream(helper) << "MZ";
    FallbackPlaces p;
    p.executableDir = places.utf8 + "\\bin";
    // An empty payload is never unpacked: the fallbacks decide.
    EXPECT_EQ(resolveScannerPath("", p).value_or(""), tdl::platform::utf8(helper.native()));

    // The variable, read as the system holds it.
    ScopedSystemEnv env("TESK_SCANNER_PATH", ("  " + tdl::platform::utf8(helper.native()) + " ").c_str());
    EXPECT_EQ(currentFallbackPlaces().environmentPath, tdl::platform::utf8(helper.native()));
    p = {};
    p.environmentPath = currentFallbackPlaces().environmentPath;
    EXPECT_EQ(resolveScannerPath("", p).value_or(""), tdl::platform::utf8(helper.native()));
}
