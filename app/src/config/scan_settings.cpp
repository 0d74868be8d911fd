/*
 * Turns the page's scan settings into values a scan can run on, and moves them to and from JSON.
 * Reading leaves absent members at zero or empty, normalizeScanSettings treats those as "not
 * given" and puts defaults in their place, and effectiveScanProfile derives the final limits from
 * the normalised result. The defaults therefore take effect only through normalisation, not when a
 * record is constructed or read. The functions keep no state between calls apart from one compiled
 * pattern.
 */
#include "config/scan_settings.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "config/json_fields.hpp"
#include "config/lists.hpp"
#include "tdl/strings.hpp"

namespace locator {

namespace {
constexpr const char* kDefaultScope = "24";
constexpr const char* kListenerLegacy = "legacy";
constexpr const char* kListenerWildcard = "wildcard";
constexpr int kDefaultTimeoutMs = 750;
constexpr int kDefaultConcurrency = 16;
constexpr int kDefaultRequestsPerSecond = 16;
constexpr int kDefaultTargetHostLimit = 8192;
constexpr int kDefaultInitialScanDurationSeconds = 30;
constexpr int kDefaultMdnsDiscoveryWaitSeconds = 10;
constexpr int kDefaultInitialScanQuietSeconds = 10;
constexpr int kDefaultRangeProbePasses = 2;
constexpr const char* kDefaultDomain = "local";
constexpr const char* kDefaultServiceType = "_http._tcp";
constexpr int kDefaultDnsSdTimeoutMs = 1500;
constexpr int kMaxPort = 65535;

// An exact comparison: " 24" or "/24" is not accepted, and normalisation then falls back to the
// default scope.
bool isAllowedScope(const std::string& scope) {
    return scope == "24" || scope == "23" || scope == "22" || scope == "custom";
}
}  // namespace

std::vector<int> defaultPorts() { return {80, 443, 8080, 8443}; }

std::vector<std::string> defaultServiceTypes() { return {"_http._tcp", "_https._tcp"}; }

// Zero and negative values both count as not given, so a limit cannot be switched off by sending
// 0: positiveInteger(0, 750) is 750.
int positiveInteger(int value, int fallback) { return value > 0 ? value : fallback; }

// Also the starting point of normalizeScanSettings, so a default set here holds there until that
// function overwrites it. Members not set here, such as customScope and the filters, keep their
// constructed values.
ScanSettings defaultScanSettings() {
    ScanSettings s;
    s.scope = kDefaultScope;
    s.mdnsListenerMode = kListenerLegacy;
    s.ports = defaultPorts();
    s.timeoutMs = kDefaultTimeoutMs;
    s.concurrency = kDefaultConcurrency;
    s.requestsPerSecond = kDefaultRequestsPerSecond;
    s.targetHostLimit = kDefaultTargetHostLimit;
    s.initialScanDurationSeconds = kDefaultInitialScanDurationSeconds;
    s.mdnsDiscoveryWaitSeconds = kDefaultMdnsDiscoveryWaitSeconds;
    s.initialScanQuietSeconds = kDefaultInitialScanQuietSeconds;
    s.rangeProbePasses = kDefaultRangeProbePasses;
    s.neighbourDiscoveryRate = kDefaultNeighbourDiscoveryRate;
    s.advancedDnsSd.enabled = true;
    s.advancedDnsSd.domain = kDefaultDomain;
    s.advancedDnsSd.serviceTypes = defaultServiceTypes();
    s.advancedDnsSd.serviceType = kDefaultServiceType;
    s.advancedDnsSd.timeoutMs = kDefaultDnsSdTimeoutMs;
    return s;
}

// uniqueNumbers has already sorted the list and dropped zero, negatives and duplicates, so only
// the upper bound is left to test. {8080, 80, 80, -1, 70000} becomes {80, 8080}; a list with no
// usable port becomes the default ports, so the result is never empty.
std::vector<int> normalizePorts(const std::vector<int>& ports) {
    std::vector<int> out = uniqueNumbers(ports);
    std::erase_if(out, [](int p) { return p > kMaxPort; });
    if (out.empty()) return defaultPorts();
    return out;
}

bool isServiceType(std::string_view text) {
    // Static, so the expression is compiled once, on the first call, and shared by later ones.
    static const RE2 pattern("^_[A-Za-z0-9-]+\\._(tcp|udp)$");
    return RE2::FullMatch(text, pattern);
}

// Trimming comes before the pattern test, so " _http._tcp " is kept as "_http._tcp". The defaults
// are returned as given, without being tested.
std::vector<std::string> normalizeServiceTypes(const std::vector<std::string>& types,
                                               const std::vector<std::string>& defaults) {
    std::vector<std::string> out = uniqueStrings(types);
    std::erase_if(out, [](const std::string& t) { return !isServiceType(t); });
    if (out.empty()) return defaults;
    return out;
}

// Starts from the defaults and takes over what the input usefully sets. Normalising a result again
// changes nothing, which lets effectiveScanProfile accept settings whether or not they were
// normalised before.
ScanSettings normalizeScanSettings(const ScanSettings& in) {
    ScanSettings r = defaultScanSettings();
    if (!in.scope.empty()) r.scope = in.scope;
    r.customScope = in.customScope;
    r.officeSafeMode = in.officeSafeMode;
    r.teskIdentityRulesEnabled = in.teskIdentityRulesEnabled;
    // Anything but exactly "wildcard", including an empty text, means legacy.
    r.mdnsListenerMode = in.mdnsListenerMode == kListenerWildcard ? kListenerWildcard : kListenerLegacy;
    r.ports = normalizePorts(in.ports);
    r.timeoutMs = positiveInteger(in.timeoutMs, kDefaultTimeoutMs);
    r.concurrency = positiveInteger(in.concurrency, kDefaultConcurrency);
    r.requestsPerSecond = positiveInteger(in.requestsPerSecond, kDefaultRequestsPerSecond);
    // The fallback comes before the cap: 0 becomes 8192 and 100000 becomes 65536. With the order
    // reversed a result would still need its lower end checked.
    r.targetHostLimit = std::min(positiveInteger(in.targetHostLimit, kDefaultTargetHostLimit), kMaxTargetHostLimit);
    r.initialScanDurationSeconds = positiveInteger(in.initialScanDurationSeconds, kDefaultInitialScanDurationSeconds);
    r.mdnsDiscoveryWaitSeconds = positiveInteger(in.mdnsDiscoveryWaitSeconds, kDefaultMdnsDiscoveryWaitSeconds);
    r.initialScanQuietSeconds = positiveInteger(in.initialScanQuietSeconds, kDefaultInitialScanQuietSeconds);
    r.rangeProbePasses = std::min(positiveInteger(in.rangeProbePasses, kDefaultRangeProbePasses), kMaxRangeProbePasses);
    r.neighbourDiscoveryRate = std::min(positiveInteger(in.neighbourDiscoveryRate, kDefaultNeighbourDiscoveryRate),
                                        kMaxNeighbourDiscoveryRate);
    r.filters = in.filters;

    const AdvancedDnsSdSettings& dns = in.advancedDnsSd;
    // Domain and single type are taken over as written, without trimming or a test of their form;
    // validateDnsSdConfig is what reports on those.
    if (!dns.domain.empty()) r.advancedDnsSd.domain = dns.domain;
    if (!dns.serviceType.empty()) r.advancedDnsSd.serviceType = dns.serviceType;
    r.advancedDnsSd.customServiceType = dns.customServiceType;
    r.advancedDnsSd.timeoutMs = positiveInteger(dns.timeoutMs, kDefaultDnsSdTimeoutMs);
    // The single type only seeds an empty list; the custom type is always offered (an
    // empty one is dropped by the normaliser).
    std::vector<std::string> types = dns.serviceTypes;
    // Tests the type as sent, not the default already placed in the result. With an empty list, no
    // single type and the custom type "_ipp._tcp", the outcome is just "_ipp._tcp"; seeding from
    // the default would add "_http._tcp" to it.
    if (types.empty() && !dns.serviceType.empty()) types.push_back(dns.serviceType);
    types.push_back(dns.customServiceType);
    r.advancedDnsSd.serviceTypes = normalizeServiceTypes(types, defaultServiceTypes());
    // The flag as sent is not taken over: false comes out as true.
    r.advancedDnsSd.enabled = true;

    // An unknown scope such as "16" becomes "24" here, while customScope stays as sent and is
    // simply not used for the label.
    if (!isAllowedScope(r.scope)) r.scope = kDefaultScope;
    return r;
}

// Scope "22" gives "/22"; scope "custom" gives the trimmed custom text, or "Custom" when that is
// blank. The scope is not checked here, so callers should pass normalised settings, as
// effectiveScanProfile does.
std::string scanScopeLabel(const ScanSettings& settings) {
    if (settings.scope != "custom") return "/" + settings.scope;
    std::string custom = tdl::trim(settings.customScope);
    return custom.empty() ? "Custom" : custom;
}

// Works on its own normalised copy, so the limits below start from positive, capped numbers and a
// port list that is not empty.
EffectiveScanProfile effectiveScanProfile(const ScanSettings& settings) {
    ScanSettings s = normalizeScanSettings(settings);
    EffectiveScanProfile p;
    p.scope = scanScopeLabel(s);
    p.ports = s.ports;
    // The list is sorted, so office-safe mode probes the lowest ports.
    if (s.officeSafeMode && p.ports.size() > kOfficeSafeMaxPorts) p.ports.resize(kOfficeSafeMaxPorts);
    p.timeoutMs = s.timeoutMs;
    p.concurrency = s.concurrency;
    p.requestsPerSecond = s.requestsPerSecond;
    p.hostLimit = s.officeSafeMode ? kOfficeSafeHostLimit : s.targetHostLimit;
    p.officeSafeMode = s.officeSafeMode;
    // Office-safe mode only lowers the rate: 200 becomes 100, but a chosen 50 stays 50.
    p.neighbourDiscoveryRate = s.officeSafeMode ? std::min(s.neighbourDiscoveryRate, kOfficeSafeNeighbourDiscoveryRate)
                                                : s.neighbourDiscoveryRate;
    return p;
}

// Collects all problems instead of stopping at the first. Both texts are trimmed beforehand, so a
// blank domain is reported as required and not also as containing spaces. The domain "my net" with
// type "http" gives the type problem, then the one about spaces.
std::vector<std::string> validateDnsSdConfig(std::string_view domain, std::string_view serviceType) {
    std::string_view d = tdl::trimView(domain);
    std::string_view t = tdl::trimView(serviceType);
    std::vector<std::string> problems;
    if (d.empty()) problems.emplace_back("DNS domain is required.");
    if (!isServiceType(t)) problems.emplace_back("Service type must look like _http._tcp or _printer._udp.");
    if (d.find(' ') != std::string_view::npos) problems.emplace_back("DNS domain cannot contain spaces.");
    return problems;
}

// Each record's members in their JSON order, for both directions.
template <class IO, class R>
requires jsonfield::RecordOf<R, ScanFilters>
void members(IO& io, R& v) {
    // These names are the keys in the JSON. After renaming one, documents with the old key read as
    // if the member were missing.
    io("enabled", v.enabled);
    io("oui", v.oui);
    io("mac", v.mac);
}

// The constraint selects this overload by record type, since the lists share one name and
// signature.
template <class IO, class R>
requires jsonfield::RecordOf<R, AdvancedDnsSdSettings>
void members(IO& io, R& v) {
    io("enabled", v.enabled);
    io("domain", v.domain);
    io("serviceTypes", v.serviceTypes);
    io("serviceType", v.serviceType);
    io("customServiceType", v.customServiceType);
    io("timeoutMs", v.timeoutMs);
}

template <class IO, class R>
requires jsonfield::RecordOf<R, ScanSettings>
void members(IO& io, R& v) {
    io("scope", v.scope);
    io("customScope", v.customScope);
    io("officeSafeMode", v.officeSafeMode);
    io("teskIdentityRulesEnabled", v.teskIdentityRulesEnabled);
    io("mdnsListenerMode", v.mdnsListenerMode);
    io("ports", v.ports);
    io("timeoutMs", v.timeoutMs);
    io("concurrency", v.concurrency);
    io("requestsPerSecond", v.requestsPerSecond);
    io("targetHostLimit", v.targetHostLimit);
    io("initialScanDurationSeconds", v.initialScanDurationSeconds);
    io("mdnsDiscoveryWaitSeconds", v.mdnsDiscoveryWaitSeconds);
    io("initialScanQuietSeconds", v.initialScanQuietSeconds);
    io("rangeProbePasses", v.rangeProbePasses);
    io("neighbourDiscoveryRate", v.neighbourDiscoveryRate);
    // The nested records go through their own to_json and from_json, so a missing "filters" object
    // reads as a ScanFilters with zero values.
    io("filters", v.filters);
    io("advancedDnsSd", v.advancedDnsSd);
}

// Used for writing only, as this record has no from_json; the profile is always derived from
// settings.
template <class IO, class R>
requires jsonfield::RecordOf<R, EffectiveScanProfile>
void members(IO& io, R& v) {
    io("scope", v.scope);
    io("ports", v.ports);
    io("timeoutMs", v.timeoutMs);
    io("concurrency", v.concurrency);
    io("requestsPerSecond", v.requestsPerSecond);
    io("hostLimit", v.hostLimit);
    io("officeSafeMode", v.officeSafeMode);
    io("neighbourDiscoveryRate", v.neighbourDiscoveryRate);
}

// write and read find the lists above through the namespace of the record, so the lists must stay
// in locator and not move into the unnamed namespace.
void to_json(tdl::Json& j, const ScanFilters& v) { jsonfield::write(j, v); }
void from_json(const tdl::Json& j, ScanFilters& v) { jsonfield::read(j, v); }
void to_json(tdl::Json& j, const AdvancedDnsSdSettings& v) { jsonfield::write(j, v); }
void from_json(const tdl::Json& j, AdvancedDnsSdSettings& v) { jsonfield::read(j, v); }
void to_json(tdl::Json& j, const ScanSettings& v) { jsonfield::write(j, v); }
// Replaces the whole record, so earlier values do not survive. The result still holds zeros for
// absent members and needs normalizeScanSettings before use.
void from_json(const tdl::Json& j, ScanSettings& v) { jsonfield::read(j, v); }
void to_json(tdl::Json& j, const EffectiveScanProfile& v) { jsonfield::write(j, v); }

}  // namespace locator
