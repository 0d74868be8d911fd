#include "platform/os_integration_windows.hpp"

#include <objbase.h>

#include "platform/files.hpp"
#include "platform/os_integration.hpp"
#include "tdl/platform/windows_text.hpp"
#include "tdl/strings.hpp"

namespace locator {

namespace windows {

namespace {
bool webAddress(std::string_view url) {
    const std::string lower = tdl::toLower(url.substr(0, 8));
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) return false;
    for (char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '"') return false;
    }
    return true;
}
}  // namespace

tdl::Status openInDefaultBrowser(const ShellApi& api, const std::string& url) {
    if (!webAddress(url)) return tdl::fail("open " + tdl::quote(url) + ": not an http or https address");
    // The shell may hand the address to extensions that need COM on this thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const std::wstring file = tdl::platform::wide(url);
    SHELLEXECUTEINFOW request{};
    request.cbSize = sizeof request;
    // No dialog on failure (the caller reports it); finish starting before returning, as
    // the calling thread may have no message loop to finish it later.
    request.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    request.lpVerb = L"open";
    request.lpFile = file.c_str();
    request.nShow = SW_SHOWNORMAL;
    const bool opened = api.shellExecuteEx(&request);
    const DWORD err = GetLastError();
    if (SUCCEEDED(com)) CoUninitialize();
    if (!opened) return tdl::fail("open " + url + ": " + tdl::platform::systemMessage(err));
    return {};
}

std::string defaultExportDirectory(const FolderApi& api) {
    std::error_code ec;
    if (std::string downloads = knownFolder(api, FOLDERID_Downloads);
        !downloads.empty() && std::filesystem::is_directory(pathFromUtf8(downloads), ec)) {
        return downloads;
    }
    if (std::string profile = knownFolder(api, FOLDERID_Profile); !profile.empty()) return profile;
    return environmentVariable("USERPROFILE");
}

}  // namespace windows

tdl::Status openInDefaultBrowser(const std::string& url) { return windows::openInDefaultBrowser({}, url); }

const char* platformName() { return "windows"; }

std::string defaultExportDirectory() { return windows::defaultExportDirectory(windows::folderApi()); }

}  // namespace locator
