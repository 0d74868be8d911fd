#include "scan/scanner_payload.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "tdl/strings.hpp"

namespace locator {

namespace fs = std::filesystem;

namespace {
std::string errnoText(int err) { return std::strerror(err); }

// Deletes the temporary file on every way out unless it was renamed into place.
struct TempFile {
    std::string path;
    int fd = -1;
    bool keep = false;
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!keep && !path.empty()) ::unlink(path.c_str());
    }
};

bool isRegularFile(const std::string& p, off_t* size = nullptr) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    if (size != nullptr) *size = st.st_size;
    return true;
}
}  // namespace

tdl::Result<std::string> userCacheDirectory() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return tdl::fail("neither $XDG_CACHE_HOME nor $HOME is defined");
    return std::string(home) + "/.cache";
}

std::string payloadDigest(std::string_view payload) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(payload.data(), payload.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < 8 && i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0xF];
    }
    return out;
}

namespace {
// Creates dir and any missing parent with owner-only access: the helper is executable
// code, nobody else may swap it.
tdl::Status makeDirectories(const std::string& dir) {
    fs::path built;
    for (const auto& part : fs::path(dir)) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
            return tdl::fail("mkdir " + built.string() + ": " + errnoText(errno));
        }
    }
    if (!fs::is_directory(dir)) return tdl::fail("mkdir " + dir + ": " + errnoText(ENOTDIR));
    return {};
}

tdl::Result<std::string> extractWithDigest(std::string_view payload, std::string_view fileName,
                                           const std::string& cacheRoot, const std::string& digest) {
    std::string dir = cacheRoot + "/TESKDeviceLocator/scanner/" + digest;
    std::string target = dir + "/" + std::string(fileName);
    off_t size = 0;
    if (isRegularFile(target, &size) && static_cast<size_t>(size) == payload.size()) return target;

    if (auto made = makeDirectories(dir); !made)
        return tdl::fail(tdl::Error::wrap("create scanner cache", made.error()));

    TempFile tmp;
    std::string pattern = target + ".tmp-XXXXXX";
    tmp.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (tmp.fd < 0) return tdl::fail(tdl::Error::wrap("create scanner cache file", tdl::Error(errnoText(errno))));
    tmp.path = pattern;
    for (size_t done = 0; done < payload.size();) {
        ssize_t n = ::write(tmp.fd, payload.data() + done, payload.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return tdl::fail(tdl::Error::wrap("write scanner cache file", tdl::Error(errnoText(errno))));
        done += static_cast<size_t>(n);
    }
    if (::fchmod(tmp.fd, 0700) != 0) {
        return tdl::fail(tdl::Error::wrap("set scanner cache permissions", tdl::Error(errnoText(errno))));
    }
    int fd = std::exchange(tmp.fd, -1);
    if (::close(fd) != 0) return tdl::fail(tdl::Error::wrap("close scanner cache file", tdl::Error(errnoText(errno))));
    if (::rename(tmp.path.c_str(), target.c_str()) != 0) {
        return tdl::fail(tdl::Error::wrap("activate embedded scanner", tdl::Error(errnoText(errno))));
    }
    tmp.keep = true;
    return target;
}
}  // namespace

tdl::Result<std::string> extractEmbeddedScanner(std::string_view payload, std::string_view fileName,
                                                const std::string& cacheRoot) {
    if (payload.empty()) return tdl::fail("embedded scanner payload is empty");
    return extractWithDigest(payload, fileName, cacheRoot, payloadDigest(payload));
}

FallbackPlaces currentFallbackPlaces() {
    FallbackPlaces p;
    if (const char* env = std::getenv("TESK_SCANNER_PATH")) p.environmentPath = tdl::trim(env);
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) p.executableDir = exe.parent_path().string();
    auto cwd = fs::current_path(ec);
    if (!ec) p.workingDir = cwd.string();
#ifdef TDL_SOURCE_DIR
    p.sourceDir = TDL_SOURCE_DIR;
#endif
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
    if (!places.workingDir.empty()) {
        candidates.push_back(places.workingDir + "/../../scanner/bin/" + exe);
        candidates.push_back(places.workingDir + "/scanner/bin/" + exe);
    }
    if (!places.sourceDir.empty()) candidates.push_back(places.sourceDir + "/../../scanner/bin/" + exe);
    std::set<std::string> tried;
    for (const auto& c : candidates) {
        std::string clean = fs::path(c).lexically_normal().string();
        if (clean.empty() || !tried.insert(clean).second) continue;
        if (isRegularFile(clean)) return clean;
    }
    return tdl::fail(kScannerNotFound);
}

tdl::Result<std::string> resolveWithDigest(std::string_view payload, const std::string& digest,
                                           const FallbackPlaces& places) {
    // An unpacking error is not reported: a fallback may still serve.
    if (!payload.empty()) {
        if (auto root = userCacheDirectory()) {
            if (auto path = extractWithDigest(payload, kScannerFileName, *root, digest)) return path;
        }
    }
    return firstFallback(places);
}
}  // namespace

tdl::Result<std::string> resolveScannerPath(std::string_view payload, const FallbackPlaces& places) {
    return resolveWithDigest(payload, payload.empty() ? "" : payloadDigest(payload), places);
}

namespace {
std::mutex payloadMu;
std::string_view registeredPayload;
std::string registeredDigest;
}  // namespace

void setEmbeddedScannerPayload(std::string_view payload) {
    // Hashing megabytes on every helper run would cost more than the run itself: once here.
    std::string digest = payload.empty() ? "" : payloadDigest(payload);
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
