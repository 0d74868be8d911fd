#pragma once
// The argument records of the scan operations: UnifiedScanOptions (UnifiedScan,
// StartUnifiedScan, ValidateScanTargets), ScanOptions (StartStreamingScan) and
// AdvancedDnsSdRequest (RunAdvancedDnsSd).
//
//   tdl::Json j = options;  options = j.get<UnifiedScanOptions>();   // reading never throws
#include <string>
#include <vector>

#include "config/scan_settings.hpp"
#include "tdl/json.hpp"

namespace locator {

struct UnifiedScanOptions {
    std::vector<std::string> interfaceNames;  // empty: every interface the helper reports
    std::string targetRange;                  // the user's target text, may be empty
    ScanSettings settings;                    // as sent; receivers normalise
    bool operator==(const UnifiedScanOptions&) const = default;
};

// The older streaming scan; mode decides the helper's flags, activeProbe is only kept.
struct ScanOptions {
    bool officeSafeMode = false;
    int prefixLength = 0;
    bool activeProbe = false;
    std::string mode;  // "cache", "active", "mdns", "dnsSd"; anything else: the helper's default
    std::string targetIP;
    std::string dnsSdServiceType;
    std::string dnsSdDomain;
    bool operator==(const ScanOptions&) const = default;
};

struct AdvancedDnsSdRequest {
    std::vector<std::string> interfaceNames;  // empty: all
    std::string domain;
    std::string serviceType;
    int timeoutMs = 0;  // 0 or less: the settings' DNS-SD timeout
    ScanSettings settings;
    bool operator==(const AdvancedDnsSdRequest&) const = default;
};

void to_json(tdl::Json& j, const UnifiedScanOptions& v);
void from_json(const tdl::Json& j, UnifiedScanOptions& v);
void to_json(tdl::Json& j, const ScanOptions& v);
void from_json(const tdl::Json& j, ScanOptions& v);
void to_json(tdl::Json& j, const AdvancedDnsSdRequest& v);
void from_json(const tdl::Json& j, AdvancedDnsSdRequest& v);

}  // namespace locator
