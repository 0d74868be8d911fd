// The small normalising helpers of the evidence and device model. They run for every
// record of every device-list emission, so they avoid regular expressions and parse
// the common timestamp form by hand.
#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "evidence/records.hpp"
#include "tdl/strings.hpp"
#include "tdl/time.hpp"

namespace locator {

namespace {

bool isCompactSeparator(char c) {
    return c == ':' || c == '-' || c == '.' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string groupsOfTwo(std::string_view compact, size_t groups) {
    std::string out;
    out.reserve(groups * 3);
    for (size_t g = 0; g < groups; ++g) {
        if (g > 0) out += ':';
        out.append(compact.substr(g * 2, 2));
    }
    return out;
}

int twoDigits(std::string_view s, size_t pos) {
    char a = s[pos], b = s[pos + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    return (a - '0') * 10 + (b - '0');
}

// Days from 1970-01-01 to a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t daysFromCivil(int y, int m, int d) {
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<std::int64_t>(era) * 146097 + doe - 719468;
}

// "YYYY-MM-DDTHH:MM:SSZ", the form every record of ours carries. Anything else (offsets,
// fractions, odd values) goes to the general reader; so does every value this shortcut
// is unsure of, which keeps both paths in agreement.
std::optional<std::int64_t> fastTimestampValue(std::string_view s) {
    if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z') {
        return std::nullopt;
    }
    int hi = twoDigits(s, 0), lo = twoDigits(s, 2);
    int month = twoDigits(s, 5), day = twoDigits(s, 8);
    int hour = twoDigits(s, 11), minute = twoDigits(s, 14), second = twoDigits(s, 17);
    if (hi < 0 || lo < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59) {
        return std::nullopt;
    }
    int year = hi * 100 + lo;
    static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
    return (daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second) * 1000;
}

// Any RFC 3339 form; a device's clock may say any year. Fraction digits past the sixth
// cannot change the milliseconds.
std::optional<std::int64_t> generalTimestampValue(std::string_view value) {
    std::string text(value);
    if (size_t dot = text.find('.'); dot != std::string::npos) {
        size_t end = dot + 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end - dot - 1 > 6) text.erase(dot + 7, end - dot - 7);
    }
    auto tp = tdl::parseRFC3339Micros(text);
    if (!tp) return std::nullopt;
    return std::chrono::floor<std::chrono::milliseconds>(*tp).time_since_epoch().count();
}

}  // namespace

std::string compactHex(std::string_view value) {
    // MAC texts are short: compact them on the stack and allocate only the result.
    char small[32];
    std::string large;
    char* out = small;
    if (value.size() > sizeof small) {
        large.resize(value.size());
        out = large.data();
    }
    size_t n = 0;
    for (char c : value) {
        if (isCompactSeparator(c)) continue;
        out[n++] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    if (out == small) return std::string(small, n);
    large.resize(n);
    return large;
}

std::string normalizeMAC(std::string_view value) {
    std::string compact = compactHex(value);
    if (compact.size() != 12) return {};
    return groupsOfTwo(compact, 6);
}

std::string normalizeOUI(std::string_view value) {
    std::string compact = compactHex(value);
    if (compact.size() < 6) return {};
    return groupsOfTwo(compact, 3);
}

std::string normalizedHostname(std::string_view value) {
    std::string out = tdl::toLower(tdl::trimView(value));
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

namespace {

// A C0 control, DEL or a C1 control (U+0080..U+009F as UTF-8).
bool hasControlCharacter(std::string_view t) {
    for (size_t i = 0; i < t.size(); ++i) {
        auto c = static_cast<unsigned char>(t[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(t[i + 1]) <= 0x9F) {
            return true;
        }
    }
    return false;
}

bool dropsHostname(std::string_view h) { return hasControlCharacter(tdl::trimView(h)); }

}  // namespace

std::string cleanHostname(std::string_view value) {
    std::string_view t = tdl::trimView(value);
    if (hasControlCharacter(t)) return {};
    return std::string(t);
}

EvidenceRecord cleanEvidenceHostnames(EvidenceRecord r) {
    // Only the names cleanHostname drops change: the others keep their text, since the
    // stored keys are made of it (a device's names are trimmed as it is built).
    if (dropsHostname(r.hostname)) r.hostname.clear();
    std::erase_if(r.hostnames, [](const std::string& h) { return dropsHostname(h); });
    for (auto& s : r.serviceRecords) {
        if (dropsHostname(s.hostname)) s.hostname.clear();
    }
    return r;
}

std::int64_t timestampValue(std::string_view value) {
    if (value.empty()) return 0;
    if (auto fast = fastTimestampValue(value)) return *fast;
    return generalTimestampValue(value).value_or(0);
}

std::string laterTimestamp(std::string_view current, std::string_view candidate) {
    if (candidate.empty()) return std::string(current);
    if (current.empty() || timestampValue(current) < timestampValue(candidate)) return std::string(candidate);
    return std::string(current);
}

std::string serviceRecordKey(const ServiceRecord& r) {
    std::string key;
    key.reserve(r.name.size() + r.type.size() + r.domain.size() + r.hostname.size() + r.ip.size() + 16);
    key.append(r.name).append("|").append(r.type).append("|").append(r.domain).append("|");
    key.append(r.hostname).append("|").append(r.ip).append("|").append(std::to_string(r.port));
    return key;
}

std::vector<ServiceRecord> uniqueServiceRecords(const std::vector<ServiceRecord>& records) {
    std::vector<ServiceRecord> out;
    out.reserve(records.size());
    std::unordered_set<std::string> seen;
    for (const auto& r : records) {
        if (seen.insert(serviceRecordKey(r)).second) out.push_back(r);
    }
    return out;
}

std::vector<std::string> serviceTypes(const std::vector<ServiceRecord>& records) {
    std::vector<std::string> out;
    out.reserve(records.size());
    for (const auto& r : records) out.push_back(firstNonEmpty(r.type, r.name));
    return out;
}

}  // namespace locator
