/*
 * Prepares what the application's browser window needs, as plain data: where Edge is, its command
 * line, the request for a save dialog and the notices shown when the window cannot open. The
 * problem functions each word one failure as a full sentence, which fallbackNotice combines with
 * the page's address. Registry and file checks come in as functions, so nothing here touches the
 * system itself.
 */
#include "shell/browser_window.hpp"

#include "shell/windows_integration.hpp"
#include "tdl/strings.hpp"

namespace locator {

// The current user's entry goes before the machine's. An entry that is empty or names a file that
// does not exist is passed over, and the next root is tried.
std::optional<std::string> findEdge(const RegistryDefaultValue& read, const FileExists& exists) {
    for (RegistryRoot root : {RegistryRoot::CurrentUser, RegistryRoot::LocalMachine}) {
        auto value = read(root, kEdgeAppPathKey);
        if (!value) continue;
        std::string path = tdl::trim(*value);
        // The size check keeps a lone quote, which is both first and last character, from reaching
        // substr with a length of -1.
        if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
        if (!path.empty() && exists(path)) return path;
    }
    return std::nullopt;
}

std::vector<std::string> appWindowArguments(const std::string& browser, const std::string& url,
                                            const std::string& profileDirectory, const WindowOptions& window) {
    // The first element is the program itself. A window of 1200 by 800 gives
    // "--window-size=1200,800".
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
        // Each filter is a name and a pattern, both closed by a null, and one more null after the
        // loop ends the list: "CSV", null, "*.csv", null, null. The nulls are added as characters
        // because a string literal would end at them.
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
        // Skips the first name and its null; the pattern then runs up to the next null.
        const std::u16string first = request.filter.substr(request.filter.find(u'\0') + 1);
        const std::u16string pattern = first.substr(0, first.find(u'\0'));
        // The search starts after the leading "*.", so "*.csv" gives "csv", while "*.*" and
        // "*.csv;*.txt" set no extension.
        if (pattern.starts_with(u"*.") && pattern.find_first_of(u"*?;", 2) == std::u16string::npos) {
            request.defaultExtension = pattern.substr(2);
        }
    }
    return request;
}

namespace {

constexpr std::string_view kKeepThisOpen =
    "Keep this message open while you use it. Click OK to close TESK Device Locator.";

}  // namespace

std::string noEdgeNotice(std::string_view pageAddress) { return fallbackNotice({}, pageAddress); }

std::string profileRootProblem(std::string_view error) {
    return "Cannot find a folder for the window's profile: " + tdl::midSentence(error) + ".";
}

// Words the failure in one of three ways: the error as it stands if it cannot be split into folder
// and reason, the reason alone if the folder is the profile itself, or the other folder named as
// the cause.
std::string profileFolderProblem(std::string_view profile, std::string_view error) {
    const std::string start = "Cannot make the window's profile folder " + std::string(profile);
    auto failure = tdl::splitFailure("mkdir", error);
    if (!failure) return start + ": " + tdl::midSentence(error) + ".";
    auto& [folder, reason] = *failure;
    if (folder == profile) return start + ": " + tdl::midSentence(reason) + ".";
    // A folder above it, made on the way or in the way (a file of its name).
    return start + ", as " + folder + " cannot be used: " + tdl::midSentence(reason) + ".";
}

std::string browserStartProblem(std::string_view browser, std::string_view error) {
    auto failure = tdl::splitFailure("start", error);
    // The path is already in the sentence, so it is dropped from the error when it is the same
    // one; otherwise the whole error is kept.
    const std::string reason = failure && failure->first == browser ? failure->second : std::string(error);
    return "Cannot start Microsoft Edge (" + std::string(browser) + "): " + tdl::midSentence(reason) + ".";
}

// An empty openError means that the default browser did open the page, and an empty problem that
// Edge was simply not found. The four combinations each get their own opening text.
std::string fallbackNotice(std::string_view problem, std::string_view pageAddress, std::string_view openError) {
    const bool opened = openError.empty();
    std::string notice;
    if (problem.empty() && opened) {
        notice = kNoEdgeNotice;
    } else {
        if (problem.empty()) {
            notice = "Microsoft Edge was not found, and your default browser did not open TESK Device Locator: " +
                     tdl::midSentence(openError) + ".";
        } else if (opened) {
            notice = std::string(problem) + " TESK Device Locator opened in your default browser instead.";
        } else {
            notice = std::string(problem) +
                     " Your default browser did not open it either: " + tdl::midSentence(openError) + ".";
        }
        notice += "\n\n" + std::string(kKeepThisOpen);
    }
    // If the page opened, the address is only for coming back to it; if not, it is the one way in.
    notice += opened ? "\n\nIf you close its tab, open this address again (Ctrl+C copies this message):\n"
                     : "\n\nOpen this address in your browser (Ctrl+C copies this message):\n";
    return notice + std::string(pageAddress);
}

}  // namespace locator
