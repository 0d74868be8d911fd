#include "probe/arp_enrichment.hpp"

#include <algorithm>

#include "config/ipv4.hpp"
#include "core/app.hpp"
#include "core/emitters.hpp"
#include "evidence/device_builder.hpp"
#include "probe/tcp_probe.hpp"
#include "tdl/strings.hpp"

namespace locator {

arpEnrichmentScheduler newARPEnrichmentScheduler(arpClock::time_point now) {
    return arpEnrichmentScheduler{now + kArpEnrichmentFirstDelay, {}};
}

bool isUnresolvedARPDevice(const Device& device) {
    auto sources = sourceValues(device);
    if (sources.size() != 1 || sources[0] != kSourceArpCache) return false;
    if (!device.openPorts.empty() || !device.services.empty()) return false;
    std::string product = tdl::toLower(tdl::trim(device.product));
    return product.empty() || product == "unknown";
}

std::vector<arpEnrichmentTarget> targets(arpEnrichmentScheduler* scheduler, const std::vector<Device>& devices,
                                         const std::vector<InterfaceInfo>& interfaces, arpClock::time_point now) {
    std::vector<arpEnrichmentTarget> out;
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
    std::stable_sort(out.begin(), out.end(), [](const arpEnrichmentTarget& a, const arpEnrichmentTarget& b) {
        if (a.interfaceName != b.interfaceName) return a.interfaceName < b.interfaceName;
        return compareIP(a.ip, b.ip) < 0;
    });
    if (out.size() > kArpEnrichmentBatch) out.resize(kArpEnrichmentBatch);
    for (const auto& t : out) scheduler->lastAttemptAt[t.interfaceName + "|" + t.ip] = now;
    return out;
}

tdl::Status runARPOnlyEnrichmentProvider(App& app, const tdl::Context& ctx, std::int64_t scanID,
                                         const std::vector<InterfaceInfo>& interfaces,
                                         const std::shared_ptr<evidenceStore>& store, arpEnrichmentScheduler& scheduler,
                                         const ScanSettings& settings) {
    auto list = targets(&scheduler, mergeEvidenceRecords(store->shared()), interfaces, arpClock::now());
    if (list.empty()) return {};
    std::vector<std::string> ips;
    for (const auto& t : list) ips.push_back(t.ip);
    auto emitter = newDeviceListEmitter(app, scanID, store, settings);
    auto r = probeTargets(app, ctx, scanID, ips, store, *emitter, effectiveScanProfile(settings), nullptr);
    emitter->flush();
    return r;
}

}  // namespace locator
