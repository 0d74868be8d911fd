#pragma once
// Canonical MAC form AA:BB:CC:DD:EE:FF from the many spellings ARP tools and devices use.
#include <string>
#include <string_view>

#include "tdl/error.hpp"

namespace scanner::macutil {

tdl::Result<std::string> Normalize(std::string_view value);
bool IsBroadcast(std::string_view mac);
tdl::Result<std::string> OUI(std::string_view mac);

}  // namespace scanner::macutil
