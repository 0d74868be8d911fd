/*
 * Turns scan events into the JSON text sent to the page, leaving out members that hold nothing.
 * scanEventJson writes the envelope and embeds the parts that are already JSON, while
 * deviceListEventJson skips the intermediate tree for the large device list. Both must keep the
 * same keys, order and omission rules.
 */
#include "session/scan_event.hpp"

namespace locator {

tdl::Json toJson(const ScanProgress& p) {
    tdl::Json j = tdl::Json::object();
    j["completed"] = p.completed;
    // completed and total are written even when zero; the members below only when they differ from
    // their defaults. Progress of 0 out of 10 thus gives just these two.
    j["total"] = p.total;
    if (p.pass != 0) j["pass"] = p.pass;
    if (p.passes != 0) j["passes"] = p.passes;
    if (p.plannedDurationMS != 0) j["plannedDurationMs"] = p.plannedDurationMS;
    if (p.rangeProbe) j["rangeProbe"] = true;
    if (p.tcpProbeComplete) j["tcpProbeComplete"] = true;
    if (p.descriptionCompleted != 0) j["descriptionCompleted"] = p.descriptionCompleted;
    if (p.descriptionTotal != 0) j["descriptionTotal"] = p.descriptionTotal;
    if (p.descriptionEnrichmentComplete) j["descriptionEnrichmentComplete"] = true;
    if (!p.phase.empty()) j["phase"] = p.phase;
    // Tests whether the list is set, not whether it has entries: an empty list is sent and says
    // that all interfaces are back.
    if (p.unavailableInterfaces) j["unavailableInterfaces"] = *p.unavailableInterfaces;
    return j;
}

std::string scanEventJson(const ScanEvent& e) {
    tdl::JsonWriter w(128 + e.diagnostic.size());
    auto tree = [&w](const char* name, const tdl::Json& value) {
        w.key(name);
        w.raw(tdl::dumpCompact(value));
    };
    w.beginObject();
    w.key("scanId");
    w.integer(e.scanId);
    w.key("type");
    w.string(e.type);
    if (e.interfaces.is_array() && !e.interfaces.empty()) tree("interfaces", e.interfaces);
    if (!e.device.is_null()) tree("device", e.device);
    if (e.devices.is_array() && !e.devices.empty()) tree("devices", e.devices);
    if (e.progress) tree("progress", toJson(*e.progress));
    if (!e.summary.is_null()) tree("summary", e.summary);
    if (!e.diagnostic.empty()) {
        w.key("diagnostic");
        // Copied in as it stands, so text that is not valid JSON would break the whole event.
        w.raw(e.diagnostic);
    }
    if (e.count != 0) {
        w.key("count");
        w.integer(e.count);
    }
    if (!e.error.empty()) {
        w.key("error");
        w.string(e.error);
    }
    w.endObject();
    return std::move(w).take();
}

std::string deviceListEventJson(std::int64_t scanId, const std::vector<Device>& devices) {
    // About 4 KiB per device with its evidence: one allocation for most lists.
    tdl::JsonWriter w(64 + devices.size() * 4096);
    w.beginObject();
    w.key("scanId");
    w.integer(scanId);
    w.key("type");
    w.string("devices");
    // An empty list leaves the key out, as scanEventJson does: only scanId and type remain.
    if (!devices.empty()) {
        w.key("devices");
        w.beginArray();
        for (const auto& d : devices) writeJson(w, d);
        w.endArray();
    }
    w.endObject();
    return std::move(w).take();
}

}  // namespace locator
