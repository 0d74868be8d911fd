#pragma once
// Text at the edge of the Windows API: its UTF-16 strings and its error numbers.
#include <cstdint>
#include <string>
#include <string_view>

namespace tdl::platform {

// Invalid sequences become U+FFFD, so a name never goes missing whole.
std::string utf8(std::wstring_view text);
std::wstring wide(std::string_view text);

// The system's own sentence for an error number, with the number ("... (error 87)").
std::string systemMessage(uint32_t code);

}  // namespace tdl::platform
