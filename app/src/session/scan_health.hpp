#pragma once
// Facts about a find that the user can act on, each sent once as a "scanHealth" event
// whose summary names the fact: the page turns them into a short health line once the
// initial period ends.
//
//   {"fact": "no_neighbours", "interfaceName": "eth0"}
//       the active sweep left no neighbour in the ARP table of that interface
//   {"fact": "office_safe_ports", "requestedPorts": 6, "probedPorts": 4}
//       office-safe mode probed only the first ports of the settings' list
#include <cstdint>
#include <optional>
#include <string>

#include "config/scan_settings.hpp"
#include "tdl/json.hpp"

namespace locator {

class ScanSession;

inline constexpr const char* kScanHealthEvent = "scanHealth";

[[nodiscard]] tdl::Json noNeighboursFact(const std::string& interfaceName);
// Set only when office-safe mode left some of the settings' ports out.
[[nodiscard]] std::optional<tdl::Json> officeSafePortsFact(const ScanSettings& settings);

void emitScanHealth(ScanSession& session, std::int64_t scanID, tdl::Json fact);

}  // namespace locator
