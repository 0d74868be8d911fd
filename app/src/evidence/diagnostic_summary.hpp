#pragma once
// The summary sent as a "diagnostic" event with every device-list update: how much
// evidence there is, how many devices it made, how many the filters kept, and the
// settings and rules that decided it.
//
//   ScanDiagnosticSummary scanDiagnosticSummary(const std::vector<EvidenceRecord>& evidence,
//                                               const std::vector<Device>& rawDevices,
//                                               const std::vector<Device>& shownDevices,
//                                               const ScanSettings& settings,
//                                               const TeskIdentityRules& rules);
//   IdentityRuleSummary   identityRuleSummary(const TeskIdentityRules& rules);
//   DeviceList            buildDeviceList(const EvidenceSnapshot& evidence,
//                                         const ScanSettings& settings,
//                                         const TeskIdentityRules& rules);
//
// JSON: tdl::Json j = summary;  (written only; every key always present)
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/scan_settings.hpp"
#include "evidence/identity_rules.hpp"
#include "evidence/records.hpp"
#include "tdl/json.hpp"

namespace locator {

// The loaded rule set as reported (acceptKnownProduct is not part of it).
struct IdentityRuleSummary {
    std::string version;
    std::vector<std::string> ouiPrefixes;
    std::vector<std::string> serviceNamePatterns;
    std::vector<std::string> compactTextTokens;
    std::vector<std::string> httpIdentityPaths;
    HTTPIdentityFields httpIdentityFields;
    bool operator==(const IdentityRuleSummary&) const = default;
};

struct DiagnosticFilterSummary {
    bool teskIdentityRulesEnabled = false;
    std::string oui;
    std::string mac;
    bool operator==(const DiagnosticFilterSummary&) const = default;
};

struct ScanDiagnosticSummary {
    std::string timestamp;
    std::int64_t evidenceCount = 0;
    std::int64_t rawDeviceCount = 0;
    std::int64_t teskMatchedDeviceCount = 0;
    std::int64_t filteredDeviceCount = 0;
    std::map<std::string, std::int64_t> sourceCounts;  // byte order of the source names
    EffectiveScanProfile effectiveProfile;
    IdentityRuleSummary identityRules;
    DiagnosticFilterSummary filters;
};

[[nodiscard]] IdentityRuleSummary identityRuleSummary(const TeskIdentityRules& rules);
[[nodiscard]] ScanDiagnosticSummary scanDiagnosticSummary(const std::vector<EvidenceRecord>& evidence,
                                                          const std::vector<Device>& rawDevices,
                                                          const std::vector<Device>& shownDevices,
                                                          const ScanSettings& settings, const TeskIdentityRules& rules);

// One device-list update: the devices the filters keep and the summary that goes with them.
struct DeviceList {
    std::vector<Device> shown;
    ScanDiagnosticSummary summary;
};

// mergeEvidenceRecords, the find filters and the summary in one pass over the store's
// shared records: the devices share them and the filters drop devices in place.
[[nodiscard]] DeviceList buildDeviceList(const EvidenceSnapshot& evidence, const ScanSettings& settings,
                                         const TeskIdentityRules& rules);

void to_json(tdl::Json& j, const IdentityRuleSummary& v);
void to_json(tdl::Json& j, const DiagnosticFilterSummary& v);
void to_json(tdl::Json& j, const ScanDiagnosticSummary& v);

}  // namespace locator
