#pragma once
// The machine's usable IPv4 interface addresses: up, not loopback, one entry per address.
#include <string_view>
#include <vector>

#include "models/models.hpp"
#include "tdl/error.hpp"

namespace scanner::interfaces {

tdl::Result<std::vector<InterfaceInfo>> Discover();

// The kernel device behind an interface name. A secondary address may be listed under its
// label ("eth0:1"), but the neighbour table knows only devices ("eth0").
std::string_view deviceOf(std::string_view name);

// Sorts by name, then by address text (plain text comparisons).
void sortInterfaces(std::vector<InterfaceInfo>& list);

}  // namespace scanner::interfaces
