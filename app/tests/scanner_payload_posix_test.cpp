// The helper's cache on Linux: old helpers leave it, links out of it are never followed,
// and a cache that cannot be written says so up to the find's error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/cache_cleanup.hpp"
#include "scan/scanner_client.hpp"
#include "scan/scanner_payload.hpp"
#include "test_support.hpp"

using namespace locator;
using locator::testing::ScopedEnv;
using locator::testing::TempDir;
namespace fs = std::filesystem;

namespace {
// Runs f where the system's permissions hold: as root (how the suites run here) in a
// child process of an unprivileged user, who may not write a folder of root's. Returns
// what f returned.
std::string unprivileged(const std::function<std::string()>& f) {
    if (geteuid() != 0) return f();
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        const std::string text = f();
        if (write(out[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(4);
        _exit(0);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + std::to_string(status);
    return text;
}

// Hands a tree to the unprivileged user when there is one.
void giveAway(const fs::path& p) {
    if (geteuid() == 0 && lchown(p.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown " << p;
}
}  // namespace

TEST(ScannerPayloadPosix, ANewHelperRemovesTheOldOnesButNotWhatItCannotOrMayNot) {
    TempDir cache;
    TempDir outside;
    fs::permissions(cache.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path scanner = cache.path / "TESKDeviceLocator" / "scanner";
    fs::create_directories(scanner / "0123456789abcdef" / "sub");
    std::ofstream(scanner / "0123456789abcdef" / "scanner") << "old";
    std::ofstream(outside.path / "precious") << "x";
    // A link inside an old folder goes with it, as a link; what it names stays.
    fs::create_directory_symlink(outside.path, scanner / "0123456789abcdef" / "sub" / "out");
    // A link that looks like a digest folder is not ours to follow or remove.
    fs::create_directory_symlink(outside.path, scanner / "aaaaaaaaaaaaaaaa");
    // Nor is what is not named like one.
    fs::create_directories(scanner / "notes");
    for (const auto& p : {cache.path / "TESKDeviceLocator", scanner, scanner / "notes", scanner / "aaaaaaaaaaaaaaaa"})
        giveAway(p);
    for (const auto& p : fs::recursive_directory_iterator(scanner / "0123456789abcdef")) giveAway(p.path());
    giveAway(scanner / "0123456789abcdef");
    // One that cannot be removed (on Windows: its helper is running) stays for later.
    const fs::path locked = scanner / "fedcba9876543210";
    fs::create_directories(locked);
    std::ofstream(locked / "scanner") << "running";
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);

    const std::string payload(1000, 'n');
    const std::string result = unprivileged([&] {
        auto unpacked = extractEmbeddedScanner(payload, "scanner", utf8Path(cache.path));
        return unpacked ? *unpacked : "error: " + unpacked.error().message();
    });
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(result, utf8Path(scanner / *payloadDigest(payload) / "scanner"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(scanner / "0123456789abcdef")));
    EXPECT_TRUE(fs::exists(locked / "scanner"));
    EXPECT_TRUE(fs::is_symlink(scanner / "aaaaaaaaaaaaaaaa"));
    EXPECT_TRUE(fs::is_directory(scanner / "notes"));
    EXPECT_TRUE(fs::exists(outside.path / "precious"));

    // A scanner folder that is itself a link leads out of ours: nothing there goes.
    TempDir elsewhere;
    fs::create_directories(elsewhere.path / "0123456789abcdef");
    fs::create_directory_symlink(elsewhere.path, outside.path / "scanner");
    removeOtherScannerFolders(utf8Path(outside.path / "scanner"), "fedcba9876543210");
    EXPECT_TRUE(fs::is_directory(elsewhere.path / "0123456789abcdef"));
}

TEST(ScannerPayloadPosix, ACacheThatCannotBeWrittenIsTheFindsError) {
    TempDir dir;
    fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path file = dir.path / "file";
    std::ofstream(file) << "x";
    const fs::path readOnly = dir.path / "read-only";
    fs::create_directories(readOnly);
    fs::permissions(readOnly,
                    fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
    const fs::path blocked = dir.path / "blocked";
    fs::create_directories(blocked / "TESKDeviceLocator");
    std::ofstream(blocked / "TESKDeviceLocator" / "scanner") << "x";
    struct Case {
        fs::path cacheHome;
        std::string reason;
    };
    const Case cases[] = {
        {file, "not a directory."},        // a file where the cache folder should be
        {blocked, "not a directory."},     // a file in the scanner folder's place
        {readOnly, "permission denied."},  // a folder the user may not write
    };
    ScopedEnv noFallback("TESK_SCANNER_PATH", nullptr);
    setScannerPathResolver(nullptr);
    setEmbeddedScannerPayload("payload");
    for (const auto& c : cases) {
        ScopedEnv cache("XDG_CACHE_HOME", c.cacheHome.c_str());
        // Reported as it is by a one-shot run (and a stream: the same path).
        const std::string message = unprivileged([] {
            auto r = runScannerJSON(tdl::Context::background(), {"interfaces"});
            return r ? std::string("no error") : r.error().message();
        });
        EXPECT_EQ(message, "Cannot write the helper to " + utf8Path(c.cacheHome / "TESKDeviceLocator" / "scanner") +
                               ": " + c.reason);
    }
    setEmbeddedScannerPayload("");
    // With no payload there is nothing to unpack: the helper is missing.
    EXPECT_EQ(runScannerJSON(tdl::Context::background(), {"interfaces"}).error().message(), kScannerNotFound);
}

TEST(ScannerPayloadPosix, RemovingTheCacheLeavesWhatLinksPointAt) {
    TempDir home;
    TempDir outside;
    std::ofstream(outside.path / "precious") << "x";
    const fs::path ours = home.path / "TESKDeviceLocator";
    fs::create_directories(ours / "Browser" / "Default");
    std::ofstream(ours / "Browser" / "Default" / "Preferences") << "{}";
    fs::create_directory_symlink(outside.path, ours / "Browser" / "out");
    fs::create_symlink(outside.path / "precious", ours / "file-link");
    ScopedEnv cache("XDG_CACHE_HOME", home.path.c_str());
    EXPECT_EQ(removeCacheFolder(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(ours)));
    EXPECT_TRUE(fs::exists(outside.path / "precious"));
    // Nothing there is nothing to do.
    EXPECT_EQ(removeCacheFolder(), 0);
}
