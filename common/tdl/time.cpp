#include "tdl/time.hpp"

#include <date/date.h>

#include <sstream>

namespace tdl {

std::string formatRFC3339(std::chrono::system_clock::time_point t) {
    return date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(t));
}

std::string nowRFC3339() { return formatRFC3339(std::chrono::system_clock::now()); }

std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text) {
    std::string s(text);
    // date's %z accepts "+hh:mm" with the E modifier; a trailing Z means UTC.
    for (const char* fmt : {"%FT%TZ", "%FT%T%Ez"}) {
        std::istringstream in(s);
        date::sys_time<std::chrono::nanoseconds> tp;
        in >> date::parse(fmt, tp);
        if (!in.fail() && in.peek() == std::char_traits<char>::eof()) {
            return std::chrono::time_point_cast<std::chrono::system_clock::duration>(tp);
        }
    }
    return std::nullopt;
}

}  // namespace tdl
