#pragma once
// Removing what the program unpacked and cached, and nothing beyond it: links met on the
// way are removed as links, never followed into the folders they name.
#include <filesystem>

#include "tdl/error.hpp"

namespace locator {

// A symbolic link, or on Windows any reparse point (a junction too): what a removal must
// not walk into.
[[nodiscard]] bool isLinkOrJunction(const std::filesystem::path& path);

// Removes path and what is inside it; nothing there is no failure. Stops at the first
// entry that cannot be removed (on Windows a running program, say): "remove <path>: <reason>".
[[nodiscard]] tdl::Status removeTreeWithoutLinks(const std::filesystem::path& path);

// The uninstaller's clean-up (--remove-cache): removes the per-user cache folder of ours
// (the unpacked helper, the window's browser profile). The per-user data folder, with
// what the user made, stays. Returns the process's exit code, having said any failure
// on standard error.
int removeCacheFolder();

}  // namespace locator
