#pragma once
// A local IPv4 interface as the helper lists it and the page shows it.
#include <string>

#include "tdl/json.hpp"

namespace locator {

struct InterfaceInfo {
    std::string name;
    std::string ip;
    std::string cidr;
    bool operator==(const InterfaceInfo&) const = default;
};

void to_json(tdl::Json& j, const InterfaceInfo& v);
void from_json(const tdl::Json& j, InterfaceInfo& v);

}  // namespace locator
