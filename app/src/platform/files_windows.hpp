#pragma once
// The Windows side of files.hpp: the calls whose answers depend on the user's machine
// (known folders, the executable's name) sit behind a table, so tests can answer with
// profiles and paths that wine does not have.
#include <windows.h>
// After windows.h, whose types they use.
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "tdl/error.hpp"

namespace locator::windows {

struct FolderApi {
    HRESULT(STDAPICALLTYPE* getKnownFolderPath)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*) = ::SHGetKnownFolderPath;
    void(STDAPICALLTYPE* taskMemFree)(LPVOID) = ::CoTaskMemFree;
    DWORD(WINAPI* getModuleFileName)(HMODULE, LPWSTR, DWORD) = ::GetModuleFileNameW;
};
// The table the platform files call; tests replace its entries.
FolderApi& folderApi();

// The known folder as UTF-8; empty when this user has none.
[[nodiscard]] std::string knownFolder(const FolderApi& api, REFKNOWNFOLDERID folder);

// The local application data folder, else %LOCALAPPDATA% when it is an absolute path.
[[nodiscard]] tdl::Result<std::string> userCacheDirectory(const FolderApi& api);
// The roaming application data folder, else %APPDATA% when it is an absolute path.
[[nodiscard]] tdl::Result<std::string> userDataDirectory(const FolderApi& api);

// The folder of the running executable, however long its path; empty when unknown.
[[nodiscard]] std::string executableDirectory(const FolderApi& api);

}  // namespace locator::windows
