#pragma once
// Test doubles for the Windows tests: a scratch folder whose name is not ASCII (as a
// user's profile folder may be) and environment variables set through the system, which
// is where the application reads them.
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tdl/platform/windows_text.hpp"

namespace locator::testing {

namespace fs = std::filesystem;

// "Zoë用户" in UTF-8, the way the application carries every path.
inline const std::string kUnicodeName = "Zo\xC3\xAB\xE7\x94\xA8\xE6\x88\xB7";

// A scratch folder named <temp>\tdl-<n>\Zoë用户, removed after the test.
struct UnicodeTempDir {
    fs::path base;
    fs::path path;  // the folder with the non-ASCII name
    std::string utf8;
    UnicodeTempDir() {
        wchar_t temp[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, temp);
        base = fs::path(temp) / ("tdl-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++));
        path = base / tdl::platform::wide(kUnicodeName);
        fs::create_directories(path);
        utf8 = tdl::platform::utf8(path.native());
    }
    ~UnicodeTempDir() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    UnicodeTempDir(const UnicodeTempDir&) = delete;
    UnicodeTempDir& operator=(const UnicodeTempDir&) = delete;

private:
    static inline int counter = 0;
};

// Sets (or, given nullptr, removes) an environment variable for the test's duration.
struct ScopedSystemEnv {
    std::wstring name;
    std::optional<std::wstring> saved;
    ScopedSystemEnv(const std::string& n, const char* value) : name(tdl::platform::wide(n)) {
        wchar_t old[32768];
        if (DWORD size = GetEnvironmentVariableW(name.c_str(), old, 32768); size > 0 && size < 32768) saved = old;
        SetEnvironmentVariableW(name.c_str(), value != nullptr ? tdl::platform::wide(value).c_str() : nullptr);
    }
    ~ScopedSystemEnv() { SetEnvironmentVariableW(name.c_str(), saved ? saved->c_str() : nullptr); }
    ScopedSystemEnv(const ScopedSystemEnv&) = delete;
    ScopedSystemEnv& operator=(const ScopedSystemEnv&) = delete;
};

}  // namespace locator::testing
