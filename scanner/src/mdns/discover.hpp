#pragma once
// Service discovery (multicast DNS / DNS-SD browsing) as the scan engine sees it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/options.hpp"
#include "models/models.hpp"
#include "tdl/context.hpp"
#include "tdl/error.hpp"

namespace scanner::mdns {

using EmitFn = std::function<tdl::Status(const Device&)>;
using DiagnosticFn = std::function<tdl::Status(const ServiceDiscoveryDiagnosticEvent&)>;

struct BrowseOptions {
    std::string ServiceType;
    std::string Domain;
    Millis Timeout{0};
    bool AllowRemote = false;
    DiagnosticFn Diagnostic;
    std::string ListenerMode;
};

// The devices found so far travel with the error: a failed browse still keeps them.
struct DiscoverOutcome {
    std::vector<Device> devices;
    std::optional<tdl::Error> error;
};

DiscoverOutcome Discover(const tdl::Context& ctx, const std::vector<InterfaceInfo>& selected,
                         const BrowseOptions& options, const EmitFn& emit);

}  // namespace scanner::mdns
