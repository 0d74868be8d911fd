#pragma once
// Reading a device's identity from its own web pages: a MAC address (preferably with the
// maker's prefix), a product model and description, and a host name, from JSON embedded
// anywhere in the text, script assignments, elements marked by id or name, the title
// and free text. Pages are hostile input: every pattern is RE2 (linear time) and the
// embedded JSON is parsed with a nesting bound.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "evidence/identity_rules.hpp"
#include "evidence/records.hpp"

namespace locator {

struct HTTPIdentity {
    std::string mac;
    std::string product;
    std::string productDescription;
    std::string hostname;
    std::string confidence;  // "high" with a MAC, else "medium"
    bool operator==(const HTTPIdentity&) const = default;
};

inline constexpr size_t kMaxIdentityBody = 64 * 1024;

// One challenge of a WWW-Authenticate header: its scheme and realm (empty when it has none).
struct HTTPChallenge {
    std::string scheme;
    std::string realm;
    bool operator==(const HTTPChallenge&) const = default;
};

// Web ports first (in the fixed preferred order), then the rest; at most 8, no repeats.
[[nodiscard]] std::vector<int> identityCandidatePorts(const std::vector<int>& ports);
// "http" then "https" for the plain web ports, "https" then "http" for everything else.
[[nodiscard]] std::vector<std::string> protocolCandidatesForPort(int port);

[[nodiscard]] std::optional<HTTPIdentity> parseHTTPIdentityText(std::string_view text, const TeskIdentityRules& rules);
// The challenges of one WWW-Authenticate value: several per value, parameters as tokens
// or quoted strings (with backslash escapes), token68 credentials skipped. Malformed
// parts are passed over.
[[nodiscard]] std::vector<HTTPChallenge> parseHTTPChallenges(std::string_view value);
// What an answer outside 2xx (a login page, a refusal) tells: the maker rules over the
// realms of its WWW-Authenticate values, then over its Server values. Only a product,
// at "medium": the body of such an answer describes the error, not the device.
[[nodiscard]] std::optional<HTTPIdentity> httpRefusalIdentity(const std::vector<std::string>& authenticate,
                                                              const std::vector<std::string>& server,
                                                              const TeskIdentityRules& rules);
// The "http_identity" evidence record of an identity read from ip's pages, stamped now.
// wireMAC, when known, is the MAC the neighbour table holds for ip: it becomes the
// record's MAC, and a different MAC printed on the page its reportedMac.
[[nodiscard]] EvidenceRecord httpIdentityEvidence(const std::string& ip, std::vector<int> openPorts,
                                                  const HTTPIdentity& identity, std::string_view wireMAC = {});
[[nodiscard]] std::optional<HTTPIdentity> mergeHTTPIdentity(const std::optional<HTTPIdentity>& a,
                                                            const std::optional<HTTPIdentity>& b);

// The pieces, for tests and for the description queue.
[[nodiscard]] bool isHTTPErrorPage(std::string_view text);
[[nodiscard]] std::vector<std::string> macCandidates(std::string_view text);
[[nodiscard]] std::string httpTitle(std::string_view text);
[[nodiscard]] std::string normalizeHTTPProduct(std::string_view value, bool identified);
[[nodiscard]] std::string httpProduct(std::string_view text);
[[nodiscard]] std::string productDescriptionFromProdname(std::string_view value);
[[nodiscard]] std::string fallbackHTTPHostname(std::string_view text, bool identified);
[[nodiscard]] std::string httpScriptAssignment(std::string_view text, std::string_view name);
[[nodiscard]] std::string httpElementTextByAttribute(std::string_view text, std::string_view name,
                                                     std::string_view attribute);
[[nodiscard]] std::string normalizeHTTPFieldName(std::string_view name);
[[nodiscard]] bool isSpecificHTTPProduct(std::string_view product);
// Named (the usual HTML set) and numeric character references.
[[nodiscard]] std::string htmlUnescape(std::string_view text);
[[nodiscard]] std::string stripHTMLTags(std::string_view text);

}  // namespace locator
