#include "evidence/diagnostic_summary.hpp"

#include <algorithm>

#include "config/json_fields.hpp"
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

// Each record's members in their JSON order, for both directions.
template <class IO, class R>
requires jsonfield::RecordOf<R, IdentityRuleSummary>
void members(IO& io, R& v) {
    io("version", v.version);
    io("ouiPrefixes", v.ouiPrefixes);
    io("serviceNamePatterns", v.serviceNamePatterns);
    io("compactTextTokens", v.compactTextTokens);
    io("httpIdentityPaths", v.httpIdentityPaths);
    io("httpIdentityFields", v.httpIdentityFields);
}

template <class IO, class R>
requires jsonfield::RecordOf<R, DiagnosticFilterSummary>
void members(IO& io, R& v) {
    io("teskIdentityRulesEnabled", v.teskIdentityRulesEnabled);
    io("oui", v.oui);
    io("mac", v.mac);
}

template <class IO, class R>
requires jsonfield::RecordOf<R, ScanDiagnosticSummary>
void members(IO& io, R& v) {
    io("timestamp", v.timestamp);
    io("evidenceCount", v.evidenceCount);
    io("rawDeviceCount", v.rawDeviceCount);
    io("teskMatchedDeviceCount", v.teskMatchedDeviceCount);
    io("filteredDeviceCount", v.filteredDeviceCount);
    io("sourceCounts", v.sourceCounts);
    io("effectiveProfile", v.effectiveProfile);
    io("identityRules", v.identityRules);
    io("filters", v.filters);
}

void to_json(tdl::Json& j, const IdentityRuleSummary& v) { jsonfield::write(j, v); }
void to_json(tdl::Json& j, const DiagnosticFilterSummary& v) { jsonfield::write(j, v); }
void to_json(tdl::Json& j, const ScanDiagnosticSummary& v) { jsonfield::write(j, v); }

}  // namespace locator
