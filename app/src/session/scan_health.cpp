/*
 * Builds the health facts as small JSON objects and sends them as the summary of a scan event.
 */
#include "session/scan_health.hpp"

#include "session/scan_session.hpp"

namespace locator {

tdl::Json noNeighboursFact(const std::string& interfaceName) {
    tdl::Json j = tdl::Json::object();
    j["fact"] = "no_neighbours";
    j["interfaceName"] = interfaceName;
    return j;
}

std::optional<tdl::Json> officeSafePortsFact(const ScanSettings& settings) {
    // Both port counts come from the normalized settings, so ports dropped by normalizing are not
    // put down to office-safe mode. If 3 ports remain and all 3 are probed, there is no fact.
    const ScanSettings s = normalizeScanSettings(settings);
    const EffectiveScanProfile profile = effectiveScanProfile(s);
    if (!profile.officeSafeMode || profile.ports.size() >= s.ports.size()) return std::nullopt;
    tdl::Json j = tdl::Json::object();
    j["fact"] = "office_safe_ports";
    j["requestedPorts"] = s.ports.size();
    j["probedPorts"] = profile.ports.size();
    return j;
}

void emitScanHealth(ScanSession& session, std::int64_t scanID, tdl::Json fact) {
    ScanEvent event;
    event.scanId = scanID;
    event.type = kScanHealthEvent;
    event.summary = std::move(fact);
    session.emitScanEvent(std::move(event));
}

}  // namespace locator
