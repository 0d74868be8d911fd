#pragma once
// What the desktop shell (the window, or the headless --serve transport) gives the App:
// its application context, the event channel to the page and the OS integrations.
#include <string>
#include <vector>

#include "tdl/context.hpp"
#include "tdl/error.hpp"

namespace locator {

struct SaveDialogFilter {
    std::string displayName;  // "CSV Files (*.csv)"
    std::string pattern;      // "*.csv"
    bool operator==(const SaveDialogFilter&) const = default;
};

struct SaveDialogOptions {
    std::string defaultDirectory;
    std::string defaultFilename;
    std::string title;
    std::vector<SaveDialogFilter> filters;
    bool canCreateDirectories = true;
    bool showHiddenFiles = false;
};

class Shell {
public:
    virtual ~Shell() = default;
    // The application's root cancellation context; every scan derives from it.
    virtual tdl::Context context() const = 0;
    // Sends a named event with one JSON payload (given as JSON text) to the page.
    // Never fails and never blocks on the page.
    virtual void emitEvent(const std::string& name, const std::string& payloadJson) = 0;
    // Shows the native save dialog and returns the chosen path, or "" when the user
    // cancelled. May be called from any thread; blocks until the dialog closes.
    virtual tdl::Result<std::string> saveFileDialog(const SaveDialogOptions& options) = 0;
    // Opens an address in the user's default browser; whether one opens is not reported.
    virtual void openURL(const std::string& url) = 0;
};

}  // namespace locator
