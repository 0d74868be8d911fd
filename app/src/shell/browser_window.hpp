#pragma once
// The Windows window: no embedded-browser SDK can be built against, so the page is
// served on loopback as under --serve and shown in Microsoft Edge's chromeless app
// window. What decides how that browser is found and started lives here, apart from the
// system calls, so that it is tested anywhere.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell.hpp"
#include "shell/desktop_window.hpp"

namespace locator {

// Where installers register Edge's program, under the user's and the machine's hive.
inline constexpr std::string_view kEdgeAppPathKey = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe)";

enum class RegistryRoot { CurrentUser, LocalMachine };

// The default value of a key (environment references expanded), or none.
using RegistryDefaultValue = std::function<std::optional<std::string>(RegistryRoot root, std::string_view key)>;
using FileExists = std::function<bool(const std::string& path)>;

// Edge's program from App Paths: the user's registration before the machine's, a quoted
// value unquoted, and one whose program is missing skipped.
[[nodiscard]] std::optional<std::string> findEdge(const RegistryDefaultValue& read, const FileExists& exists);

// The browser's command line (argv) for an app window showing url with a profile folder
// of our own: a profile no other browser window uses, so the process we start is the
// one that shows the window and it ends when the window closes.
[[nodiscard]] std::vector<std::string> appWindowArguments(const std::string& browser, const std::string& url,
                                                          const std::string& profileDirectory,
                                                          const WindowOptions& window);

// The profile folder under the per-user cache root.
[[nodiscard]] std::string browserProfileDirectory(const std::string& cacheRoot);

// What the Windows save dialog is given for the backend's options, as UTF-16 text.
struct SaveDialogRequest {
    std::u16string filter;            // "name\0pattern\0" per filter, then one more NUL
    std::u16string fileName;          // the proposed name
    std::u16string initialDirectory;  // empty: the dialog's own choice
    std::u16string title;
    std::u16string defaultExtension;  // without its dot; added to a name typed without one
    bool operator==(const SaveDialogRequest&) const = default;
};

// None when some text cannot be handed to the dialog (invalid UTF-8, an embedded NUL).
[[nodiscard]] std::optional<SaveDialogRequest> saveDialogRequest(const SaveDialogOptions& options);

// Shown when no Edge is installed: the page opens in the default browser instead, and
// this notice is what keeps the application running until the user is done.
inline constexpr std::string_view kNoEdgeNotice =
    "Microsoft Edge was not found, so TESK Device Locator opened in your default browser.\n\n"
    "Keep this message open while you use it. Click OK to close TESK Device Locator.";
// The notice with the page's address, so a closed tab can be opened again (a message box
// copies its text with Ctrl+C). The address is the user's own: the browser shows it too.
[[nodiscard]] std::string noEdgeNotice(std::string_view pageAddress);

// Why Edge was found but cannot show the page, as the notice's first sentence: what
// failed, where, and the system's reason. A windowed program has no standard error the
// user sees, so this is the only place the reason reaches them.
//   profileRootProblem: userCacheDirectory's error
//   profileFolderProblem: makePrivateDirectories' "mkdir <folder>: <reason>"
//   browserStartProblem: ChildProcess::start's "start <program>: <reason>"
[[nodiscard]] std::string profileRootProblem(std::string_view error);
[[nodiscard]] std::string profileFolderProblem(std::string_view profile, std::string_view error);
[[nodiscard]] std::string browserStartProblem(std::string_view browser, std::string_view error);

// The notice shown while the page is in the default browser: the problem (empty: Edge
// was not found), whether the default browser opened the page (openError empty) or why
// not, and the page's address.
[[nodiscard]] std::string fallbackNotice(std::string_view problem, std::string_view pageAddress,
                                         std::string_view openError = {});

}  // namespace locator
