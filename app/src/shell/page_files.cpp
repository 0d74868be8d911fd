#include "shell/page_files.hpp"

#include "tdl/strings.hpp"

namespace locator {

PageFiles::PageFiles(std::span<const tdl::EmbeddedFile> files) {
    for (const auto& f : files) files_.emplace(std::string(f.path), f.data);
}

std::optional<PageFile> PageFiles::find(std::string_view path) const {
    if (path.empty() || path == "/") path = "/index.html";
    if (path.front() == '/') path.remove_prefix(1);
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return PageFile{it->second, contentTypeFor(it->first)};
}

std::string contentTypeFor(std::string_view path) {
    static const std::map<std::string, std::string, std::less<>> types{{".html", "text/html; charset=utf-8"},
                                                                       {".js", "text/javascript; charset=utf-8"},
                                                                       {".mjs", "text/javascript; charset=utf-8"},
                                                                       {".css", "text/css; charset=utf-8"},
                                                                       {".json", "application/json"},
                                                                       {".svg", "image/svg+xml"},
                                                                       {".png", "image/png"},
                                                                       {".jpg", "image/jpeg"},
                                                                       {".ico", "image/x-icon"},
                                                                       {".woff2", "font/woff2"},
                                                                       {".woff", "font/woff"},
                                                                       {".txt", "text/plain; charset=utf-8"}};
    auto dot = path.rfind('.');
    if (dot != std::string_view::npos) {
        auto it = types.find(tdl::toLower(path.substr(dot)));
        if (it != types.end()) return it->second;
    }
    return "application/octet-stream";
}

}  // namespace locator
