#pragma once
// What marks a device as a TESK device: the identity rule set, built into the application
// as a JSON document, normalised once at start-up and read-only afterwards.
//
//   TeskIdentityRules loadTeskIdentityRules();  // from the built-in document
//   TeskIdentityRules loadTeskIdentityRulesFromDocument(string_view document);  // same steps
//   TeskIdentityRules defaultTeskIdentityRules();  // base of normalisation and fallback
//   TeskIdentityRules normalizeTeskIdentityRules(const TeskIdentityRules& parsed);
//   bool              isTeskDevice(const Device& device, const TeskIdentityRules& rules);
//   bool              isSpecificTeskProduct(string_view product);
//   string_view       builtInTeskIdentityRulesDocument();
//
// JSON: tdl::Json j = rules;  rules = j.get<TeskIdentityRules>();  (reading never throws;
// members of the wrong type read as absent).
#include <string>
#include <string_view>
#include <vector>

#include "evidence/records.hpp"
#include "tdl/json.hpp"

namespace locator {

// Field names looked for in device pages, per kind of value.
struct HTTPIdentityFields {
    std::vector<std::string> mac;
    std::vector<std::string> product;
    std::vector<std::string> hostname;
    bool operator==(const HTTPIdentityFields&) const = default;
};

struct TeskIdentityRules {
    std::string version;
    bool acceptKnownProduct = false;
    std::vector<std::string> ouiPrefixes;          // "02:7B:3D" form
    std::vector<std::string> serviceNamePatterns;  // RE2, matched case-insensitively
    std::vector<std::string> compactTextTokens;    // compact upper-case hexadecimal
    std::vector<std::string> httpIdentityPaths;    // "/..." without blanks
    HTTPIdentityFields httpIdentityFields;
    bool operator==(const TeskIdentityRules&) const = default;
};

inline constexpr const char* kGenericTeskProduct = "TESK Device";

[[nodiscard]] std::string_view builtInTeskIdentityRulesDocument();
[[nodiscard]] TeskIdentityRules defaultTeskIdentityRules();
[[nodiscard]] TeskIdentityRules loadTeskIdentityRules();
// Unparsable text (or anything but a JSON object) yields the default set unchanged.
[[nodiscard]] TeskIdentityRules loadTeskIdentityRulesFromDocument(std::string_view document);
// Starts from the defaults; each field is replaced only by at least one usable value.
[[nodiscard]] TeskIdentityRules normalizeTeskIdentityRules(const TeskIdentityRules& parsed);

[[nodiscard]] bool isTeskDevice(const Device& device, const TeskIdentityRules& rules);
// Whether names or page text speak of the maker: a name pattern matches (ignoring case)
// or a compact token appears once separators are dropped.
[[nodiscard]] bool textMatchesTeskIdentity(std::string_view text, const TeskIdentityRules& rules);
// A real model: not blank, not "Unknown", not the generic "TESK Device" label.
[[nodiscard]] bool isSpecificTeskProduct(std::string_view product);

void to_json(tdl::Json& j, const HTTPIdentityFields& v);
void to_json(tdl::Json& j, const TeskIdentityRules& v);
void from_json(const tdl::Json& j, HTTPIdentityFields& v);
void from_json(const tdl::Json& j, TeskIdentityRules& v);

}  // namespace locator
