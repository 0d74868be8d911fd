#include "scan/unified_scan.hpp"

#include <mutex>
#include <thread>

#include "config/target_ranges.hpp"
#include "core/app.hpp"
#include "probe/description_queue.hpp"
#include "probe/tcp_probe.hpp"
#include "scan/providers.hpp"
#include "scan/scanner_client.hpp"
#include "scan/scanner_command.hpp"

namespace locator {

namespace {

// Runs the providers side by side under a child context P of ctx. The first failure
// cancels P so the others stop soon; it is the result, not the cancellations it caused.
tdl::Status runSideBySide(App& app, const tdl::Context& p, std::int64_t scanID,
                          const std::vector<InterfaceInfo>& interfaces, const std::string& targetText,
                          const ScanSettings& settings, const std::shared_ptr<evidenceStore>& store,
                          const std::vector<const Provider*>& providers) {
    std::mutex mu;
    std::vector<tdl::Error> errors;
    {
        std::vector<std::jthread> tasks;
        for (const Provider* provider : providers) {
            tasks.emplace_back([&, provider] {
                ProviderCall call{app, p, scanID, interfaces, targetText, settings, store};
                if (auto r = (*provider)(call); !r) {
                    {
                        std::lock_guard lock(mu);
                        errors.push_back(r.error());
                    }
                    p.cancel();
                }
            });
        }
    }  // every task has ended here
    for (const auto& e : errors) {
        if (!tdl::isCancelled(e)) return tdl::fail(e);
    }
    if (!errors.empty()) return tdl::fail(tdl::Error::cancelled());
    return {};
}

std::vector<const Provider*> present(std::initializer_list<const Provider*> providers) {
    std::vector<const Provider*> out;
    for (const Provider* p : providers) {
        if (*p) out.push_back(p);
    }
    return out;
}

}  // namespace

UnifiedScanSeams defaultUnifiedScanSeams() {
    UnifiedScanSeams s;
    s.localArp = [](const ProviderCall& c) {
        return runLocalArpProvider(c.app, c.ctx, c.scanID, c.interfaces, c.store, c.settings);
    };
    s.activeArpProbe = [](const ProviderCall& c) {
        return runActiveArpProbeProvider(c.app, c.ctx, c.scanID, c.interfaces, c.targetText, c.settings, c.store);
    };
    s.passiveServiceListener = [](const ProviderCall& c) {
        return runPassiveServiceListenerProvider(c.app, c.ctx, c.scanID, c.interfaces, c.store, c.settings);
    };
    s.tcpProbe = [](const ProviderCall& c) {
        return runTCPProbeProvider(c.app, c.ctx, c.scanID, c.interfaces, c.targetText, c.settings, c.store);
    };
    s.arpOnlyEnrichment = [](const ProviderCall& c, arpEnrichmentScheduler& scheduler) {
        return runARPOnlyEnrichmentProvider(c.app, c.ctx, c.scanID, c.interfaces, c.store, scheduler, c.settings);
    };
    s.descriptionQueue = [](App& app, std::int64_t scanID, const ScanSettings& settings,
                            std::shared_ptr<evidenceStore> store) {
        return std::make_unique<descriptionEnrichmentQueue>(app, scanID, settings, std::move(store));
    };
    s.listInterfaces = [](const tdl::Context& ctx) { return runScannerJSON(ctx, ScannerCommand("interfaces").args()); };
    return s;
}

tdl::Status sleepWithContext(const tdl::Context& ctx, long long ms) {
    return tdl::sleepFor(ctx, std::chrono::milliseconds(ms));
}

tdl::Status runUnifiedProviders(App& app, const tdl::Context& scanCtx, std::int64_t scanID,
                                const std::vector<InterfaceInfo>& interfaces, const std::string& targetText,
                                const ScanSettings& settings, const std::shared_ptr<evidenceStore>& store,
                                const UnifiedScanSeams& seams) {
    tdl::Context p = scanCtx.child();
    auto isExplicit = hasExplicitTargetRanges(targetText, settings);
    if (!isExplicit) {
        p.cancel();
        return tdl::fail(isExplicit.error());
    }
    auto providers =
        *isExplicit ? present({&seams.passiveServiceListener, &seams.tcpProbe})
                    : present({&seams.localArp, &seams.activeArpProbe, &seams.passiveServiceListener, &seams.tcpProbe});
    auto result = runSideBySide(app, p, scanID, interfaces, targetText, settings, store, providers);
    p.cancel();
    return result;
}

tdl::Status runListeningProviders(App& app, const tdl::Context& scanCtx, std::int64_t scanID,
                                  const std::vector<InterfaceInfo>& interfaces, const std::string& targetText,
                                  const ScanSettings& settings, const std::shared_ptr<evidenceStore>& store,
                                  arpEnrichmentScheduler* scheduler, const UnifiedScanSeams& seams) {
    auto isExplicit = hasExplicitTargetRanges(targetText, settings);
    if (!isExplicit) return tdl::fail(isExplicit.error());
    tdl::Context p = scanCtx.child();
    auto providers = *isExplicit ? present({&seams.passiveServiceListener})
                                 : present({&seams.localArp, &seams.passiveServiceListener});
    auto result = runSideBySide(app, p, scanID, interfaces, targetText, settings, store, providers);
    if (result && !*isExplicit && scheduler != nullptr && seams.arpOnlyEnrichment) {
        // Under the scan context itself, not the pass context.
        ProviderCall call{app, scanCtx, scanID, interfaces, targetText, settings, store};
        result = seams.arpOnlyEnrichment(call, *scheduler);
    }
    p.cancel();
    return result;
}

tdl::Status runUnifiedScan(App& app, const tdl::Context& scanCtx, std::int64_t scanID,
                           const UnifiedScanOptions& options, const ScanSettings& settings,
                           const UnifiedScanSeams& seams) {
    auto store = newEvidenceStore();
    auto isExplicit = hasExplicitTargetRanges(options.targetRange, settings);
    if (!isExplicit) return tdl::fail(isExplicit.error());

    std::unique_ptr<descriptionEnrichmentQueue> queue;
    if (seams.descriptionQueue) queue = seams.descriptionQueue(app, scanID, settings, store);
    tdl::Context q = scanCtx.child();
    std::jthread queueTask;
    if (queue) queueTask = std::jthread([&] { queue->run(q); });

    std::optional<arpEnrichmentScheduler> scheduler;
    bool firstPass = true;
    auto loop = [&]() -> tdl::Status {
        for (;;) {
            if (auto active = app.ensureActiveScan(scanID); !active) return active;
            auto listed = seams.listInterfaces(scanCtx);
            if (!listed) return tdl::fail(listed.error());
            auto selected = selectInterfaceInfo(listed->interfaces, options.interfaceNames);
            if (selected.empty()) return tdl::fail(kSelectInterfaceScanMessage);
            if (queue) queue->setInterfaces(selected);

            ScanEvent event;
            event.scanId = scanID;
            event.type = "interfaces";
            event.interfaces = tdl::Json::array();
            for (const auto& i : listed->interfaces) event.interfaces.push_back(tdl::Json(i));
            app.emitScanEvent(std::move(event));

            tdl::Status pass;
            if (firstPass) {
                pass = runUnifiedProviders(app, scanCtx, scanID, selected, options.targetRange, settings, store, seams);
                if (queue) queue->markInitialDiscoveryComplete();
                if (!*isExplicit) {
                    scheduler = newARPEnrichmentScheduler(arpClock::now());
                }
                firstPass = false;
            } else {
                pass = runListeningProviders(app, scanCtx, scanID, selected, options.targetRange, settings, store,
                                             scheduler ? &*scheduler : nullptr, seams);
            }
            if (!pass) return pass;
            app.emitUnifiedDevices(scanID, *store, settings);
            if (auto slept = sleepWithContext(scanCtx, kPassPauseMS); !slept) return slept;
        }
    };
    tdl::Status result = loop();
    q.cancel();
    return result;  // the queue's task is joined on the way out
}

}  // namespace locator
