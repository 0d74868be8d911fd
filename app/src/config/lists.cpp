// Lists of texts and numbers as the page and the helper hand them over: trimmed,
// de-duplicated, joined and split again.
#include "config/lists.hpp"

#include <algorithm>
#include <unordered_set>

#include "tdl/strings.hpp"

namespace locator {

std::vector<std::string> uniqueStrings(const std::vector<std::string>& values) {
    std::vector<std::string> out;
    out.reserve(values.size());
    // Short lists are the rule; a set only pays off for the long ones.
    if (values.size() <= 16) {
        for (const auto& v : values) {
            std::string_view t = tdl::trimView(v);
            if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
            out.emplace_back(t);
        }
        return out;
    }
    std::unordered_set<std::string_view> seen;
    for (const auto& v : values) {
        std::string_view t = tdl::trimView(v);
        if (t.empty() || !seen.insert(t).second) continue;
        out.emplace_back(t);
    }
    return out;
}

std::vector<int> uniqueNumbers(const std::vector<int>& values) {
    std::vector<int> out;
    out.reserve(values.size());
    for (int v : values) {
        if (v > 0) out.push_back(v);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<std::string> splitJoined(std::string_view value, std::string_view separator) {
    if (tdl::trimView(value).empty()) return {};
    if (separator.empty()) return uniqueStrings({std::string(value)});
    // Splitting at the bare separator and trimming the parts is the same as splitting at
    // the separator with any white space around it.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t pos = value.find(separator, start);
        if (pos == std::string_view::npos) {
            parts.emplace_back(value.substr(start));
            break;
        }
        parts.emplace_back(value.substr(start, pos - start));
        start = pos + separator.size();
    }
    return uniqueStrings(parts);
}

std::string joinUnique(std::string_view a, std::string_view b, std::string_view separator) {
    std::vector<std::string> parts = splitJoined(a, separator);
    for (auto& p : splitJoined(b, separator)) parts.push_back(std::move(p));
    parts = uniqueStrings(parts);
    std::string glue = " ";
    glue.append(separator);
    glue += ' ';
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += glue;
        out += parts[i];
    }
    return out;
}

std::string firstJoinedValue(std::string_view value, std::string_view separator) {
    // One part only: splitJoined would give just the trimmed value.
    if (!separator.empty() && value.find(separator) == std::string_view::npos) return tdl::trim(value);
    auto parts = splitJoined(value, separator);
    return parts.empty() ? std::string() : std::move(parts.front());
}

std::string firstValue(const std::vector<std::string>& values) {
    for (const auto& v : values) {
        std::string_view t = tdl::trimView(v);
        if (!t.empty()) return std::string(t);
    }
    return {};
}

std::string firstNonEmptyOf(std::initializer_list<std::string_view> values) {
    for (std::string_view v : values) {
        std::string_view t = tdl::trimView(v);
        if (!t.empty()) return std::string(t);
    }
    return {};
}

std::vector<std::string> intSliceStrings(const std::vector<int>& values) {
    std::vector<std::string> out;
    out.reserve(values.size());
    for (int v : values) out.push_back(std::to_string(v));
    return out;
}

}  // namespace locator
