#pragma once
// A file carried inside the executable (see cmake/EmbedFiles.cmake).
#include <string_view>

namespace tdl {

struct EmbeddedFile {
    std::string_view path;  // relative, with "/" separators
    std::string_view data;
};

}  // namespace tdl
