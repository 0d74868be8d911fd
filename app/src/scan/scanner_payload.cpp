#include "scan/scanner_payload.hpp"

#include <filesystem>
#include <mutex>
#include <set>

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
tdl::Result<std::string> extractWithDigest(std::string_view payload, std::string_view fileName,
                                           const std::string& cacheRoot, const std::string& digest) {
    const fs::path dirPath = pathFromUtf8(cacheRoot) / kAppFolderName / "scanner" / digest;
    const fs::path targetPath = dirPath / pathFromUtf8(fileName);
    const std::string dir = utf8Path(dirPath);
    const std::string target = utf8Path(targetPath);
    std::error_code ec;
    if (isFile(targetPath) && fs::file_size(targetPath, ec) == payload.size() && !ec) return target;

    if (auto made = makePrivateDirectories(dir); !made)
        return tdl::fail(tdl::Error::wrap("create scanner cache", made.error()));

    auto tmp = PendingFile::create(target);
    if (!tmp) return tdl::fail(tdl::Error::wrap("create scanner cache file", tmp.error()));
    if (auto w = tmp->write(payload); !w) return tdl::fail(tdl::Error::wrap("write scanner cache file", w.error()));
    if (auto m = tmp->makeOwnerExecutable(); !m) {
        return tdl::fail(tdl::Error::wrap("set scanner cache permissions", m.error()));
    }
    if (auto c = tmp->close(); !c) return tdl::fail(tdl::Error::wrap("close scanner cache file", c.error()));
    if (auto r = tmp->replace(target); !r) return tdl::fail(tdl::Error::wrap("activate embedded scanner", r.error()));
    return target;
}
}  // namespace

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
    // An unpacking error is not reported: a fallback may still serve. No digest: the
    // payload is empty or could not be hashed.
    if (!digest.empty()) {
        if (auto root = userCacheDirectory()) {
            if (auto path = extractWithDigest(payload, kScannerFileName, *root, digest)) return path;
        }
    }
    return firstFallback(places);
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
