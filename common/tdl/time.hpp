#pragma once
// RFC 3339 timestamps in UTC to the whole second ("2026-01-02T03:04:05Z").
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tdl {

using SysSeconds = std::chrono::sys_seconds;

std::string formatRFC3339(std::chrono::system_clock::time_point t);
std::string nowRFC3339();
// Accepts any RFC 3339 offset and fraction; nullopt when the text is not a timestamp or
// lies outside what the system clock represents.
std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text);
// The same forms at microsecond precision, over every year the text can name (a system
// clock time point overflows before 1678 and after 2261); at most six fraction digits.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> parseRFC3339Micros(std::string_view text);

}  // namespace tdl
