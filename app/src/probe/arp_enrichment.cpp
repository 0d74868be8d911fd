#include "probe/arp_enrichment.hpp"

#include <algorithm>

#include "config/ipv4.hpp"
#include "evidence/device_builder.hpp"
#include "probe/tcp_probe.hpp"
#include "session/emitters.hpp"
#include "session/scan_session.hpp"
#include "tdl/strings.hpp"

namespace locator {

ArpEnrichmentScheduler newARPEnrichmentScheduler(ArpClock::time_point now) {
    return ArpEnrichmentScheduler{now + kArpEnrichmentFirstDelay, {}};
}

bool isUnresolvedARPDevice(const Device& device) {
    auto sources = sourceValues(device);
    // A name alone tells nothing of the device's ports or product.
    std::erase_if(sources, [](const std::string& s) { return isNameSource(s); });
    if (sources.size() != 1 || sources[0] != kSourceArpCache) return false;
    if (!device.openPorts.empty() || !device.services.empty()) return false;
    std::string product = tdl::toLower(tdl::trim(device.product));
    return product.empty() || product == "unknown";
}

std::vector<ArpEnrichmentTarget> targets(ArpEnrichmentScheduler* scheduler, const std::vector<Device>& devices,
                                         const std::vector<InterfaceInfo>& interfaces, ArpClock::time_point now) {
    std::vector<ArpEnrichmentTarget> out;
    if (scheduler == nullptr || now < scheduler->nextEligibleAt) return out;
    for (const auto& d : devices) {
        std::string iface = tdl::trim(d.interfaceName);
        std::string ip = tdl::trim(d.ip);
        bool selected =
            std::any_of(interfaces.begin(), interfaces.end(), [&](const InterfaceInfo& i) { return i.name == iface; });
        if (!selected || !isIPv4OrMapped(ip) || !isUnresolvedARPDevice(d)) continue;
        auto last = scheduler->lastAttemptAt.find(iface + "|" + ip);
        if (last != scheduler->lastAttemptAt.end() && now - last->second < kArpEnrichmentSpacing) continue;
        out.push_back({iface, ip});
    }
    std::stable_sort(out.begin(), out.end(), [](const ArpEnrichmentTarget& a, const ArpEnrichmentTarget& b) {
        if (a.interfaceName != b.interfaceName) return a.interfaceName < b.interfaceName;
        return compareIP(a.ip, b.ip) < 0;
    });
    if (out.size() > kArpEnrichmentBatch) out.resize(kArpEnrichmentBatch);
    for (const auto& t : out) scheduler->lastAttemptAt[t.interfaceName + "|" + t.ip] = now;
    return out;
}

tdl::Status runARPOnlyEnrichmentProvider(ScanSession& session, const tdl::Context& ctx, std::int64_t scanID,
                                         const std::vector<InterfaceInfo>& interfaces,
                                         const std::shared_ptr<EvidenceStore>& store, ArpEnrichmentScheduler& scheduler,
                                         const ScanSettings& settings) {
    auto list = targets(&scheduler, mergeEvidenceRecords(store->shared()), interfaces, ArpClock::now());
    if (list.empty()) return {};
    std::vector<std::string> ips;
    for (const auto& t : list) ips.push_back(t.ip);
    auto emitter = newDeviceListEmitter(session, scanID, store, settings);
    auto r = probeTargets(session, ctx, scanID, ips, store, *emitter, effectiveScanProfile(settings), nullptr);
    emitter->flush();
    return r;
}

}  // namespace locator
