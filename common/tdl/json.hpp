#pragma once
// JSON text helpers on top of nlohmann::ordered_json (key order is part of our formats).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tdl/error.hpp"

namespace tdl {

using Json = nlohmann::ordered_json;

// Compact text, "<", ">" and "&" written as \u003c, \u003e, \u0026 so that the text is
// safe to embed in a page; invalid UTF-8 is replaced rather than thrown on.
std::string dumpCompact(const Json& j);
// The same, indented by two spaces per level.
std::string dumpIndented(const Json& j);

// Parses untrusted text without exceptions and with a nesting bound: deep documents are
// refused before the library's recursive destructor and printer could overflow the stack.
Result<Json> parseJson(std::string_view text, int maxDepth = 64);

}  // namespace tdl
