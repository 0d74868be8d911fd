#pragma once
// Files and folders the way this operating system wants them: the per-user cache, the
// running executable's folder, and writing a file whole. Paths are UTF-8 text everywhere
// in the application; pathFromUtf8 and utf8Path are the only ways across to
// std::filesystem (whose own std::string conversions use the ANSI code page on Windows).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tdl/error.hpp"

namespace locator {

// What the helper program is called on this system, and what to say when it is missing.
extern const char* const kScannerFileName;
extern const char* const kScannerNotFound;

[[nodiscard]] std::filesystem::path pathFromUtf8(std::string_view path);
[[nodiscard]] std::string utf8Path(const std::filesystem::path& path);

// The path with "." and ".." resolved and repeated separators dropped. On Windows also
// made absolute against the working folder: std::filesystem there cannot clean network
// (\\server\share) and \\?\ paths without breaking them.
[[nodiscard]] std::string normalPath(std::string_view path);

// The value of an environment variable as UTF-8; empty when it is unset.
[[nodiscard]] std::string environmentVariable(const char* name);

// The per-user cache directory ($XDG_CACHE_HOME or ~/.cache; %LOCALAPPDATA% on Windows).
[[nodiscard]] tdl::Result<std::string> userCacheDirectory();
// The per-user data directory, for what the user made and must outlive a new install
// ($XDG_DATA_HOME or ~/.local/share; the roaming %APPDATA% on Windows).
[[nodiscard]] tdl::Result<std::string> userDataDirectory();
// The folder of ours inside either of them.
inline constexpr const char* kAppFolderName = "TESKDeviceLocator";

// The folder of the running executable; empty when it cannot be told.
[[nodiscard]] std::string executableDirectory();

// Creates dir and any missing parent with owner-only access (on Windows an access list of
// the user and the system alone, which what is made inside inherits): "mkdir <dir>: <reason>".
[[nodiscard]] tdl::Status makePrivateDirectories(const std::string& dir);

// A new file beside a target, filled and then moved into the target's place in one step,
// so that nobody ever sees it half written. Deleted on every way out unless it was moved.
// Failures carry the system's reason only: the caller says what failed.
class PendingFile {
public:
    // Creates "<target>.tmp-" and a random suffix.
    [[nodiscard]] static tdl::Result<PendingFile> create(const std::string& target);
    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    PendingFile(const PendingFile&) = delete;
    ~PendingFile();

    [[nodiscard]] tdl::Status write(std::string_view content);
    // Readable, writable and runnable by the owner only. Nothing to do on Windows: any
    // readable file runs there, and the file has its private folder's access list.
    [[nodiscard]] tdl::Status makeOwnerExecutable();
    [[nodiscard]] tdl::Status close();
    // Renames the (closed) file to target, replacing whatever is there.
    [[nodiscard]] tdl::Status replace(const std::string& target);

private:
    PendingFile(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
    std::string path_;
    std::intptr_t handle_;  // the system's handle; -1 once closed
    bool moved_ = false;
};

// Creates or replaces the file at path with content: "write <path>: <reason>" on failure
// (a full disk or a network file system may only report it when the file is closed).
[[nodiscard]] tdl::Status writeWholeFile(const std::string& path, std::string_view content);

}  // namespace locator
