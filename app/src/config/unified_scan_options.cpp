#include "config/unified_scan_options.hpp"

#include "config/json_fields.hpp"

namespace locator {

// Each record's members in their JSON order, for both directions.
template <class IO, class R>
requires jsonfield::RecordOf<R, UnifiedScanOptions>
void members(IO& io, R& v) {
    io("interfaceNames", v.interfaceNames);
    io("targetRange", v.targetRange);
    io("settings", v.settings);
}

template <class IO, class R>
requires jsonfield::RecordOf<R, ScanOptions>
void members(IO& io, R& v) {
    io("officeSafeMode", v.officeSafeMode);
    io("prefixLength", v.prefixLength);
    io("activeProbe", v.activeProbe);
    io("mode", v.mode);
    io("targetIP", v.targetIP);
    io("dnsSdServiceType", v.dnsSdServiceType);
    io("dnsSdDomain", v.dnsSdDomain);
}

template <class IO, class R>
requires jsonfield::RecordOf<R, AdvancedDnsSdRequest>
void members(IO& io, R& v) {
    io("interfaceNames", v.interfaceNames);
    io("domain", v.domain);
    io("serviceType", v.serviceType);
    io("timeoutMs", v.timeoutMs);
    io("settings", v.settings);
}

void to_json(tdl::Json& j, const UnifiedScanOptions& v) { jsonfield::write(j, v); }
void from_json(const tdl::Json& j, UnifiedScanOptions& v) { jsonfield::read(j, v); }
void to_json(tdl::Json& j, const ScanOptions& v) { jsonfield::write(j, v); }
void from_json(const tdl::Json& j, ScanOptions& v) { jsonfield::read(j, v); }
void to_json(tdl::Json& j, const AdvancedDnsSdRequest& v) { jsonfield::write(j, v); }
void from_json(const tdl::Json& j, AdvancedDnsSdRequest& v) { jsonfield::read(j, v); }

}  // namespace locator
