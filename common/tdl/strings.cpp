#include "tdl/strings.hpp"

#include <charconv>

namespace tdl {

namespace {
bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8SequenceLength(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else
        return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid text.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}
}  // namespace

std::string_view trimView(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && isSpace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && isSpace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::string trim(std::string_view s) { return std::string(trimView(s)); }

std::string midSentence(std::string_view reason) {
    std::string out = trim(reason);
    while (!out.empty() && out.back() == '.') out.pop_back();
    if (out.size() >= 2 && out[0] >= 'A' && out[0] <= 'Z' && out[1] >= 'a' && out[1] <= 'z' &&
        !out.starts_with("Windows") && !out.starts_with("Microsoft")) {
        out[0] = static_cast<char>(out[0] - 'A' + 'a');
    }
    return out;
}

std::optional<std::pair<std::string, std::string>> splitFailure(std::string_view verb, std::string_view error) {
    const std::string prefix = std::string(verb) + " ";
    if (!error.starts_with(prefix)) return std::nullopt;
    error.remove_prefix(prefix.size());
    // No Windows path holds ": " (a colon only follows a drive letter).
    const auto colon = error.find(": ");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    return std::pair{std::string(error.substr(0, colon)), std::string(error.substr(colon + 2))};
}

size_t whiteSpaceAt(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    unsigned b0 = byte(0), b1 = byte(1), b2 = byte(2);
    if (b0 < 0x80) return isSpace(b0) ? 1 : 0;
    if (b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0)) return 2;  // next line, no-break space
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;    // ogham space mark
    if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
        return 3;  // en quad .. hair space, line and paragraph separators, narrow no-break space
    }
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // medium mathematical space
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // ideographic space
    return 0;
}

std::string_view trimUnicodeView(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e) {
        size_t n = whiteSpaceAt(s, b);
        if (n == 0) break;
        b += n;
    }
    while (e > b) {
        // The longest white-space character is three bytes: try each length ending at e.
        size_t n = 0;
        for (size_t len = 1; len <= 3 && len <= e - b && n == 0; ++len) {
            if (whiteSpaceAt(s.substr(0, e), e - len) == len) n = len;
        }
        if (n == 0) break;
        e -= n;
    }
    return s.substr(b, e - b);
}

bool hasUnicodeWhiteSpace(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        if (whiteSpaceAt(s, i) > 0) return true;
    }
    return false;
}

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

std::string toLower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string toUpper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

std::string quote(std::string_view s) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n = utf8SequenceLength(s, i);
        if (n == 0) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
    return out;
}

std::optional<std::int64_t> parseInt(std::string_view s) {
    const char* first = s.data();
    const char* last = s.data() + s.size();
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') return std::nullopt;
    }
    if (first == last) return std::nullopt;
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(first, last, v, 10);
    if (ec != std::errc() || ptr != last) return std::nullopt;
    return v;
}

}  // namespace tdl
