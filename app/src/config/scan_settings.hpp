#pragma once
// The page's scan settings, their normalisation and the effective scan profile derived
// from them. The backend never works on settings as sent: every operation that receives
// them passes them through normalizeScanSettings first.
//
//   ScanSettings         defaultScanSettings();
//   ScanSettings         normalizeScanSettings(const ScanSettings& settings);
//   EffectiveScanProfile effectiveScanProfile(const ScanSettings& settings);  // normalises itself
//   vector<int>          normalizePorts(const vector<int>& ports);
//   vector<string>       normalizeServiceTypes(const vector<string>& types,
//                                              const vector<string>& defaults);
//   bool                 isServiceType(string_view text);
//   string               scanScopeLabel(const ScanSettings& settings);
//   vector<string>       validateDnsSdConfig(string_view domain, string_view serviceType);
//   int                  positiveInteger(int value, int fallback);
//
// JSON: tdl::Json j = settings;  settings = j.get<ScanSettings>();  (likewise for
// ScanFilters, AdvancedDnsSdSettings; EffectiveScanProfile is written only). Reading never
// throws: wrong types, nulls and missing members read as zero values.
#include <string>
#include <string_view>
#include <vector>

#include "tdl/json.hpp"

namespace locator {

struct ScanFilters {
    bool enabled = false;
    std::string oui;
    std::string mac;
    bool operator==(const ScanFilters&) const = default;
};

struct AdvancedDnsSdSettings {
    bool enabled = false;
    std::string domain;
    std::vector<std::string> serviceTypes;
    std::string serviceType;
    std::string customServiceType;
    int timeoutMs = 0;
    bool operator==(const AdvancedDnsSdSettings&) const = default;
};

// Zero values as constructed; the page sends every member, normalisation fills the rest.
struct ScanSettings {
    std::string scope;
    std::string customScope;
    bool officeSafeMode = false;
    bool teskIdentityRulesEnabled = false;
    std::string mdnsListenerMode;
    std::vector<int> ports;
    int timeoutMs = 0;
    int concurrency = 0;
    int requestsPerSecond = 0;
    int targetHostLimit = 0;
    int initialScanDurationSeconds = 0;
    int mdnsDiscoveryWaitSeconds = 0;
    int initialScanQuietSeconds = 0;
    int rangeProbePasses = 0;
    int neighbourDiscoveryRate = 0;  // neighbour questions per second at the start of a find
    ScanFilters filters;
    AdvancedDnsSdSettings advancedDnsSd;
    bool operator==(const ScanSettings&) const = default;
};

struct EffectiveScanProfile {
    std::string scope;
    std::vector<int> ports;
    int timeoutMs = 0;
    int concurrency = 0;
    int requestsPerSecond = 0;
    int hostLimit = 0;
    bool officeSafeMode = false;
    int neighbourDiscoveryRate = 0;
    bool operator==(const EffectiveScanProfile&) const = default;
};

inline constexpr int kMaxTargetHostLimit = 65536;
inline constexpr int kOfficeSafeHostLimit = 1024;
inline constexpr size_t kOfficeSafeMaxPorts = 4;
inline constexpr int kMaxRangeProbePasses = 20;
// Asking a neighbour is one ARP request: a few hundred a second for a few seconds is what
// any workstation joining a network sends; office-safe mode halves the default.
inline constexpr int kDefaultNeighbourDiscoveryRate = 200;
inline constexpr int kOfficeSafeNeighbourDiscoveryRate = 100;
inline constexpr int kMaxNeighbourDiscoveryRate = 1000;

[[nodiscard]] ScanSettings defaultScanSettings();
[[nodiscard]] ScanSettings normalizeScanSettings(const ScanSettings& settings);
[[nodiscard]] EffectiveScanProfile effectiveScanProfile(const ScanSettings& settings);

[[nodiscard]] std::vector<int> defaultPorts();
[[nodiscard]] std::vector<std::string> defaultServiceTypes();
[[nodiscard]] std::vector<int> normalizePorts(const std::vector<int>& ports);
[[nodiscard]] std::vector<std::string> normalizeServiceTypes(const std::vector<std::string>& types,
                                                             const std::vector<std::string>& defaults);
// Whole text is "_name._tcp" or "_name._udp" (name: ASCII letters, digits, hyphens).
[[nodiscard]] bool isServiceType(std::string_view text);
[[nodiscard]] std::string scanScopeLabel(const ScanSettings& settings);
// User-facing problems in a fixed order; empty when the pair is usable.
[[nodiscard]] std::vector<std::string> validateDnsSdConfig(std::string_view domain, std::string_view serviceType);
[[nodiscard]] int positiveInteger(int value, int fallback);

void to_json(tdl::Json& j, const ScanFilters& v);
void to_json(tdl::Json& j, const AdvancedDnsSdSettings& v);
void to_json(tdl::Json& j, const ScanSettings& v);
void to_json(tdl::Json& j, const EffectiveScanProfile& v);
void from_json(const tdl::Json& j, ScanFilters& v);
void from_json(const tdl::Json& j, AdvancedDnsSdSettings& v);
void from_json(const tdl::Json& j, ScanSettings& v);

}  // namespace locator
