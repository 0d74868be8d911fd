#include "scan/unified_scan.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <thread>

#include "config/lists.hpp"
#include "config/target_ranges.hpp"
#include "probe/description_queue.hpp"
#include "probe/name_lookup.hpp"
#include "probe/neighbour_feed.hpp"
#include "probe/neighbour_recheck.hpp"
#include "probe/tcp_probe.hpp"
#include "scan/providers.hpp"
#include "scan/scanner_client.hpp"
#include "scan/scanner_command.hpp"
#include "session/emitters.hpp"
#include "session/scan_session.hpp"

namespace locator {

namespace {

// Runs the providers side by side under a child context P of ctx. The first failure
// cancels P so the others stop soon; it is the result, not the cancellations it caused.
tdl::Status runSideBySide(ScanSession& session, const tdl::Context& p, std::int64_t scanID,
                          const std::vector<InterfaceInfo>& interfaces, const std::string& targetText,
                          const ScanSettings& settings, const std::shared_ptr<EvidenceStore>& store,
                          const std::vector<const Provider*>& providers,
                          const std::shared_ptr<NeighbourFeed>& feed = nullptr) {
    std::mutex mu;
    std::vector<tdl::Error> errors;
    {
        std::vector<std::jthread> tasks;
        for (const Provider* provider : providers) {
            tasks.emplace_back([&, provider] {
                ProviderCall call{session, p, scanID, interfaces, targetText, settings, store, feed};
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

// What the helper says when the interface it was given is not there.
constexpr std::string_view kNoMatchingInterfaces = "no matching interfaces found";

bool listedByName(const std::vector<InterfaceInfo>& interfaces, const std::string& name) {
    return std::any_of(interfaces.begin(), interfaces.end(), [&](const InterfaceInfo& i) { return i.name == name; });
}

// The selected interfaces a pass cannot use now. Named ones count from the start; with
// none named (every interface), those the first pass used: an interface that came later
// (a VPN, a container's) may go again without the find calling it missing.
class InterfaceWatch {
public:
    explicit InterfaceWatch(const std::vector<std::string>& names)
        : wanted_(uniqueStrings(names)), named_(!wanted_.empty()) {}

    // The names of wanted interfaces the selection lacks, in the order first wanted.
    std::vector<std::string> missing(const std::vector<InterfaceInfo>& selected) {
        if (!named_ && !firstSeen_) {
            for (const auto& i : selected) {
                if (std::find(wanted_.begin(), wanted_.end(), i.name) == wanted_.end()) wanted_.push_back(i.name);
            }
            firstSeen_ = !selected.empty();
        }
        std::vector<std::string> out;
        for (const auto& name : wanted_) {
            if (!listedByName(selected, name)) out.push_back(name);
        }
        return out;
    }

    // Tells the page when the set of missing interfaces changes (nothing while none is).
    void report(ScanSession& session, std::int64_t scanID, std::vector<std::string> missing) {
        if (missing == reported_) return;
        reported_ = missing;
        emitUnavailableInterfaces(session, scanID, std::move(missing));
    }

private:
    std::vector<std::string> wanted_;
    bool named_;
    bool firstSeen_ = false;
    std::vector<std::string> reported_;
};

// A helper run told "no matching interfaces found" while one of the pass's interfaces is
// now gone has lost its interface under it: that is the interface going away, which the
// next pass handles, not a failure of the find.
bool lostItsInterface(const tdl::Error& err, const tdl::Context& ctx, const std::vector<InterfaceInfo>& used,
                      const UnifiedScanSeams& seams) {
    if (err.message().find(kNoMatchingInterfaces) == std::string::npos || ctx.cancelled()) return false;
    auto listed = seams.listInterfaces(ctx);
    if (!listed) return false;
    return std::any_of(used.begin(), used.end(),
                       [&](const InterfaceInfo& i) { return !listedByName(listed->interfaces, i.name); });
}

}  // namespace

UnifiedScanSeams defaultUnifiedScanSeams() {
    UnifiedScanSeams s;
    s.neighbourDiscovery = [](const ProviderCall& c) -> tdl::Status {
        if (!c.feed) return {};
        return runNeighbourDiscoveryProvider(c.session, c.ctx, c.scanID, c.interfaces, c.targetText, c.settings,
                                             c.store, *c.feed);
    };
    s.localArp = [](const ProviderCall& c) {
        return runLocalArpProvider(c.session, c.ctx, c.scanID, c.interfaces, c.store, c.settings, c.feed.get());
    };
    s.activeArpProbe = [](const ProviderCall& c) {
        return runActiveArpProbeProvider(c.session, c.ctx, c.scanID, c.interfaces, c.targetText, c.settings, c.store,
                                         c.feed.get());
    };
    s.passiveServiceListener = [](const ProviderCall& c) {
        return runPassiveServiceListenerProvider(c.session, c.ctx, c.scanID, c.interfaces, c.store, c.settings);
    };
    s.tcpProbe = [](const ProviderCall& c) {
        return runTCPProbeProvider(c.session, c.ctx, c.scanID, c.interfaces, c.targetText, c.settings, c.store,
                                   c.feed.get());
    };
    s.arpOnlyEnrichment = [](const ProviderCall& c, ArpEnrichmentScheduler& scheduler) {
        return runARPOnlyEnrichmentProvider(c.session, c.ctx, c.scanID, c.interfaces, c.store, scheduler, c.settings);
    };
    s.descriptionQueue = [](ScanSession& session, std::int64_t scanID, const ScanSettings& settings,
                            std::shared_ptr<EvidenceStore> store) {
        return std::make_unique<DescriptionEnrichmentQueue>(session, scanID, settings, std::move(store));
    };
    s.nameLookup = [](ScanSession& session, std::int64_t scanID, const ScanSettings& settings,
                      std::shared_ptr<EvidenceStore> store) {
        return std::make_unique<NameLookup>(session, scanID, settings, std::move(store), defaultNameLookupSeams());
    };
    s.neighbourRecheck = [](const tdl::Context& ctx, std::shared_ptr<const NeighbourFeed> feed,
                            std::shared_ptr<EvidenceStore> store, const ScanSettings& settings) {
        runNeighbourRecheck(ctx, std::move(feed), std::move(store),
                            neighbourRecheckRate(effectiveScanProfile(settings).neighbourDiscoveryRate));
    };
    s.listInterfaces = [](const tdl::Context& ctx) { return listInterfaces(ctx); };
    return s;
}

tdl::Status runUnifiedProviders(ScanSession& session, const tdl::Context& scanCtx, std::int64_t scanID,
                                const std::vector<InterfaceInfo>& interfaces, const std::string& targetText,
                                const ScanSettings& settings, const std::shared_ptr<EvidenceStore>& store,
                                const UnifiedScanSeams& seams, const std::shared_ptr<NeighbourFeed>& feed) {
    tdl::Context p = scanCtx.child();
    auto isExplicit = hasExplicitTargetRanges(targetText, settings);
    if (!isExplicit) {
        p.cancel();
        return tdl::fail(isExplicit.error());
    }
    auto providers = *isExplicit ? present({&seams.passiveServiceListener, &seams.tcpProbe})
                                 : present({&seams.neighbourDiscovery, &seams.localArp, &seams.activeArpProbe,
                                            &seams.passiveServiceListener, &seams.tcpProbe});
    auto result = runSideBySide(session, p, scanID, interfaces, targetText, settings, store, providers, feed);
    p.cancel();
    return result;
}

tdl::Status runListeningProviders(ScanSession& session, const tdl::Context& scanCtx, std::int64_t scanID,
                                  const std::vector<InterfaceInfo>& interfaces, const std::string& targetText,
                                  const ScanSettings& settings, const std::shared_ptr<EvidenceStore>& store,
                                  ArpEnrichmentScheduler* scheduler, const UnifiedScanSeams& seams) {
    auto isExplicit = hasExplicitTargetRanges(targetText, settings);
    if (!isExplicit) return tdl::fail(isExplicit.error());
    tdl::Context p = scanCtx.child();
    auto providers = *isExplicit ? present({&seams.passiveServiceListener})
                                 : present({&seams.localArp, &seams.passiveServiceListener});
    auto result = runSideBySide(session, p, scanID, interfaces, targetText, settings, store, providers);
    if (result && !*isExplicit && scheduler != nullptr && seams.arpOnlyEnrichment) {
        // Under the scan context itself, not the pass context.
        ProviderCall call{session, scanCtx, scanID, interfaces, targetText, settings, store};
        result = seams.arpOnlyEnrichment(call, *scheduler);
    }
    p.cancel();
    return result;
}

tdl::Status runUnifiedScan(ScanSession& session, const tdl::Context& scanCtx, std::int64_t scanID,
                           const UnifiedScanOptions& options, const ScanSettings& settings,
                           const UnifiedScanSeams& seams) {
    auto store = newEvidenceStore();
    auto isExplicit = hasExplicitTargetRanges(options.targetRange, settings);
    if (!isExplicit) return tdl::fail(isExplicit.error());

    std::unique_ptr<DescriptionEnrichmentQueue> queue;
    if (seams.descriptionQueue) queue = seams.descriptionQueue(session, scanID, settings, store);
    tdl::Context q = scanCtx.child();
    std::jthread queueTask;
    if (queue) queueTask = std::jthread([&] { queue->run(q); });
    std::unique_ptr<NameLookup> names;
    if (seams.nameLookup) names = seams.nameLookup(session, scanID, settings, store);
    std::jthread namesTask;
    if (names) namesTask = std::jthread([&] { names->run(q); });

    std::optional<ArpEnrichmentScheduler> scheduler;
    // Only with the neighbour discovery there: the others wait on the feed for its end.
    std::shared_ptr<NeighbourFeed> feed;
    if (!*isExplicit && seams.neighbourDiscovery) feed = std::make_shared<NeighbourFeed>();
    std::jthread recheckTask;
    bool firstPass = true;
    InterfaceWatch watch(options.interfaceNames);
    auto loop = [&]() -> tdl::Status {
        for (;;) {
            if (auto active = session.ensureActiveScan(scanID); !active) return active;
            auto listed = seams.listInterfaces(scanCtx);
            if (!listed) return tdl::fail(listed.error());
            auto selected = selectInterfaceInfo(listed->interfaces, options.interfaceNames);
            // Only a find that never had an interface is refused; a running one waits for
            // its interfaces to come back.
            if (selected.empty() && firstPass) return tdl::fail(kSelectInterfaceScanMessage);
            watch.report(session, scanID, watch.missing(selected));
            if (queue && !selected.empty()) queue->setInterfaces(selected);

            ScanEvent event;
            event.scanId = scanID;
            event.type = "interfaces";
            event.interfaces = tdl::Json::array();
            for (const auto& i : listed->interfaces) event.interfaces.push_back(tdl::Json(i));
            session.emitScanEvent(std::move(event));

            if (selected.empty()) {
                if (auto slept = tdl::sleepFor(scanCtx, std::chrono::milliseconds(kPassPauseMS)); !slept) return slept;
                continue;
            }

            tdl::Status pass;
            if (firstPass) {
                pass = runUnifiedProviders(session, scanCtx, scanID, selected, options.targetRange, settings, store,
                                           seams, feed);
                const bool lost = !pass && lostItsInterface(pass.error(), scanCtx, selected, seams);
                if (lost) {
                    // The pass was cut short: its probe will not say it is done, and the page
                    // waits for that to end the initial period.
                    emitPhaseProgress(session, scanID, "", 0, 0, true);
                    pass = {};
                }
                if (queue) queue->markInitialDiscoveryComplete();
                if (!*isExplicit) {
                    scheduler = newARPEnrichmentScheduler(ArpClock::now());
                }
                if (feed && seams.neighbourRecheck && pass) {
                    recheckTask = std::jthread([&] { seams.neighbourRecheck(q, feed, store, settings); });
                }
                firstPass = false;
            } else {
                pass = runListeningProviders(session, scanCtx, scanID, selected, options.targetRange, settings, store,
                                             scheduler ? &*scheduler : nullptr, seams);
                if (!pass && lostItsInterface(pass.error(), scanCtx, selected, seams)) pass = {};
            }
            if (!pass) return pass;
            session.emitUnifiedDevices(scanID, *store, settings);
            if (names) names->passDone();
            if (auto slept = tdl::sleepFor(scanCtx, std::chrono::milliseconds(kPassPauseMS)); !slept) return slept;
        }
    };
    tdl::Status result = loop();
    q.cancel();
    return result;  // the queue's and the lookup's tasks are joined on the way out
}

}  // namespace locator
