#include "config/interface_info.hpp"

#include "config/json_fields.hpp"

namespace locator {

// Each record's members in their JSON order, for both directions.
template <class IO, class R>
requires jsonfield::RecordOf<R, InterfaceInfo>
void members(IO& io, R& v) {
    io("name", v.name);
    io("ip", v.ip);
    io("cidr", v.cidr);
}

void to_json(tdl::Json& j, const InterfaceInfo& v) { jsonfield::write(j, v); }
void from_json(const tdl::Json& j, InterfaceInfo& v) { jsonfield::read(j, v); }

}  // namespace locator
