#pragma once
// The helper's scan engine: interface selection, service discovery, the TCP warm-up
// probe, neighbour discovery and ARP correlation, in that fixed order.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "arp/arp.hpp"
#include "engine/neighbours.hpp"
#include "engine/options.hpp"
#include "mdns/discover.hpp"
#include "models/models.hpp"
#include "tdl/context.hpp"
#include "tdl/error.hpp"

namespace scanner {

// The operating-system facilities the engine uses; tests replace them to reach the
// failure paths without touching the machine's network.
struct Platform {
    std::function<tdl::Result<std::vector<InterfaceInfo>>()> discoverInterfaces;
    std::function<tdl::Result<std::vector<arp::Entry>>(const tdl::Context&)> arpTable;
    std::function<tdl::Result<std::vector<arp::Entry>>(const tdl::Context&, std::span<const std::string>)> arpLookup;
    std::function<mdns::DiscoverOutcome(const tdl::Context&, const std::vector<InterfaceInfo>&,
                                        const mdns::BrowseOptions&, const mdns::EmitFn&)>
        discoverServices;
    NeighbourWatchOpener openNeighbourWatch;

    static Platform system();
};

struct StreamHandlers {
    std::function<tdl::Status(const std::vector<InterfaceInfo>&)> Interfaces;
    std::function<tdl::Status(const Device&)> Device;
    std::function<tdl::Status(const ServiceDiscoveryDiagnosticEvent&)> Diagnostic;
};

// A run's result travels with its error: a failed run still reports what it had.
struct ScanOutcome {
    ScanResult result;
    std::optional<tdl::Error> error;
};

class Engine {
public:
    explicit Engine(Platform platform = Platform::system()) : platform_(std::move(platform)) {}

    ScanOutcome Interfaces();
    ScanOutcome Scan(const tdl::Context& ctx, Options options);
    ScanOutcome Stream(const tdl::Context& ctx, Options options, const StreamHandlers& handlers);

private:
    mdns::DiscoverOutcome discoverServiceDevices(const tdl::Context& ctx, const std::vector<InterfaceInfo>& selected,
                                                 const Options& options, const mdns::EmitFn& emit,
                                                 const mdns::DiagnosticFn& diagnostic);
    tdl::Status probeSelectedSubnets(const tdl::Context& ctx, const std::vector<InterfaceInfo>& selected,
                                     const Options& options, const std::function<tdl::Status(const Device&)>* emit);
    tdl::Status discoverSelectedNeighbours(const tdl::Context& ctx, const std::vector<InterfaceInfo>& all,
                                           const std::vector<InterfaceInfo>& selected, const Options& options,
                                           const std::function<tdl::Status(const Device&)>& emit);
    tdl::Result<std::vector<Device>> collectARPDevices(const tdl::Context& ctx,
                                                       const std::vector<InterfaceInfo>& selected);
    // An address the streaming sweep has probed, with the selected entry it belongs to.
    struct Probed {
        const InterfaceInfo* iface;
        uint32_t addr;
    };
    std::vector<Device> lookupDevices(const tdl::Context& ctx, const std::vector<Probed>& batch);

    Platform platform_;
};

std::vector<InterfaceInfo> selectInterfaces(const std::vector<InterfaceInfo>& all, const Options& options);
tdl::Result<std::vector<InterfaceInfo>> selectedScanInterfaces(const std::vector<InterfaceInfo>& all,
                                                               const Options& options);
tdl::Result<std::vector<InterfaceInfo>> applyScanRange(std::vector<InterfaceInfo> list, long long prefix,
                                                       std::string_view target);
tdl::Result<int> prefixFromCIDR(std::string_view cidr);

std::optional<Device> deviceFromARPEntry(const InterfaceInfo& iface, const arp::Entry& entry);
std::vector<Device> correlateARP(const std::vector<InterfaceInfo>& interfaces, const std::vector<arp::Entry>& entries);

// The settle pause after the probe, so late ARP answers reach the table.
inline constexpr Millis kARPSettle{150};

}  // namespace scanner
