#include "evidence/identity_rules.hpp"

#include <re2/re2.h>

#include <memory>
#include <mutex>
#include <unordered_map>

#include "config/json_fields.hpp"
#include "tdl/strings.hpp"

namespace locator {

namespace {

// The rule set the application ships with. Kept as data rather than code so that a new
// maker prefix or page path is a document change, not a change of the matching logic.
constexpr std::string_view kBuiltInDocument = R"json({
  "version": "2026-06-05",
  "acceptKnownProduct": true,
  "ouiPrefixes": ["02:7B:3D"],
  "serviceNamePatterns": ["\\btesk\\b"],
  "compactTextTokens": ["027B3D"],
  "httpIdentityPaths": ["/ajax-status.json", "/", "/index.html", "/status.html", "/status",
                        "/api/status"],
  "httpIdentityFields": {
    "mac": ["MAC", "MAC Address", "MACAddress"],
    "product": ["Product", "Model", "Model Name", "ModelName", "Model Number", "ModelNumber",
                "Device Model", "DeviceModel", "Type", "prodname", "prodid", "title"],
    "hostname": ["Device Name", "DeviceName", "Hostname", "Host Name", "HostName", "Name",
                 "Unit Name", "UnitName"]
  }
})json";

// Name patterns are matched for every device on every list update; compiling them each
// time would dominate, so compiled forms are shared. A pattern that does not compile is
// remembered as null and skipped. The cache is bounded because callers may pass any text.
std::shared_ptr<const RE2> compiledNamePattern(const std::string& pattern) {
    static std::mutex mu;
    static std::unordered_map<std::string, std::shared_ptr<const RE2>> cache;
    constexpr size_t kMaxCached = 256;
    std::lock_guard lock(mu);
    if (auto it = cache.find(pattern); it != cache.end()) return it->second;
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<const RE2>("(?i)" + pattern, options);
    std::shared_ptr<const RE2> entry = re->ok() ? re : nullptr;
    if (cache.size() >= kMaxCached) cache.clear();
    cache.emplace(pattern, entry);
    return entry;
}

bool isValidNamePattern(const std::string& pattern) { return compiledNamePattern(pattern) != nullptr; }

// trim, drop blanks and repeats, keep first-seen order
std::vector<std::string> normalizeStringSlice(const std::vector<std::string>& values) { return uniqueStrings(values); }

bool isUsablePath(const std::string& path) {
    return !path.empty() && path.front() == '/' && path.find_first_of(" \r\n") == std::string::npos;
}

void replaceIfAny(std::vector<std::string>& target, std::vector<std::string> candidate) {
    if (!candidate.empty()) target = std::move(candidate);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) { return tdl::toLower(a) == tdl::toLower(b); }

std::string deviceNameText(const Device& device) {
    std::vector<std::string_view> parts;
    parts.push_back(device.name);
    parts.push_back(device.primaryHostname);
    for (const auto& h : device.hostnames) parts.push_back(h);
    for (const auto& s : device.services) {
        parts.push_back(s.name);
        parts.push_back(s.hostname);
    }
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) text += ' ';
        text += parts[i];
    }
    return text;
}

}  // namespace

std::string_view builtInTeskIdentityRulesDocument() { return kBuiltInDocument; }

TeskIdentityRules defaultTeskIdentityRules() {
    TeskIdentityRules r;
    r.version = "default";
    r.acceptKnownProduct = true;
    r.ouiPrefixes = {"02:7B:3D"};
    r.serviceNamePatterns = {"\\btesk\\b"};
    r.compactTextTokens = {"027B3D"};
    r.httpIdentityPaths = {"/ajax-status.json", "/", "/index.html", "/status.html", "/status", "/api/status"};
    r.httpIdentityFields.mac = {"MAC", "MAC Address", "MACAddress"};
    r.httpIdentityFields.product = {"Product",      "Model",       "Model Name",   "ModelName",
                                    "Model Number", "ModelNumber", "Device Model", "DeviceModel",
                                    "Type",         "prodname",    "prodid",       "title"};
    r.httpIdentityFields.hostname = {"Device Name", "DeviceName", "Hostname",  "Host Name",
                                     "HostName",    "Name",       "Unit Name", "UnitName"};
    return r;
}

