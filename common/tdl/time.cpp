#include "tdl/time.hpp"

#include <date/date.h>

#include <cstdio>
#include <sstream>

namespace tdl {

std::string formatRFC3339(std::chrono::system_clock::time_point t) {
    // By hand: a short-lived helper formats a time in its first milliseconds, and a stream
    // with its locale would cost more than the rest of the line. Every year the clock can
    // hold (1677 to 2262) has four digits.
    using namespace std::chrono;
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{floor<seconds>(t) - day};
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                                static_cast<int>(hms.seconds().count()));
    return std::string(text, static_cast<size_t>(n));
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

std::optional<std::chrono::sys_time<std::chrono::microseconds>> parseRFC3339Micros(std::string_view text) {
    std::string s(text);
    // date's %z accepts "+hh:mm" with the E modifier; a trailing Z means UTC.
    for (const char* fmt : {"%FT%TZ", "%FT%T%Ez"}) {
        std::istringstream in(s);
        date::sys_time<std::chrono::microseconds> tp;
        in >> date::parse(fmt, tp);
        if (!in.fail() && in.peek() == std::char_traits<char>::eof()) return tp;
    }
    return std::nullopt;
}

std::optional<std::chrono::system_clock::time_point> parseRFC3339(std::string_view text) {
    // A time the system clock cannot represent is refused rather than wrapped into a wrong one.
    using Micros = std::chrono::sys_time<std::chrono::microseconds>;
    static const Micros earliest =
        std::chrono::ceil<std::chrono::microseconds>(std::chrono::system_clock::time_point::min());
    static const Micros latest =
        std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::time_point::max());
    auto tp = parseRFC3339Micros(text);
    if (!tp || *tp < earliest || *tp > latest) return std::nullopt;
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*tp);
}

}  // namespace tdl
