#pragma once
// The machine's usable IPv4 interface addresses: up, not loopback, one entry per address.
#include <vector>

#include "models/models.hpp"
#include "tdl/error.hpp"

namespace scanner::interfaces {

tdl::Result<std::vector<InterfaceInfo>> Discover();

// Sorts by name, then by address text (plain text comparisons).
void sortInterfaces(std::vector<InterfaceInfo>& list);

}  // namespace scanner::interfaces
