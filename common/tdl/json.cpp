#include "tdl/json.hpp"

#include <array>
#include <charconv>

namespace tdl {

namespace {
std::string escapeHtmlChars(std::string text) {
    // Most texts have none of them: the text is then handed back as it is.
    if (text.find_first_of("<>&") == std::string::npos) return text;
    // Outside strings JSON never contains these characters, so a plain pass is exact.
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Deepest nesting of arrays/objects in text, counting only brackets outside strings.
int nestingDepth(std::string_view text, int limit) {
    int depth = 0, maxDepth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{') {
            if (++depth > maxDepth) {
                maxDepth = depth;
                if (maxDepth > limit) return maxDepth;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return maxDepth;
}
}  // namespace

std::string dumpCompact(const Json& j) {
    return escapeHtmlChars(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string dumpIndented(const Json& j) {
    return escapeHtmlChars(j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF): exactly what the library writes through unchanged.
bool isValidUTF8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (end - p <= extra) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (int i = 2; i <= extra; ++i) {
            if (p[i] < 0x80 || p[i] > 0xBF) return false;
        }
        p += extra + 1;
    }
    return true;
}

// Bytes in the sequence a lead byte announces; 1 for a byte that cannot lead one.
size_t utf8Length(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 1;
}

}  // namespace

void JsonWriter::separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
}

void JsonWriter::open(char c) {
    separate();
    out_ += c;
    first_.push_back(true);
}

void JsonWriter::close(char c) {
    out_ += c;
    first_.pop_back();
}

void JsonWriter::key(std::string_view name) {
    string(name);
    out_ += ':';
    afterKey_ = true;
}

namespace {

// What the writer does with each byte: copy it, escape it, or check the UTF-8 sequence
// it starts (a single table look-up per byte keeps the common plain text fast).
enum : unsigned char { kPlain, kEscape, kMultiByte };

constexpr std::array<unsigned char, 256> kByteClass = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
    for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = kEscape;
    for (int c = 0x80; c < 0x100; ++c) t[c] = kMultiByte;
    return t;
}();

}  // namespace

void JsonWriter::string(std::string_view text) {
    separate();
    const size_t mark = out_.size();
    out_ += '"';
    size_t plain = 0;  // start of the run not yet copied
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        switch (kByteClass[c]) {
            case kPlain:
                continue;
            case kMultiByte:
                if (!isValidUTF8(text.substr(i, utf8Length(c)))) {
                    // The library's replacement of broken sequences: rare, so it may cost a tree.
                    out_.resize(mark);
                    out_ += escapeHtmlChars(
                        Json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
                    return;
                }
                i += utf8Length(c) - 1;
                continue;
            default:
                break;
        }
        out_.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\b':
                out_ += "\\b";
                break;
            case '\f':
                out_ += "\\f";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\t':
                out_ += "\\t";
                break;
            case '<':
                out_ += "\\u003c";
                break;
            case '>':
                out_ += "\\u003e";
                break;
            case '&':
                out_ += "\\u0026";
                break;
            default: {
                static constexpr char hex[] = "0123456789abcdef";
                const char unicode[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                out_.append(unicode, sizeof unicode);
            }
        }
    }
    out_.append(text.data() + plain, text.size() - plain);
    out_ += '"';
}

void JsonWriter::integer(std::int64_t value) {
    separate();
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, end);
}

void JsonWriter::boolean(bool value) {
    separate();
    out_ += value ? "true" : "false";
}

void JsonWriter::raw(std::string_view json) {
    separate();
    out_ += json;
}

Result<Json> parseJson(std::string_view text, int maxDepth) {
    if (nestingDepth(text, maxDepth) > maxDepth) {
        return fail("JSON nesting is deeper than " + std::to_string(maxDepth) + " levels");
    }
    Json j = Json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return fail("invalid JSON");
    return j;
}

bool isPassableJsonObject(std::string_view text, int maxDepth) {
    if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
    // Raw line breaks can only be blanks between tokens here (strings hold them escaped),
    // but a line-based consumer would split the text at them.
    if (text.find_first_of("<>&\r\n") != std::string_view::npos) return false;
    return nestingDepth(text, maxDepth) <= maxDepth && Json::accept(text.begin(), text.end());
}

}  // namespace tdl
