#pragma once
// Lists of texts and numbers as the page and the helper hand them over.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace locator {

// Trimmed, non-empty, first occurrence kept, order kept.
[[nodiscard]] std::vector<std::string> uniqueStrings(const std::vector<std::string>& values);
// Positive, unique, ascending.
[[nodiscard]] std::vector<int> uniqueNumbers(const std::vector<int>& values);
// Splits at the separator with any white space around it, then uniqueStrings.
[[nodiscard]] std::vector<std::string> splitJoined(std::string_view value, std::string_view separator);
// The parts of a then b, de-duplicated, joined with " <separator> ".
[[nodiscard]] std::string joinUnique(std::string_view a, std::string_view b, std::string_view separator);
[[nodiscard]] std::string firstJoinedValue(std::string_view value, std::string_view separator);
// First element that is not blank, trimmed; empty when none.
[[nodiscard]] std::string firstValue(const std::vector<std::string>& values);
[[nodiscard]] std::string firstNonEmptyOf(std::initializer_list<std::string_view> values);
template <class... T>
[[nodiscard]] std::string firstNonEmpty(const T&... values) {
    return firstNonEmptyOf({std::string_view(values)...});
}
[[nodiscard]] std::vector<std::string> intSliceStrings(const std::vector<int>& values);

}  // namespace locator
