#include "mdns/discover.hpp"

#include <mutex>

#include "mdns/browse.hpp"
#include "mdns/service_device.hpp"
#include "tdl/strings.hpp"

namespace scanner::mdns {

DiscoverOutcome Discover(const tdl::Context& ctx, const std::vector<InterfaceInfo>& interfaces,
                         const BrowseOptions& given, const EmitFn& emit) {
    BrowseOptions options = withBrowseDefaults(given);
    deviceSet devices;
    std::mutex emitMu;

    ServiceFn onService = [&](const Service& service) -> tdl::Status {
        auto built = deviceFromServiceDetailed(interfaces, service, options.AllowRemote);
        if (!built.device) {
            ServiceDiscoveryDiagnosticEvent e;
            e.stage = "record_dropped";
            e.interfaceName = service.InterfaceName;
            e.interfaceIndex = service.InterfaceIndex;
            e.serviceType = service.Type;
            e.domain = service.Domain;
            e.serviceName = service.Name;
            e.hostname = tdl::trim(service.Host);
            e.ip = service.IP;
            e.port = service.Port;
            e.reason = built.reason;
            emitDiscoveryDiagnostic(options, std::move(e));
            return {};
        }
        const Device& device = *built.device;
        auto [merged, created] = devices.add(device);
        if (created) {
            ServiceDiscoveryDiagnosticEvent e;
            e.stage = "device_record_created";
            e.interfaceName = device.interfaceName;
            e.serviceType = service.Type;
            e.domain = service.Domain;
            e.serviceName = service.Name;
            e.hostname = device.primaryHostname;
            e.ip = device.ip;
            e.product = device.product;
            e.mac = device.mac;
            e.status = device.status;
            emitDiscoveryDiagnostic(options, std::move(e));
        }
        if (!emit) return {};
        std::lock_guard lock(emitMu);
        return emit(merged);
    };

    auto out = browse(ctx, interfaces, options, onService);
    if (out.error) return {devices.values(), out.error};
    // Services that only arrived with the browse's final list still become devices.
    for (const auto& s : out.services) {
        auto built = deviceFromServiceDetailed(interfaces, s, options.AllowRemote);
        if (built.device) devices.add(*built.device);
    }
    return {devices.values(), std::nullopt};
}

}  // namespace scanner::mdns
