#pragma once
// The TCP probe: connects to addresses on the profile's ports, records every address
// with an open port as "tcp_probe" evidence and reads its identity pages at once
// ("http_identity" evidence). Serves the local subnets of the first pass (live neighbours
// at once, the rest after service discovery had its head start, skipping what it found)
// and typed-in ranges (several passes, with progress and a planned duration).
//
// Probes in flight are coroutines on one I/O thread, as many as the concurrency setting;
// page fetches block, so they run on a small fixed pool beside it. Threads never grow
// with the concurrency.
#include <cstdint>
#include <functional>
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
class BufferedEmitter;
class NeighbourFeed;

// Page fetches at once, whatever the concurrency.
inline constexpr size_t kIdentityFetchThreads = 8;

// One device's identity fetch (all its ports, paths and schemes together) gets one page's
// time in all: the connection timeout and the read budget, counted from the fetch's start
// on the fetch pool. A device that answers a byte a second would otherwise hold a fetch
// thread, and the pass, for every page it is asked. What is left then is skipped with an
// "identity_budget_spent" diagnostic; what was learnt before is kept.
[[nodiscard]] int identityFetchBudgetMS(int timeoutMS);

[[nodiscard]] long long estimateRangeProbeDurationMS(long long targets, int passes,
                                                     const EffectiveScanProfile& profile);

tdl::Status probeTargets(ScanSession& session, const tdl::Context& ctx, std::int64_t scanID,
                         const std::vector<std::string>& targets, const std::shared_ptr<EvidenceStore>& store,
                         BufferedEmitter& emitter, const EffectiveScanProfile& profile,
                         const std::function<void()>& onTargetDone);

// A local scan probes each neighbour the feed reports at once (the maker's first), then,
// after the service-discovery wait and the end of the neighbour discovery, walks the rest
// of each subnet, leaving out what the neighbour discovery asked. Without a feed it only
// walks, after the wait.
tdl::Status runTCPProbeProvider(ScanSession& session, const tdl::Context& ctx, std::int64_t scanID,
                                const std::vector<InterfaceInfo>& interfaces, const std::string& targetText,
                                const ScanSettings& settings, const std::shared_ptr<EvidenceStore>& store,
                                NeighbourFeed* feed = nullptr);

}  // namespace locator
