#include "evidence/diagnostic_summary.hpp"

#include <algorithm>

#include "evidence/device_builder.hpp"
#include "evidence/filters.hpp"
#include "tdl/time.hpp"

namespace locator {

IdentityRuleSummary identityRuleSummary(const TeskIdentityRules& rules) {
    return IdentityRuleSummary{rules.version,           rules.ouiPrefixes,       rules.serviceNamePatterns,
                               rules.compactTextTokens, rules.httpIdentityPaths, rules.httpIdentityFields};
}

namespace {

const EvidenceRecord& recordOf(const EvidenceRecord& r) { return r; }
const EvidenceRecord& recordOf(const SharedEvidence& r) { return *r; }

// The summary with its device counts taken elsewhere.
template <class Record>
ScanDiagnosticSummary summaryOf(const std::vector<Record>& evidence, const ScanSettings& settings,
                                const TeskIdentityRules& rules) {
    ScanDiagnosticSummary s;
    s.timestamp = tdl::nowRFC3339();
    s.evidenceCount = static_cast<std::int64_t>(evidence.size());
    for (const auto& e : evidence) {
        const std::string& source = recordOf(e).source;
        ++s.sourceCounts[source.empty() ? std::string("unknown") : source];
    }
    s.effectiveProfile = effectiveScanProfile(settings);
    s.identityRules = identityRuleSummary(rules);
    s.filters = DiagnosticFilterSummary{settings.teskIdentityRulesEnabled, settings.filters.oui, settings.filters.mac};
    return s;
}

std::int64_t countTeskDevices(const std::vector<Device>& devices, const TeskIdentityRules& rules) {
    return std::count_if(devices.begin(), devices.end(), [&](const Device& d) { return isTeskDevice(d, rules); });
}

}  // namespace

ScanDiagnosticSummary scanDiagnosticSummary(const std::vector<EvidenceRecord>& evidence,
                                            const std::vector<Device>& rawDevices,
                                            const std::vector<Device>& shownDevices, const ScanSettings& settings,
                                            const TeskIdentityRules& rules) {
    ScanDiagnosticSummary s = summaryOf(evidence, settings, rules);
    s.rawDeviceCount = static_cast<std::int64_t>(rawDevices.size());
    // Counted whether or not the maker filter is on, so the page can tell how much it hides.
    s.teskMatchedDeviceCount = countTeskDevices(rawDevices, rules);
    s.filteredDeviceCount = static_cast<std::int64_t>(shownDevices.size());
    return s;
}

DeviceList buildDeviceList(const EvidenceSnapshot& evidence, const ScanSettings& settings,
                           const TeskIdentityRules& rules) {
    DeviceList out;
    out.summary = summaryOf(*evidence, settings, rules);
    std::vector<Device> devices = mergeEvidenceRecords(evidence);
    out.summary.rawDeviceCount = static_cast<std::int64_t>(devices.size());
    out.summary.teskMatchedDeviceCount = countTeskDevices(devices, rules);
    out.shown = applyFindDeviceFilters(std::move(devices), settings, rules);
    out.summary.filteredDeviceCount = static_cast<std::int64_t>(out.shown.size());
    return out;
}

void to_json(tdl::Json& j, const IdentityRuleSummary& v) {
    j = tdl::Json::object();
    j["version"] = v.version;
    j["ouiPrefixes"] = v.ouiPrefixes;
    j["serviceNamePatterns"] = v.serviceNamePatterns;
    j["compactTextTokens"] = v.compactTextTokens;
    j["httpIdentityPaths"] = v.httpIdentityPaths;
    j["httpIdentityFields"] = v.httpIdentityFields;
}

void to_json(tdl::Json& j, const DiagnosticFilterSummary& v) {
    j = tdl::Json::object();
    j["teskIdentityRulesEnabled"] = v.teskIdentityRulesEnabled;
    j["oui"] = v.oui;
    j["mac"] = v.mac;
}

void to_json(tdl::Json& j, const ScanDiagnosticSummary& v) {
    j = tdl::Json::object();
    j["timestamp"] = v.timestamp;
    j["evidenceCount"] = v.evidenceCount;
    j["rawDeviceCount"] = v.rawDeviceCount;
    j["teskMatchedDeviceCount"] = v.teskMatchedDeviceCount;
    j["filteredDeviceCount"] = v.filteredDeviceCount;
    tdl::Json counts = tdl::Json::object();
    for (const auto& [source, n] : v.sourceCounts) counts[source] = n;
    j["sourceCounts"] = std::move(counts);
    j["effectiveProfile"] = v.effectiveProfile;
    j["identityRules"] = v.identityRules;
    j["filters"] = v.filters;
}

}  // namespace locator
