#pragma once
// Small text helpers used across both programs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tdl {

std::string_view trimView(std::string_view s);
std::string trim(std::string_view s);

// Unicode white space in UTF-8 (the ASCII blanks and line ends, next line, no-break and
// the other typographic spaces, the line and paragraph separators, the ideographic
// space): its length in bytes at s[i], 0 when none starts there.
size_t whiteSpaceAt(std::string_view s, size_t i);
// s without Unicode white space at either end.
std::string_view trimUnicodeView(std::string_view s);
bool hasUnicodeWhiteSpace(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool contains(std::string_view haystack, std::string_view needle);

// A double-quoted, escaped form of s for error messages: quotes, backslashes and
// control characters escaped, invalid UTF-8 bytes written as \xNN.
std::string quote(std::string_view s);

// A system's reason for a failure, to go on after a colon: trimmed, without its closing
// dots, its first letter lower-cased unless it starts a name ("Windows", "Microsoft").
std::string midSentence(std::string_view reason);
// "<verb> <subject>: <reason>" (as "mkdir <folder>: <reason>") split into subject and
// reason; none when the error is not of that shape.
std::optional<std::pair<std::string, std::string>> splitFailure(std::string_view verb, std::string_view error);

// Strict decimal integer (optional sign, digits only, no blanks); nullopt on anything else
// or on overflow.
std::optional<std::int64_t> parseInt(std::string_view s);

}  // namespace tdl
