#include "platform/cache_cleanup.hpp"

#include <iostream>
#include <system_error>
#include <vector>

#include "platform/files.hpp"

namespace locator {

namespace fs = std::filesystem;

tdl::Status removeTreeWithoutLinks(const fs::path& path) {
    auto failure = [&path](const std::error_code& ec) {
        return tdl::fail("remove " + utf8Path(path) + ": " + ec.message());
    };
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) return {};
    // std::filesystem follows a Windows junction as a folder: ask the system first.
    if (!isLinkOrJunction(path) && fs::is_directory(status)) {
        // Listed first: removing while iterating leaves what a folder lists unspecified.
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
            entries.push_back(it->path());
        if (ec) return failure(ec);
        for (const auto& entry : entries) {
            if (auto removed = removeTreeWithoutLinks(entry); !removed) return removed;
        }
    }
    if (!fs::remove(path, ec) && ec) return failure(ec);
    return {};
}

int removeCacheFolder() {
    auto root = userCacheDirectory();
    if (!root) {
        std::cerr << "Error: " << root.error().message() << "\n";
        return 1;
    }
    if (auto removed = removeTreeWithoutLinks(pathFromUtf8(*root) / kAppFolderName); !removed) {
        std::cerr << "Error: " << removed.error().message() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace locator
