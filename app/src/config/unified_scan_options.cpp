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

}  // namespace locator
