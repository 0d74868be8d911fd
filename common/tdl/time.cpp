#include "tdl/time.hpp"

#include <date/date.h>

#include <sstream>

namespace tdl {

std::string formatRFC3339(std::chrono::system_clock::time_point t) {
    return date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(t));
}

std::string nowRFC3339() {
    // Called for every diagnostic and record; the text changes once a second.
    thread_local std::chrono::system_clock::time_point second;
    thread_local std::string text;
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (text.empty() || now != second) {
        second = now;
        text = formatRFC3339(now);
    }
    return text;
}

std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text) {
    std::string s(text);
    // date's %z accepts "+hh:mm" with the E modifier; a trailing Z means UTC.
    // Parsed in microseconds, whose range covers every year; a time the system clock
    // cannot represent is refused rather than wrapped into a wrong one.
    using Micros = date::sys_time<std::chrono::microseconds>;
    static const Micros earliest =
        std::chrono::ceil<std::chrono::microseconds>(std::chrono::system_clock::time_point::min());
    static const Micros latest =
        std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::time_point::max());
    for (const char* fmt : {"%FT%TZ", "%FT%T%Ez"}) {
        std::istringstream in(s);
        Micros tp;
        in >> date::parse(fmt, tp);
        if (in.fail() || in.peek() != std::char_traits<char>::eof()) continue;
        if (tp < earliest || tp > latest) return std::nullopt;
        return std::chrono::time_point_cast<std::chrono::system_clock::duration>(tp);
    }
    return std::nullopt;
}

}  // namespace tdl
