#include "platform/files_windows.hpp"

#include <sddl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "tdl/platform/windows_text.hpp"

namespace locator {

namespace fs = std::filesystem;

const char* const kScannerFileName = "scanner.exe";
const char* const kScannerNotFound =
    "Scanner helper scanner.exe was not found. Rebuild the Windows release so the embedded scanner payload is "
    "included.";

namespace {

tdl::Error systemError(DWORD code = GetLastError()) { return tdl::Error(tdl::platform::systemMessage(code)); }

// 0, or the error of the write that failed. WriteFile takes at most 4 GiB at a time.
DWORD writeAll(HANDLE file, std::string_view content) {
    constexpr size_t kChunk = size_t{1} << 30;
    for (size_t done = 0; done < content.size();) {
        DWORD written = 0;
        const auto n = static_cast<DWORD>(std::min(content.size() - done, kChunk));
        if (!WriteFile(file, content.data() + done, n, &written, nullptr)) return GetLastError();
        if (written == 0) return ERROR_WRITE_FAULT;  // never loop on a write that takes nothing
        done += written;
    }
    return 0;
}

struct LocalFreeDeleter {
    void operator()(void* memory) const { LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreeDeleter>;

// A security descriptor whose protected access list lets in this user and the system
// alone, inherited by every folder and file made inside. The user's own SID rather than
// "the owner": a folder made by an elevated run is owned by the administrators group,
// and the same user's next ordinary run must still get in.
tdl::Result<LocalMemory> privateFolderDescriptor() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return tdl::fail(systemError());
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);  // aligned for TOKEN_USER
    const bool known = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    const DWORD tokenError = GetLastError();
    CloseHandle(token);
    if (!known) return tdl::fail(systemError(tokenError));

    wchar_t* sid = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
        return tdl::fail(systemError());
    }
    const LocalMemory sidText(sid);
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")(A;OICI;FA;;;SY)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return tdl::fail(systemError());
    }
    return LocalMemory(descriptor);
}

HANDLE fileHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// The text of a call that answers its length, or when the buffer is too small the size
// it needs (the terminating NUL included), or 0 when it fails: then "".
template <class Call>
std::wstring sizedText(Call call) {
    std::wstring text(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = call(text.data(), static_cast<DWORD>(text.size()));
        if (n < text.size()) {
            text.resize(n);
            return text;
        }
        text.resize(size_t{n} + 1);  // n counts the NUL already: the one more makes sure it grows
    }
}

// "C:\...", "\\server\share\..." or "\\?\...". Not std::filesystem's is_absolute, which
// knows no network paths here.
bool absolutePath(std::string_view path) {
    auto separator = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() >= 3 && path[1] == ':' && separator(path[2])) {
        return (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
    }
    return path.size() >= 2 && separator(path[0]) && separator(path[1]);
}

}  // namespace

namespace windows {

FolderApi& folderApi() {
    static FolderApi api;
    return api;
}

std::string knownFolder(const FolderApi& api, REFKNOWNFOLDERID folder) {
    PWSTR path = nullptr;
    const HRESULT rc = api.getKnownFolderPath(folder, 0, nullptr, &path);
    std::string out = SUCCEEDED(rc) && path != nullptr ? tdl::platform::utf8(path) : std::string();
    api.taskMemFree(path);  // also after a failure, which may leave memory behind
    return out;
}

tdl::Result<std::string> userCacheDirectory(const FolderApi& api) {
    if (std::string folder = knownFolder(api, FOLDERID_LocalAppData); !folder.empty()) return folder;
    // A relative value would put the cache wherever the program was started.
    if (std::string variable = environmentVariable("LOCALAPPDATA"); absolutePath(variable)) return variable;
    return tdl::fail("neither the local application data folder nor %LOCALAPPDATA% is known");
}

tdl::Result<std::string> userDataDirectory(const FolderApi& api) {
    if (std::string folder = knownFolder(api, FOLDERID_RoamingAppData); !folder.empty()) return folder;
    if (std::string variable = environmentVariable("APPDATA"); absolutePath(variable)) return variable;
    return tdl::fail("neither the roaming application data folder nor %APPDATA% is known");
}

std::string executableDirectory(const FolderApi& api) {
    // Long paths do not fit MAX_PATH; the system cuts the name to the buffer and says so
    // only by filling it.
    constexpr size_t kLongestName = size_t{1} << 16;
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = api.getModuleFileName(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0) return {};
        if (n < name.size()) {
            name.resize(n);
            return utf8Path(fs::path(name).parent_path());
        }
        if (name.size() >= kLongestName) return {};
        name.resize(name.size() * 2);
    }
}

}  // namespace windows

fs::path pathFromUtf8(std::string_view path) { return fs::path(tdl::platform::wide(path)); }

std::string utf8Path(const fs::path& path) { return tdl::platform::utf8(path.native()); }

