#pragma once
// The Windows side of os_integration.hpp, with the shell call behind a table: a test
// must never start a real browser (under wine that would be the host's).
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include <string>

#include "platform/files_windows.hpp"
#include "tdl/error.hpp"

namespace locator::windows {

struct ShellApi {
    BOOL(WINAPI* shellExecuteEx)(SHELLEXECUTEINFOW*) = ::ShellExecuteExW;
};

// Hands an http or https address to the browser registered for it; anything else, and
// an address with blanks, quotes or control characters (which a browser's registered
// command line may not survive), is refused before the shell sees it.
[[nodiscard]] tdl::Status openInDefaultBrowser(const ShellApi& api, const std::string& url);

// The Downloads known folder when it is a folder, else the profile folder
// (%USERPROFILE% when the system names none), else "".
[[nodiscard]] std::string defaultExportDirectory(const FolderApi& api);

}  // namespace locator::windows
