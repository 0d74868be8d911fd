#include "tdl/json.hpp"

namespace tdl {

namespace {
std::string escapeHtmlChars(std::string text) {
    // Outside strings JSON never contains these characters, so a plain pass is exact.
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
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
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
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

Result<Json> parseJson(std::string_view text, int maxDepth) {
    if (nestingDepth(text, maxDepth) > maxDepth) {
        return fail("JSON nesting is deeper than " + std::to_string(maxDepth) + " levels");
    }
    Json j = Json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return fail("invalid JSON");
    return j;
}

}  // namespace tdl
