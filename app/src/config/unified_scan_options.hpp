#pragma once
// The argument record of UnifiedScan, StartUnifiedScan and ValidateScanTargets.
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

void to_json(tdl::Json& j, const UnifiedScanOptions& v);
void from_json(const tdl::Json& j, UnifiedScanOptions& v);

}  // namespace locator
