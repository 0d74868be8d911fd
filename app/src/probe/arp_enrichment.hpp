#pragma once
// ARP-only enrichment: in the listening passes of a local scan, a few devices known only
// from the ARP cache at a time get the TCP probe and the page identity, so they gain
// ports, a product and a name. First 45 s after initial discovery, each device at most
// once per 120 s, at most 8 per pass.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/scan_settings.hpp"
#include "evidence/evidence_store.hpp"
#include "evidence/records.hpp"
#include "tdl/context.hpp"
#include "tdl/error.hpp"

namespace locator {

class ScanSession;

inline constexpr std::chrono::seconds kArpEnrichmentFirstDelay{45};
inline constexpr std::chrono::seconds kArpEnrichmentSpacing{120};
inline constexpr size_t kArpEnrichmentBatch = 8;

using ArpClock = std::chrono::steady_clock;

struct ArpEnrichmentScheduler {
    ArpClock::time_point nextEligibleAt;
    std::map<std::string, ArpClock::time_point> lastAttemptAt;  // "interface|ip"
};

struct ArpEnrichmentTarget {
    std::string interfaceName;
    std::string ip;
    bool operator==(const ArpEnrichmentTarget&) const = default;
};

[[nodiscard]] ArpEnrichmentScheduler newARPEnrichmentScheduler(ArpClock::time_point now);
// Known from the ARP cache alone (a name aside): no ports, no services, no product.
[[nodiscard]] bool isUnresolvedARPDevice(const Device& device);
// Up to 8 due devices, by interface name then address; records the selection.
[[nodiscard]] std::vector<ArpEnrichmentTarget> targets(ArpEnrichmentScheduler* scheduler,
                                                       const std::vector<Device>& devices,
                                                       const std::vector<InterfaceInfo>& interfaces,
                                                       ArpClock::time_point now);

tdl::Status runARPOnlyEnrichmentProvider(ScanSession& session, const tdl::Context& ctx, std::int64_t scanID,
                                         const std::vector<InterfaceInfo>& interfaces,
                                         const std::shared_ptr<EvidenceStore>& store, ArpEnrichmentScheduler& scheduler,
                                         const ScanSettings& settings);

}  // namespace locator
