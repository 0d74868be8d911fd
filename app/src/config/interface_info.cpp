#include "config/interface_info.hpp"

#include "config/json_fields.hpp"

namespace locator {

void to_json(tdl::Json& j, const InterfaceInfo& v) {
    j = tdl::Json::object();
    j["name"] = v.name;
    j["ip"] = v.ip;
    j["cidr"] = v.cidr;
}

void from_json(const tdl::Json& j, InterfaceInfo& v) {
    v = InterfaceInfo{};
    v.name = jsonfield::text(j, "name");
    v.ip = jsonfield::text(j, "ip");
    v.cidr = jsonfield::text(j, "cidr");
}

}  // namespace locator