TeskIdentityRules normalizeTeskIdentityRules(const TeskIdentityRules& parsed) {
    TeskIdentityRules r = defaultTeskIdentityRules();

    if (std::string version = tdl::trim(parsed.version); !version.empty()) r.version = std::move(version);

    std::vector<std::string> prefixes;
    for (const auto& p : normalizeStringSlice(parsed.ouiPrefixes)) {
        if (std::string oui = normalizeOUI(p); !oui.empty()) prefixes.push_back(std::move(oui));
    }
    replaceIfAny(r.ouiPrefixes, uniqueStrings(prefixes));

    std::vector<std::string> patterns = normalizeStringSlice(parsed.serviceNamePatterns);
    std::erase_if(patterns, [](const std::string& p) { return !isValidNamePattern(p); });
    replaceIfAny(r.serviceNamePatterns, std::move(patterns));

    std::vector<std::string> tokens;
    for (const auto& t : normalizeStringSlice(parsed.compactTextTokens)) {
        if (std::string hex = compactHex(t); !hex.empty()) tokens.push_back(std::move(hex));
    }
    replaceIfAny(r.compactTextTokens, uniqueStrings(tokens));

    std::vector<std::string> paths = normalizeStringSlice(parsed.httpIdentityPaths);
    std::erase_if(paths, [](const std::string& p) { return !isUsablePath(p); });
    replaceIfAny(r.httpIdentityPaths, uniqueStrings(paths));

    replaceIfAny(r.httpIdentityFields.mac, normalizeStringSlice(parsed.httpIdentityFields.mac));
    replaceIfAny(r.httpIdentityFields.product, normalizeStringSlice(parsed.httpIdentityFields.product));
    replaceIfAny(r.httpIdentityFields.hostname, normalizeStringSlice(parsed.httpIdentityFields.hostname));

    // The document's acceptKnownProduct is not consulted: a known model is always
    // accepted, as the shipped rule set intends.
    r.acceptKnownProduct = true;
    return r;
}

TeskIdentityRules loadTeskIdentityRulesFromDocument(std::string_view document) {
    auto parsed = tdl::parseJson(document);
    if (!parsed || !parsed->is_object()) return defaultTeskIdentityRules();
    TeskIdentityRules raw;
    from_json(*parsed, raw);
    return normalizeTeskIdentityRules(raw);
}

TeskIdentityRules loadTeskIdentityRules() {
    return loadTeskIdentityRulesFromDocument(builtInTeskIdentityRulesDocument());
}

bool isSpecificTeskProduct(std::string_view product) {
    std::string_view p = tdl::trimView(product);
    return !p.empty() && !equalsIgnoringCase(p, "Unknown") && !equalsIgnoringCase(p, kGenericTeskProduct);
}

bool isTeskDevice(const Device& device, const TeskIdentityRules& rules) {
    if (rules.acceptKnownProduct && isSpecificTeskProduct(device.product)) return true;

    std::string deviceOUI = normalizeOUI(device.oui);
    std::string macOUI = normalizeOUI(device.mac);
    for (const auto& prefix : rules.ouiPrefixes) {
        // An empty entry (only in a set that was never normalised) must not match every
        // device that lacks an OUI.
        if (prefix.empty()) continue;
        if (prefix == deviceOUI || prefix == macOUI) return true;
    }
    // A generic label on a device whose OUI is known and not the maker's is someone else's.
    if (equalsIgnoringCase(tdl::trimView(device.product), kGenericTeskProduct) &&
        (!deviceOUI.empty() || !macOUI.empty())) {
        return false;
    }

    return textMatchesTeskIdentity(deviceNameText(device), rules);
}

bool textMatchesTeskIdentity(std::string_view text, const TeskIdentityRules& rules) {
    for (const auto& pattern : rules.serviceNamePatterns) {
        auto re = compiledNamePattern(pattern);
        if (re && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re)) return true;
    }
    std::string compact = compactHex(text);
    for (const auto& token : rules.compactTextTokens) {
        std::string t = compactHex(token);
        if (!t.empty() && compact.find(t) != std::string::npos) return true;
    }
    return false;
}

// Each record's members in their JSON order, for both directions.
template <class IO, class R>
requires jsonfield::RecordOf<R, HTTPIdentityFields>
void members(IO& io, R& v) {
    io("mac", v.mac);
    io("product", v.product);
    io("hostname", v.hostname);
}

template <class IO, class R>
requires jsonfield::RecordOf<R, TeskIdentityRules>
void members(IO& io, R& v) {
    io("version", v.version);
    io("acceptKnownProduct", v.acceptKnownProduct);
    io("ouiPrefixes", v.ouiPrefixes);
    io("serviceNamePatterns", v.serviceNamePatterns);
    io("compactTextTokens", v.compactTextTokens);
    io("httpIdentityPaths", v.httpIdentityPaths);
    io("httpIdentityFields", v.httpIdentityFields);
}

void to_json(tdl::Json& j, const HTTPIdentityFields& v) { jsonfield::write(j, v); }
void from_json(const tdl::Json& j, HTTPIdentityFields& v) { jsonfield::read(j, v); }
void to_json(tdl::Json& j, const TeskIdentityRules& v) { jsonfield::write(j, v); }
void from_json(const tdl::Json& j, TeskIdentityRules& v) { jsonfield::read(j, v); }

}  // namespace locator
