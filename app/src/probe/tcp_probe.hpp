#pragma once
// The TCP probe: connects to addresses on the profile's ports, records every address
// with an open port as "tcp_probe" evidence and reads its identity pages at once
// ("http_identity" evidence). Serves the local subnets of the first pass (after service
// discovery had its head start, skipping what it found) and typed-in ranges (several
// passes, with progress and a planned duration).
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

// Page fetches at once, whatever the concurrency.
inline constexpr size_t kIdentityFetchThreads = 8;

[[nodiscard]] long long estimateRangeProbeDurationMS(long long targets, int passes,
                                                     const EffectiveScanProfile& profile);

tdl::Status probeTargets(ScanSession& session, const tdl::Context& ctx, std::int64_t scanID,
                         const std::vector<std::string>& targets, const std::shared_ptr<EvidenceStore>& store,
                         BufferedEmitter& emitter, const EffectiveScanProfile& profile,
                         const std::function<void()>& onTargetDone);

tdl::Status runTCPProbeProvider(ScanSession& session, const tdl::Context& ctx, std::int64_t scanID,
                                const std::vector<InterfaceInfo>& interfaces, const std::string& targetText,
                                const ScanSettings& settings, const std::shared_ptr<EvidenceStore>& store);

}  // namespace locator
