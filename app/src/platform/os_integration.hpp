#pragma once
// What the process asks of the desktop it runs on. One header, one file per platform
// (os_integration_posix.cpp, os_integration_windows.cpp).
#include <string>

#include "tdl/error.hpp"

namespace locator {

// Opens url in the user's default browser and returns at once; the browser is not our
// child and outlives us. The first entry of $BROWSER (a program, never a command line
// for a shell) wins over the desktop's opener. On Windows only http and https addresses
// are opened, through the browser registered for them.
tdl::Status openInDefaultBrowser(const std::string& url);

// The build's own system and processor, in the vocabulary the page knows: "linux",
// "windows"; "amd64", "arm64" or "unknown".
const char* platformName();
const char* architectureName();

// The user's Downloads folder when it exists, else the home directory (the profile
// folder on Windows), else "".
std::string defaultExportDirectory();

}  // namespace locator
