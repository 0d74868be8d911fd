#include "shell/browser_window.hpp"

#include "shell/windows_integration.hpp"
#include "tdl/strings.hpp"

namespace locator {

std::optional<std::string> findEdge(const RegistryDefaultValue& read, const FileExists& exists) {
    for (RegistryRoot root : {RegistryRoot::CurrentUser, RegistryRoot::LocalMachine}) {
        auto value = read(root, kEdgeAppPathKey);
        if (!value) continue;
        std::string path = tdl::trim(*value);
        if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
        if (!path.empty() && exists(path)) return path;
    }
    return std::nullopt;
}

std::vector<std::string> appWindowArguments(const std::string& browser, const std::string& url,
                                            const std::string& profileDirectory, const WindowOptions& window) {
    return {
        browser,
        "--app=" + url,
        "--user-data-dir=" + profileDirectory,
        "--window-size=" + std::to_string(window.width) + "," + std::to_string(window.height),
        // A profile of our own starts empty: no welcome pages or default-browser prompt
        // in front of the page.
        "--no-first-run",
        "--no-default-browser-check",
    };
}

std::string browserProfileDirectory(const std::string& cacheRoot) { return cacheRoot + "\\TESKDeviceLocator\\Browser"; }

std::optional<SaveDialogRequest> saveDialogRequest(const SaveDialogOptions& options) {
    SaveDialogRequest request;
    for (const auto& f : options.filters) {
        auto name = utf16FromUtf8(f.displayName), pattern = utf16FromUtf8(f.pattern);
        if (!name || !pattern) return std::nullopt;
        request.filter += *name + u'\0' + *pattern + u'\0';
    }
    request.filter += u'\0';
    auto fileName = utf16FromUtf8(options.defaultFilename), directory = utf16FromUtf8(options.defaultDirectory),
         title = utf16FromUtf8(options.title);
    if (!fileName || !directory || !title) return std::nullopt;
    request.fileName = *fileName;
    request.initialDirectory = *directory;
    request.title = *title;
    // The first filter's extension ("*.csv"), unless it matches every name ("*.*").
    if (!options.filters.empty()) {
        const std::u16string first = request.filter.substr(request.filter.find(u'\0') + 1);
        const std::u16string pattern = first.substr(0, first.find(u'\0'));
        if (pattern.starts_with(u"*.") && pattern.find_first_of(u"*?;", 2) == std::u16string::npos) {
            request.defaultExtension = pattern.substr(2);
        }
    }
    return request;
}

std::string noEdgeNotice(std::string_view pageAddress) {
    return std::string(kNoEdgeNotice) +
           "\n\nIf you close its tab, open this address again (Ctrl+C copies this message):\n" +
           std::string(pageAddress);
}

}  // namespace locator
