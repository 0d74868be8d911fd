#include <system_error>

#include "platform/cache_cleanup.hpp"

namespace locator {

bool isLinkOrJunction(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec));
}

}  // namespace locator
