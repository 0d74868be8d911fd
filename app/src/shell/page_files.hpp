#pragma once
// The page's files as both shells serve them: from the executable, by path.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tdl/embedded.hpp"

namespace locator {

struct PageFile {
    std::string_view data;
    std::string contentType;
};

class PageFiles {
public:
    explicit PageFiles(std::span<const tdl::EmbeddedFile> files);
    // path as requested ("/", "/renderer.js"); "/" is the index page. Nothing for paths
    // outside the set: no file system is ever consulted.
    std::optional<PageFile> find(std::string_view path) const;

private:
    std::map<std::string, std::string_view, std::less<>> files_;
};

std::string contentTypeFor(std::string_view path);

}  // namespace locator
