#include "shell/browser_window.hpp"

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

}  // namespace locator
