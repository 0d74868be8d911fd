#pragma once
// The unified scan behind Find Devices: pass after pass until it is stopped or fails.
// The first pass runs every provider side by side, later passes only the listening ones;
// after each pass the device list is rebuilt and sent, then the loop pauses 750 ms.
// A selected interface that goes away (link down, address gone) is left out of the passes
// until a listing shows it again, and the page is told; with none left the loop waits.
//
//   UnifiedScanSeams seams = defaultUnifiedScanSeams();   // or fakes in tests
//   auto r = runUnifiedScan(session, ctx, scanID, options, normalisedSettings, seams);
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/scan_settings.hpp"
#include "config/unified_scan_options.hpp"
#include "evidence/evidence_store.hpp"
#include "evidence/records.hpp"
#include "probe/arp_enrichment.hpp"
#include "tdl/context.hpp"
#include "tdl/error.hpp"

namespace locator {

class ScanSession;

inline constexpr const char* kSelectInterfaceScanMessage =
    "Select at least one active interface before finding devices.";
inline constexpr int kPassPauseMS = 750;
class DescriptionEnrichmentQueue;  // fetches product descriptions beside the passes
class NameLookup;                  // asks names for unnamed devices after each pass
class NeighbourFeed;               // the first pass's neighbours, shared by its providers

// The scan's inputs every provider gets.
struct ProviderCall {
    ScanSession& session;
    tdl::Context ctx;
    std::int64_t scanID;
    const std::vector<InterfaceInfo>& interfaces;
    const std::string& targetText;
    ScanSettings settings;  // a private copy per provider
    std::shared_ptr<EvidenceStore> store;
    // In a first pass over the local subnets with the neighbour discovery; else null.
    std::shared_ptr<NeighbourFeed> feed = nullptr;
};

using Provider = std::function<tdl::Status(const ProviderCall&)>;
using ArpOnlyEnrichmentProvider = std::function<tdl::Status(const ProviderCall&, ArpEnrichmentScheduler& scheduler)>;
using DescriptionQueueFactory = std::function<std::unique_ptr<DescriptionEnrichmentQueue>(
    ScanSession& session, std::int64_t scanID, const ScanSettings& settings, std::shared_ptr<EvidenceStore> store)>;
using NameLookupFactory = std::function<std::unique_ptr<NameLookup>(
    ScanSession& session, std::int64_t scanID, const ScanSettings& settings, std::shared_ptr<EvidenceStore> store)>;

// What the pass loop runs. An empty provider (or no queue factory) is skipped; tests put
// fakes here.
struct UnifiedScanSeams {
    Provider neighbourDiscovery;
    Provider localArp;
    Provider activeArpProbe;
    Provider passiveServiceListener;
    Provider tcpProbe;
    ArpOnlyEnrichmentProvider arpOnlyEnrichment;
    DescriptionQueueFactory descriptionQueue;
    NameLookupFactory nameLookup;
    // From the end of the first pass until the scan ends: asks again what the neighbour
    // discovery asked without an answer.
    std::function<void(const tdl::Context&, std::shared_ptr<const NeighbourFeed>, std::shared_ptr<EvidenceStore>,
                       const ScanSettings&)>
        neighbourRecheck;
    // Lists the interfaces at the start of every pass.
    std::function<tdl::Result<ScanResult>(const tdl::Context&)> listInterfaces;
};

[[nodiscard]] UnifiedScanSeams defaultUnifiedScanSeams();

// Runs until cancelled or failed; always ends with an error (and no devices).
tdl::Status runUnifiedScan(ScanSession& session, const tdl::Context& scanCtx, std::int64_t scanID,
                           const UnifiedScanOptions& options, const ScanSettings& settings,
                           const UnifiedScanSeams& seams);
// feed: shared by the first pass's providers when the neighbour discovery runs (the
// local subnets, with that seam set), else null.
tdl::Status runUnifiedProviders(ScanSession& session, const tdl::Context& scanCtx, std::int64_t scanID,
                                const std::vector<InterfaceInfo>& interfaces, const std::string& targetText,
                                const ScanSettings& settings, const std::shared_ptr<EvidenceStore>& store,
                                const UnifiedScanSeams& seams, const std::shared_ptr<NeighbourFeed>& feed);
tdl::Status runListeningProviders(ScanSession& session, const tdl::Context& scanCtx, std::int64_t scanID,
                                  const std::vector<InterfaceInfo>& interfaces, const std::string& targetText,
                                  const ScanSettings& settings, const std::shared_ptr<EvidenceStore>& store,
                                  ArpEnrichmentScheduler* scheduler, const UnifiedScanSeams& seams);

}  // namespace locator
