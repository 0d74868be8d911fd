#pragma once
// What the Windows neighbour watch makes of one read of the neighbour table, apart from
// the thread and the sockets so tests can hand it rows of their own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/neighbours.hpp"
#include "tdl/platform/neighbours_windows.hpp"

namespace scanner::platform {

using NeighbourClock = NeighbourWatch::Clock;

// Windows gives up on a neighbour after three unanswered requests a second apart.
inline constexpr std::chrono::seconds kWindowsGiveUp{3};
// The table is read this often at most while a run lasts.
inline constexpr std::chrono::milliseconds kWindowsPollEvery{200};

// The rows of interfaces that interfaceName knows (empty: not one of ours) as sightings:
// each resolved row with a unicast MAC, and a failure for an address in `asked` (by the
// time its question went out) once a row shows it unanswered for kWindowsGiveUp since
// then. An address with an outcome leaves `asked`.
std::vector<NeighbourSighting> sightingsFromRows(const MIB_IPNET_TABLE2& table,
                                                 const std::function<std::string(NET_IFINDEX)>& interfaceName,
                                                 std::unordered_map<uint32_t, NeighbourClock::time_point>& asked,
                                                 NeighbourClock::time_point readAt);

// When the next read may start after one that ran from started to ended: never sooner
// than kWindowsPollEvery after its start, and never before as much time again as it took
// has passed, so reads never take more than half of the time.
NeighbourClock::time_point nextPollAt(NeighbourClock::time_point started, NeighbourClock::time_point ended);

}  // namespace scanner::platform
