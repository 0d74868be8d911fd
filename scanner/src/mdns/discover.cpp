#include "mdns/discover.hpp"

#include <algorithm>
#include <mutex>

#include "mdns/browse.hpp"
#include "mdns/service_device.hpp"
#include "tdl/strings.hpp"

namespace scanner::mdns {

namespace {
ServiceDiscoveryDiagnosticEvent serviceEvent(const char* stage, const Service& service) {
    ServiceDiscoveryDiagnosticEvent e;
    e.stage = stage;
    e.interfaceName = service.InterfaceName;
    e.interfaceIndex = service.InterfaceIndex;
    e.serviceType = service.Type;
    e.domain = service.Domain;
    e.serviceName = service.Name;
    e.hostname = tdl::trim(service.Host);
    e.ip = service.IP;
    e.port = service.Port;
    return e;
}
}  // namespace

DiscoverOutcome Discover(const tdl::Context& ctx, const std::vector<InterfaceInfo>& interfaces,
                         const BrowseOptions& given, const EmitFn& emit) {
    BrowseOptions options = withBrowseDefaults(given);
    DeviceSet devices;
    std::mutex emitMu;

    ServiceFn onService = [&](const Service& service) -> tdl::Status {
        auto built = deviceFromServiceDetailed(interfaces, service, options.AllowRemote);
        if (!built.device) {
            auto e = serviceEvent("record_dropped", service);
            e.reason = built.reason;
            emitDiscoveryDiagnostic(options, std::move(e));
            return {};
        }
        const Device& device = *built.device;
        auto [merged, created] = devices.add(device);
        const ServiceRecord& record = device.services.front();
        auto same = [&](const ServiceRecord& s) { return scanner::devices::sameService(s, record); };
        if (std::none_of(merged.services.begin(), merged.services.end(), same)) {
            // The device already holds as many services as a device may carry.
            auto e = serviceEvent("record_dropped", service);
            e.reason = "device_service_limit";
            emitDiscoveryDiagnostic(options, std::move(e));
            return {};
        }
        if (built.txtAttributesDropped > 0) {
            auto e = serviceEvent("backend_note", service);
            e.reason = "txt_attributes_dropped";
            e.detail = service.Name + ": " + std::to_string(built.txtAttributesDropped) + " TXT attributes beyond " +
                       std::to_string(kMaxServiceTXTBytes) + " bytes dropped";
            emitDiscoveryDiagnostic(options, std::move(e));
        }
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
