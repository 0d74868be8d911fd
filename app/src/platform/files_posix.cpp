#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/files.hpp"

namespace locator {

namespace fs = std::filesystem;

const char* const kScannerFileName = "scanner";
const char* const kScannerNotFound =
    "Scanner helper scanner was not found. Rebuild the release so the embedded scanner payload is included.";

namespace {
tdl::Error systemError(int err) { return tdl::Error(std::strerror(err)); }

// 0, or the errno of the write that failed.
int writeAll(int fd, std::string_view content) {
    for (size_t done = 0; done < content.size();) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        done += static_cast<size_t>(n);
    }
    return 0;
}
}  // namespace

fs::path pathFromUtf8(std::string_view path) { return fs::path(path); }

std::string utf8Path(const fs::path& path) { return path.string(); }

std::string normalPath(std::string_view path) { return fs::path(path).lexically_normal().string(); }

std::string environmentVariable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

tdl::Result<std::string> userCacheDirectory() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return tdl::fail("neither $XDG_CACHE_HOME nor $HOME is defined");
    return std::string(home) + "/.cache";
}

tdl::Result<std::string> userDataDirectory() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg);
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return tdl::fail("neither $XDG_DATA_HOME nor $HOME is defined");
    return std::string(home) + "/.local/share";
}

std::string executableDirectory() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string();
}

tdl::Status makePrivateDirectories(const std::string& dir) {
    fs::path built;
    for (const auto& part : fs::path(dir)) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
            return tdl::fail("mkdir " + built.string() + ": " + std::strerror(errno));
        }
    }
    if (!fs::is_directory(dir)) return tdl::fail("mkdir " + dir + ": " + std::strerror(ENOTDIR));
    return {};
}

tdl::Result<PendingFile> PendingFile::create(const std::string& target) {
    std::string pattern = target + ".tmp-XXXXXX";
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return tdl::fail(systemError(errno));
    return PendingFile(std::move(pattern), fd);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)), moved_(other.moved_) {
    other.moved_ = true;  // the moved-from object deletes nothing
}

PendingFile::~PendingFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    if (!moved_ && !path_.empty()) ::unlink(path_.c_str());
}

tdl::Status PendingFile::write(std::string_view content) {
    if (int err = writeAll(static_cast<int>(handle_), content); err != 0) return tdl::fail(systemError(err));
    return {};
}

tdl::Status PendingFile::makeOwnerExecutable() {
    if (::fchmod(static_cast<int>(handle_), 0700) != 0) return tdl::fail(systemError(errno));
    return {};
}

tdl::Status PendingFile::close() {
    const int fd = static_cast<int>(std::exchange(handle_, -1));
    if (fd >= 0 && ::close(fd) != 0) return tdl::fail(systemError(errno));
    return {};
}

tdl::Status PendingFile::replace(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return tdl::fail(systemError(errno));
    moved_ = true;
    return {};
}

tdl::Status writeWholeFile(const std::string& path, std::string_view content) {
    auto failure = [&path](int err) { return tdl::fail("write " + path + ": " + std::strerror(err)); };
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return failure(errno);
    if (int err = writeAll(fd, content); err != 0) {
        ::close(fd);
        return failure(err);
    }
    // A full disk or a network file system may only report the failure here.
    if (::close(fd) != 0 && errno != EINTR) return failure(errno);
    return {};
}

}  // namespace locator
