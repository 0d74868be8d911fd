#pragma once
// The discovery providers that run the scanner helper and file what it reports as
// evidence: the passive service listener, the local ARP cache and the active ARP sweep;
// and the stand-alone DNS-SD browse the page can call directly.
//
// Every provider has the shape (context, scan id, interfaces, [target text,] settings,
// store) -> Status, debounces its device lists through its own buffered emitter, and
// returns the cancellation error when it stops because its scan is no longer active.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/scan_settings.hpp"
#include "config/unified_scan_options.hpp"
#include "evidence/evidence_store.hpp"
#include "evidence/records.hpp"
#include "tdl/context.hpp"
#include "tdl/error.hpp"

namespace locator {

class ScanSession;
class NeighbourFeed;

inline constexpr const char* kDnsDomainSpacesMessage = "DNS domain cannot contain spaces.";
inline constexpr const char* kSelectInterfaceDnsSdMessage =
    "Select at least one active interface before running DNS-SD.";

// Pause between the four listener runs of one service type.
inline constexpr int kListenerPauseMS = 350;
inline constexpr int kListenerRunsPerType = 4;

// Byte-wise order: "10.0.0.10" before "10.0.0.9".
[[nodiscard]] std::vector<std::string> sortedMDNSIPs(const std::set<std::string>& ips);
[[nodiscard]] std::vector<std::string> serviceDiscoveryTypes(const ScanSettings& settings);

tdl::Status runPassiveServiceListenerProvider(ScanSession& session, const tdl::Context& ctx, std::int64_t scanID,
                                              const std::vector<InterfaceInfo>& interfaces,
                                              const std::shared_ptr<EvidenceStore>& store,
                                              const ScanSettings& settings);
// With a feed, each neighbour read from the cache is passed on to it too.
tdl::Status runLocalArpProvider(ScanSession& session, const tdl::Context& ctx, std::int64_t scanID,
                                const std::vector<InterfaceInfo>& interfaces,
                                const std::shared_ptr<EvidenceStore>& store, const ScanSettings& settings,
                                NeighbourFeed* feed = nullptr);
// With a feed, the sweep starts only once the neighbour discovery is over, and leaves out
// the addresses it asked.
tdl::Status runActiveArpProbeProvider(ScanSession& session, const tdl::Context& ctx, std::int64_t scanID,
                                      const std::vector<InterfaceInfo>& interfaces, const std::string& targetText,
                                      const ScanSettings& settings, const std::shared_ptr<EvidenceStore>& store,
                                      NeighbourFeed* feed = nullptr);

// Asks every address of each local plan (widened to the interface's subnet, at most a
// /20) once at the ARP level, at the profile's neighbour rate, and files each neighbour
// as "arp_cache" evidence the moment the system's table has it; the feed hears of every
// neighbour and of every range asked in full, and of the end however it comes.
tdl::Status runNeighbourDiscoveryProvider(ScanSession& session, const tdl::Context& ctx, std::int64_t scanID,
                                          const std::vector<InterfaceInfo>& interfaces, const std::string& targetText,
                                          const ScanSettings& settings, const std::shared_ptr<EvidenceStore>& store,
                                          NeighbourFeed& feed);

// One browse per selected interface; no events, not part of the active scan.
tdl::Result<ScanResult> RunAdvancedDnsSd(const ScanSession& session, const AdvancedDnsSdRequest& request);

}  // namespace locator