std::string normalPath(std::string_view path) {
    const std::wstring name = tdl::platform::wide(path);
    if (name.empty()) return {};
    return tdl::platform::utf8(
        sizedText([&](wchar_t* buffer, DWORD size) { return GetFullPathNameW(name.c_str(), size, buffer, nullptr); }));
}

std::string environmentVariable(const char* name) {
    const std::wstring key = tdl::platform::wide(name);
    return tdl::platform::utf8(
        sizedText([&](wchar_t* buffer, DWORD size) { return GetEnvironmentVariableW(key.c_str(), buffer, size); }));
}

tdl::Result<std::string> userCacheDirectory() { return windows::userCacheDirectory(windows::folderApi()); }

tdl::Result<std::string> userDataDirectory() { return windows::userDataDirectory(windows::folderApi()); }

std::string executableDirectory() { return windows::executableDirectory(windows::folderApi()); }

tdl::Status makePrivateDirectories(const std::string& dir) {
    auto failure = [](const fs::path& folder, DWORD code) {
        return tdl::fail("mkdir " + utf8Path(folder) + ": " + tdl::platform::systemMessage(code));
    };
    // The folders to make, innermost first, up to the first one that is there.
    std::vector<fs::path> missing;
    for (fs::path at = pathFromUtf8(dir);;) {
        const DWORD attributes = GetFileAttributesW(at.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return failure(at, ERROR_DIRECTORY);
            break;
        }
        // Any other answer (no access, say) about a parent is left for the creation of the
        // folder inside it to report.
        if (const DWORD err = GetLastError(); err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
            if (missing.empty()) return failure(at, err);
            break;
        }
        missing.push_back(at);
        fs::path parent = at.parent_path();
        if (parent.empty() || parent == at) break;
        at = std::move(parent);
    }
    if (missing.empty()) return {};
    auto descriptor = privateFolderDescriptor();
    if (!descriptor) return tdl::fail("mkdir " + dir + ": " + descriptor.error().message());
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor->get(), FALSE};
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        if (!CreateDirectoryW(folder->c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS) {
            return failure(*folder, GetLastError());
        }
    }
    // Another process may have put a file there in the meantime.
    const DWORD made = GetFileAttributesW(missing.front().c_str());
    if (made == INVALID_FILE_ATTRIBUTES || (made & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return failure(missing.front(), ERROR_DIRECTORY);
    }
    return {};
}

tdl::Result<PendingFile> PendingFile::create(const std::string& target) {
    // A name nobody has: CREATE_NEW refuses one that is taken, and a new suffix is drawn.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::array<std::uint8_t, 6> suffix{};
        if (auto drawn = randomBytes(suffix); !drawn) return tdl::fail(drawn.error());
        std::string path = target + ".tmp-" + hexDigits(suffix);
        HANDLE file = CreateFileW(pathFromUtf8(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) return PendingFile(std::move(path), reinterpret_cast<std::intptr_t>(file));
        if (GetLastError() != ERROR_FILE_EXISTS) return tdl::fail(systemError());
    }
    return tdl::fail(systemError(ERROR_FILE_EXISTS));
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)), moved_(other.moved_) {
    other.moved_ = true;  // the moved-from object deletes nothing
}

PendingFile::~PendingFile() {
    if (handle_ != -1) CloseHandle(fileHandle(handle_));
    if (!moved_ && !path_.empty()) DeleteFileW(pathFromUtf8(path_).c_str());
}

tdl::Status PendingFile::write(std::string_view content) {
    if (DWORD err = writeAll(fileHandle(handle_), content); err != 0) return tdl::fail(systemError(err));
    return {};
}

// Any readable file runs on Windows; what keeps others out is the private folder's access
// list, which the file inherited when it was made.
tdl::Status PendingFile::makeOwnerExecutable() { return {}; }

tdl::Status PendingFile::close() {
    const std::intptr_t handle = std::exchange(handle_, -1);
    if (handle != -1 && !CloseHandle(fileHandle(handle))) return tdl::fail(systemError());
    return {};
}

tdl::Status PendingFile::replace(const std::string& target) {
    // Written through: the rename is on disk when this returns, as the new file is.
    if (!MoveFileExW(pathFromUtf8(path_).c_str(), pathFromUtf8(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return tdl::fail(systemError());
    }
    moved_ = true;
    return {};
}

tdl::Status writeWholeFile(const std::string& path, std::string_view content) {
    auto failure = [&path](DWORD err) { return tdl::fail("write " + path + ": " + tdl::platform::systemMessage(err)); };
    HANDLE file = CreateFileW(pathFromUtf8(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return failure(GetLastError());
    if (DWORD err = writeAll(file, content); err != 0) {
        CloseHandle(file);
        return failure(err);
    }
    // A full disk or a network file system may only report the failure here.
    if (!CloseHandle(file)) return failure(GetLastError());
    return {};
}

}  // namespace locator
