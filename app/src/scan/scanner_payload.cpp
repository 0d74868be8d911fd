#include "scan/scanner_payload.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/cache_cleanup.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "tdl/strings.hpp"

namespace locator {

namespace fs = std::filesystem;

namespace {
// A file, or a link to one, that is not a folder: what stat() would call one.
bool isFile(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !fs::is_directory(p, ec);
}
}  // namespace

tdl::Result<std::string> payloadDigest(std::string_view payload) {
    auto digest = sha256(payload);
    if (!digest) return tdl::fail(digest.error());
    return hexDigits(std::span(*digest).first(8));
}

namespace {
bool isDigestName(const std::string& name) {
    return name.size() == 16 && std::all_of(name.begin(), name.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The system's reason as the end of our sentence.
std::string sentenceEnd(std::string_view reason) {
    std::string text = tdl::midSentence(reason);
    return (text.empty() ? "unknown error" : text) + ".";
}

// What the page shows when the helper cannot be put in its place: the folder and the
// system's reason, which say what the user can fix.
tdl::Error cannotWrite(const std::string& scannerDir, const tdl::Error& why) {
    // "mkdir <path>: <reason>": the folder is named once, the one of ours.
    const auto failure = tdl::splitFailure("mkdir", why.message());
    return tdl::Error("Cannot write the helper to " + scannerDir + ": " +
                      sentenceEnd(failure ? failure->second : why.message()));
}

tdl::Result<std::string> extractWithDigest(std::string_view payload, std::string_view fileName,
                                           const std::string& cacheRoot, const std::string& digest) {
    const fs::path scannerPath = pathFromUtf8(cacheRoot) / kAppFolderName / "scanner";
    const fs::path dirPath = scannerPath / digest;
    const fs::path targetPath = dirPath / pathFromUtf8(fileName);
    const std::string scannerDir = utf8Path(scannerPath);
    const std::string dir = utf8Path(dirPath);
    const std::string target = utf8Path(targetPath);
    std::error_code ec;
    if (isFile(targetPath) && fs::file_size(targetPath, ec) == payload.size() && !ec) return target;

    if (auto made = makePrivateDirectories(dir); !made) return tdl::fail(cannotWrite(scannerDir, made.error()));

    auto tmp = PendingFile::create(target);
    if (!tmp) return tdl::fail(cannotWrite(scannerDir, tmp.error()));
    if (auto w = tmp->write(payload); !w) return tdl::fail(cannotWrite(scannerDir, w.error()));
    if (auto m = tmp->makeOwnerExecutable(); !m) return tdl::fail(cannotWrite(scannerDir, m.error()));
    if (auto c = tmp->close(); !c) return tdl::fail(cannotWrite(scannerDir, c.error()));
    if (auto r = tmp->replace(target); !r) return tdl::fail(cannotWrite(scannerDir, r.error()));
    // A new helper: the ones of earlier builds are of no more use.
    removeOtherScannerFolders(scannerDir, digest);
    return target;
}
}  // namespace

void removeOtherScannerFolders(const std::string& scannerDir, std::string_view keepDigest) {
    const fs::path scanner = pathFromUtf8(scannerDir);
    // A scanner folder that is itself a link leads elsewhere: nothing there is ours.
    if (isLinkOrJunction(scanner)) return;
    std::error_code ec;
    std::vector<fs::path> others;
    for (fs::directory_iterator it(scanner, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = utf8Path(it->path().filename());
        // Only folders of ours, never a link: what it points at is not ours to remove.
        if (name == keepDigest || !isDigestName(name) || isLinkOrJunction(it->path())) continue;
        std::error_code statusError;
        if (fs::is_directory(fs::symlink_status(it->path(), statusError))) others.push_back(it->path());
    }
    // One that cannot go now (its helper still running, on Windows) is left for a later
    // start: the folder the new helper runs from is in place either way.
    for (const auto& other : others) (void)removeTreeWithoutLinks(other);
}

tdl::Result<std::string> extractEmbeddedScanner(std::string_view payload, std::string_view fileName,
                                                const std::string& cacheRoot) {
    if (payload.empty()) return tdl::fail("embedded scanner payload is empty");
    auto digest = payloadDigest(payload);
    if (!digest) return tdl::fail(tdl::Error::wrap("hash scanner payload", digest.error()));
    return extractWithDigest(payload, fileName, cacheRoot, *digest);
}

FallbackPlaces currentFallbackPlaces() {
    FallbackPlaces p;
    p.environmentPath = tdl::trim(environmentVariable("TESK_SCANNER_PATH"));
    p.executableDir = executableDirectory();
    return p;
}

namespace {
tdl::Result<std::string> firstFallback(const FallbackPlaces& places) {
    std::vector<std::string> candidates;
    if (!places.environmentPath.empty()) candidates.push_back(places.environmentPath);
    const std::string exe = kScannerFileName;
    if (!places.executableDir.empty()) {
        candidates.push_back(places.executableDir + "/../Resources/scanner/" + exe);
        candidates.push_back(places.executableDir + "/scanner/" + exe);
        candidates.push_back(places.executableDir + "/" + exe);
    }
    std::set<std::string> tried;
    for (const auto& c : candidates) {
        std::string clean = normalPath(c);
        if (clean.empty() || !tried.insert(clean).second) continue;
        if (isFile(pathFromUtf8(clean))) return clean;
    }
    return tdl::fail(kScannerNotFound);
}

tdl::Result<std::string> resolveWithDigest(std::string_view payload, const std::string& digest,
                                           const FallbackPlaces& places) {
    // A fallback may still serve when unpacking fails; without one the unpacking's error
    // is the one that says what to fix. No digest: the payload is empty or could not be
    // hashed, and only the fallbacks are left.
    std::optional<tdl::Error> unpackError;
    if (!digest.empty()) {
        auto root = userCacheDirectory();
        if (!root) {
            unpackError =
                tdl::Error("Cannot find the folder to write the helper to: " + sentenceEnd(root.error().message()));
        } else {
            auto path = extractWithDigest(payload, kScannerFileName, *root, digest);
            if (path) return path;
            unpackError = path.error();
        }
    }
    auto fallback = firstFallback(places);
    if (!fallback && unpackError) return tdl::fail(*unpackError);
    return fallback;
}
}  // namespace

tdl::Result<std::string> resolveScannerPath(std::string_view payload, const FallbackPlaces& places) {
    return resolveWithDigest(payload, payload.empty() ? "" : payloadDigest(payload).value_or(""), places);
}

namespace {
std::mutex payloadMu;
std::string_view registeredPayload;
std::string registeredDigest;
}  // namespace

void setEmbeddedScannerPayload(std::string_view payload) {
    // Hashing megabytes on every helper run would cost more than the run itself: once here.
    std::string digest = payload.empty() ? "" : payloadDigest(payload).value_or("");
    std::lock_guard lock(payloadMu);
    registeredPayload = payload;
    registeredDigest = std::move(digest);
}

std::string_view embeddedScannerPayload() {
    std::lock_guard lock(payloadMu);
    return registeredPayload;
}

tdl::Result<std::string> resolveScannerPath() {
    std::string_view payload;
    std::string digest;
    {
        std::lock_guard lock(payloadMu);
        payload = registeredPayload;
        digest = registeredDigest;
    }
    return resolveWithDigest(payload, digest, currentFallbackPlaces());
}

}  // namespace locator
