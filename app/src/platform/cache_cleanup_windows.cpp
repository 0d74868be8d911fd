#include <windows.h>

#include "platform/cache_cleanup.hpp"

namespace locator {

// libstdc++ sees no links on Windows: the attributes tell a junction or a symbolic link
// (and any other reparse point) from a folder.
bool isLinkOrJunction(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace locator
