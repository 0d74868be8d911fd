#pragma once
// Tolerant readers for members of JSON documents that come from the page. The page's
// records are never trusted: a member that is missing, null or of the wrong type reads
// as the zero value (which normalisation then replaces by its default), and nothing
// here throws.
//
//   std::string              jsonfield::text(const tdl::Json& obj, std::string_view key);
//   bool                     jsonfield::flag(const tdl::Json& obj, std::string_view key);
//   int                      jsonfield::integer(const tdl::Json& obj, std::string_view key);
//   std::vector<int>         jsonfield::integers(const tdl::Json& obj, std::string_view key);
//   std::vector<std::string> jsonfield::texts(const tdl::Json& obj, std::string_view key);
//   const tdl::Json&         jsonfield::member(const tdl::Json& obj, std::string_view key);
//   std::optional<int>       jsonfield::asInteger(const tdl::Json& value);
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tdl/json.hpp"

namespace locator::jsonfield {

// The member, or a null value when obj is not an object or lacks the key.
[[nodiscard]] const tdl::Json& member(const tdl::Json& obj, std::string_view key);

// A whole number: integers beyond the range of int saturate at its ends (so "too big"
// stays "big" for the clamps that follow); a number with a fraction, a boolean, a text
// or null is no integer.
[[nodiscard]] std::optional<int> asInteger(const tdl::Json& value);

[[nodiscard]] std::string text(const tdl::Json& obj, std::string_view key);
[[nodiscard]] bool flag(const tdl::Json& obj, std::string_view key);
[[nodiscard]] int integer(const tdl::Json& obj, std::string_view key);
// Array members keep the entries of the right type, in order; other entries are skipped.
[[nodiscard]] std::vector<int> integers(const tdl::Json& obj, std::string_view key);
[[nodiscard]] std::vector<std::string> texts(const tdl::Json& obj, std::string_view key);

}  // namespace locator::jsonfield
