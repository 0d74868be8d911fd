#pragma once
// The application window: a native window with a web view showing the embedded page,
// the bound operations callable from it and the App's events delivered to it.
// desktop_window_gtk.cpp is the Linux build; the Windows twin joins with that build.
#include <span>
#include <string>

#include "core/app.hpp"
#include "core/bound_operations.hpp"
#include "tdl/embedded.hpp"
#include "tdl/error.hpp"

namespace locator {

struct WindowOptions {
    std::string title = "TESK Device Locator";
    int width = 1440;
    int height = 900;
    int minWidth = 1180;
    int minHeight = 720;
    // red, green, blue, alpha
    unsigned char background[4] = {244, 246, 248, 255};
    std::string className = "TESKDeviceLocatorWindow";
    std::string applicationID;  // reverse-domain identity of the application
    std::span<const tdl::EmbeddedFile> pageFiles;
    std::string iconPath = "assets/app-icon.png";  // among pageFiles
};

// Opens the window, calls app.startup once the page can receive events, and blocks
// until the window is closed (or the process is asked to end). Fails when there is no
// display to show a window on.
tdl::Status runDesktopWindow(App& app, const BoundOperations& ops, const WindowOptions& options);

}  // namespace locator
