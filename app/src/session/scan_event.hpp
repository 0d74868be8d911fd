#pragma once
// The one event the backend sends the page while a scan runs, and its progress payload.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "evidence/records.hpp"
#include "tdl/json.hpp"

namespace locator {

inline constexpr const char* kScanEventName = "scanner:event";

inline constexpr const char* kPhaseNeighbours = "neighbours";
inline constexpr const char* kPhaseIdentity = "identity";

struct ScanProgress {
    int completed = 0;
    int total = 0;
    int pass = 0;
    int passes = 0;
    long long plannedDurationMS = 0;
    bool rangeProbe = false;
    bool tcpProbeComplete = false;
    int descriptionCompleted = 0;
    int descriptionTotal = 0;
    bool descriptionEnrichmentComplete = false;
    // A find's first steps on its local subnets: "neighbours" while every address is
    // asked, then "identity" while the live ones are probed; completed of total.
    std::string phase;
    // Sent whenever the set changes: the selected interfaces the find cannot use now
    // (link down, address gone); empty once all are back.
    std::optional<std::vector<std::string>> unavailableInterfaces;
};

// Members carry their JSON forms; a null (or empty array, or empty text) member is left out.
struct ScanEvent {
    std::int64_t scanId = 0;
    std::string type;
    tdl::Json interfaces;  // array
    tdl::Json device;      // object
    tdl::Json devices;     // array
    std::optional<ScanProgress> progress;
    tdl::Json summary;       // object
    std::string diagnostic;  // object as JSON text fit to embed (see tdl::isPassableJsonObject)
    int count = 0;
    std::string error;
};

tdl::Json toJson(const ScanProgress& p);
// The envelope as JSON text, with the omission rules applied.
std::string scanEventJson(const ScanEvent& e);
// The "devices" event for this list: the text scanEventJson gives for it, written
// straight from the devices (the list with its evidence is megabytes).
std::string deviceListEventJson(std::int64_t scanId, const std::vector<Device>& devices);

}  // namespace locator
