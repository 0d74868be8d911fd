#include "config/unified_scan_options.hpp"

#include "config/json_fields.hpp"

namespace locator {

void to_json(tdl::Json& j, const UnifiedScanOptions& v) {
    j = tdl::Json::object();
    j["interfaceNames"] = v.interfaceNames;
    j["targetRange"] = v.targetRange;
    j["settings"] = v.settings;
}

void from_json(const tdl::Json& j, UnifiedScanOptions& v) {
    v = UnifiedScanOptions{};
    v.interfaceNames = jsonfield::texts(j, "interfaceNames");
    v.targetRange = jsonfield::text(j, "targetRange");
    from_json(jsonfield::member(j, "settings"), v.settings);
}

void to_json(tdl::Json& j, const ScanOptions& v) {
    j = tdl::Json::object();
    j["officeSafeMode"] = v.officeSafeMode;
    j["prefixLength"] = v.prefixLength;
    j["activeProbe"] = v.activeProbe;
    j["mode"] = v.mode;
    j["targetIP"] = v.targetIP;
    j["dnsSdServiceType"] = v.dnsSdServiceType;
    j["dnsSdDomain"] = v.dnsSdDomain;
}

void from_json(const tdl::Json& j, ScanOptions& v) {
    v = ScanOptions{};
    v.officeSafeMode = jsonfield::flag(j, "officeSafeMode");
    v.prefixLength = jsonfield::integer(j, "prefixLength");
    v.activeProbe = jsonfield::flag(j, "activeProbe");
    v.mode = jsonfield::text(j, "mode");
    v.targetIP = jsonfield::text(j, "targetIP");
    v.dnsSdServiceType = jsonfield::text(j, "dnsSdServiceType");
    v.dnsSdDomain = jsonfield::text(j, "dnsSdDomain");
}

void to_json(tdl::Json& j, const AdvancedDnsSdRequest& v) {
    j = tdl::Json::object();
    j["interfaceNames"] = v.interfaceNames;
    j["domain"] = v.domain;
    j["serviceType"] = v.serviceType;
    j["timeoutMs"] = v.timeoutMs;
    j["settings"] = v.settings;
}

void from_json(const tdl::Json& j, AdvancedDnsSdRequest& v) {
    v = AdvancedDnsSdRequest{};
    v.interfaceNames = jsonfield::texts(j, "interfaceNames");
    v.domain = jsonfield::text(j, "domain");
    v.serviceType = jsonfield::text(j, "serviceType");
    v.timeoutMs = jsonfield::integer(j, "timeoutMs");
    from_json(jsonfield::member(j, "settings"), v.settings);
}

}  // namespace locator
