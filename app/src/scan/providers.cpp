#include "scan/providers.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "config/ipv4.hpp"
#include "config/target_ranges.hpp"
#include "evidence/device_builder.hpp"
#include "evidence/filters.hpp"
#include "probe/neighbour_feed.hpp"
#include "scan/scanner_client.hpp"
#include "scan/scanner_command.hpp"
#include "scan/unified_scan.hpp"
#include "session/emitters.hpp"
#include "session/scan_health.hpp"
#include "session/scan_session.hpp"
#include "tdl/strings.hpp"

namespace locator {

namespace {

constexpr size_t kMaxSweepExclusions = 1024;

bool isLocalDomain(std::string_view domain) { return tdl::toLower(domain) == "local"; }

// Adds one reported device as evidence; a changed store asks for a new device list.
void addDevice(EvidenceStore& store, BufferedEmitter& emitter, std::string_view source, const Device& device) {
    if (store.add({deviceToEvidence(source, device)})) emitter.schedule();
}

void feedNeighbour(NeighbourFeed* feed, const Device& device) {
    if (feed != nullptr && !device.ip.empty() && !device.mac.empty()) {
        feed->found({device.interfaceName, device.ip, device.mac});
    }
}

// Tells the feed the neighbour discovery is over on every way out, a failure included.
struct DiscoveryDone {
    NeighbourFeed& feed;
    ~DiscoveryDone() { feed.discoveryDone(); }
};

std::pair<std::uint32_t, std::uint32_t> planHosts(const ActiveProbePlan& plan) {
    return hostSpan(plan.targetIP, plan.prefixLength);
}

// The host addresses of the interface's own subnet.
std::optional<std::pair<std::uint32_t, std::uint32_t>> subnetHosts(const InterfaceInfo& iface) {
    auto bits = interfacePrefixLength(iface);
    if (!bits || *bits < 1 || !isIPv4(iface.ip)) return std::nullopt;
    return hostSpan(iface.ip, *bits);
}

// Throttled "progress" events of the neighbour phase: the helper paces its questions
// exactly, so the number asked follows from the time.
class NeighbourProgress {
public:
    NeighbourProgress(ScanSession& session, std::int64_t scanID, long long total, int rate)
        : session_(session), scanID_(scanID), total_(total), rate_(std::max(rate, 1)) {}

    void start() {
        started_ = std::chrono::steady_clock::now();
        emit(0);
    }
    void tick() {
        auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(250)) return;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count();
        emit(std::min<long long>(done_ + ms * rate_ / 1000, total_));
    }
    void planDone(long long hosts) {
        done_ = std::min(done_ + hosts, total_);
        started_ = std::chrono::steady_clock::now();
        emit(done_);
    }

private:
    void emit(long long completed) {
        last_ = std::chrono::steady_clock::now();
        emitPhaseProgress(session_, scanID_, kPhaseNeighbours, completed, total_);
    }

    ScanSession& session_;
    std::int64_t scanID_;
    long long total_;
    int rate_;
    long long done_ = 0;
    std::chrono::steady_clock::time_point started_{}, last_{};
};

// Errors reported by concurrent tasks, in the order they came.
class ErrorQueue {
public:
    void put(tdl::Error err) {
        std::lock_guard lock(mu_);
        errors_.push_back(std::move(err));
    }
    // The first error that is not the cancellation error, if any.
    std::optional<tdl::Error> firstFailure() const {
        std::lock_guard lock(mu_);
        for (const auto& e : errors_) {
            if (!tdl::isCancelled(e)) return e;
        }
        return std::nullopt;
    }
    bool empty() const {
        std::lock_guard lock(mu_);
        return errors_.empty();
    }

private:
    mutable std::mutex mu_;
    std::vector<tdl::Error> errors_;
};

}  // namespace

std::vector<std::string> sortedMDNSIPs(const std::set<std::string>& ips) {
    return {ips.begin(), ips.end()};  // std::set orders byte-wise already
}

std::vector<std::string> serviceDiscoveryTypes(const ScanSettings& settings) {
    std::vector<std::string> types = settings.advancedDnsSd.serviceTypes;
    types.push_back(settings.advancedDnsSd.customServiceType);
    return normalizeServiceTypes(types, {"_http._tcp", "_https._tcp"});
}

tdl::Status runPassiveServiceListenerProvider(ScanSession& session, const tdl::Context& ctx, std::int64_t scanID,
                                              const std::vector<InterfaceInfo>& interfaces,
                                              const std::shared_ptr<EvidenceStore>& store,
                                              const ScanSettings& settings) {
    std::string domain = tdl::trim(settings.advancedDnsSd.domain);
    if (domain.empty()) domain = "local";
    if (domain.find(' ') != std::string::npos) return tdl::fail(kDnsDomainSpacesMessage);
    const bool local = isLocalDomain(domain);
    const char* source = local ? kSourcePassiveService : kSourceDnsSd;
    const std::vector<std::string> types = serviceDiscoveryTypes(settings);

    auto emitter = newDeviceListEmitter(session, scanID, store, settings);
    tdl::Context c = ctx.child();
    ErrorQueue errors;
    auto report = [&](tdl::Error err) {
        errors.put(std::move(err));
        c.cancel();
    };

    auto handler = [&](const ScannerStreamEnvelope& line) -> tdl::Status {
        if (auto active = session.ensureActiveScan(scanID); !active) return active;
        if (line.type == "device" && line.device) {
            // Services of an advertised wide-area domain come by unicast DNS-SD.
            const bool wide = line.device->source == kSourceDnsSd;
            addDevice(*store, *emitter, wide ? kSourceDnsSd : source, *line.device);
        } else if (line.type == "serviceDiscoveryDiagnostic" && !line.diagnostic.empty()) {
            ScanEvent event;
            event.scanId = scanID;
            event.type = "serviceDiscoveryDiagnostic";
            event.diagnostic = line.diagnostic;
            session.emitScanEvent(std::move(event));
        }
        return {};
    };

    auto serve = [&](const InterfaceInfo& iface) {
        for (const auto& type : types) {
            for (int run = 1; run <= kListenerRunsPerType; ++run) {
                if (auto active = session.ensureActiveScan(scanID); !active) return report(active.error());
                auto command = ScannerCommand("stream")
                                   .interface(iface.name)
                                   .noARP()
                                   .serviceType(type)
                                   .mdnsTimeoutMs(settings.advancedDnsSd.timeoutMs)
                                   .mdnsListenerMode(settings.mdnsListenerMode);
                if (!local) command.serviceDomain(domain);
                // The advertised wide-area domains are browsed once per type, on the first
                // interface: unicast answers do not depend on it, and a second would file
                // every service twice.
                if (local && run == 1 && &iface == &interfaces.front()) command.browseDomains();
                if (auto r = runScannerStream(c, command.args(), handler); !r) return report(r.error());
                emitter->flush();
                if (run < kListenerRunsPerType) {
                    if (auto slept = tdl::sleepFor(c, std::chrono::milliseconds(kListenerPauseMS)); !slept)
                        return report(slept.error());
                }
            }
        }
    };

    {
        std::vector<std::jthread> tasks;
        for (const auto& iface : interfaces) tasks.emplace_back(serve, std::cref(iface));
    }  // joined here

    tdl::Status result;
    if (auto failure = errors.firstFailure()) {
        result = tdl::fail(*failure);
    } else if (ctx.cancelled()) {
        result = tdl::fail(tdl::Error::cancelled());
    }
    c.cancel();
    emitter->flush();
    return result;
}

tdl::Status runLocalArpProvider(ScanSession& session, const tdl::Context& ctx, std::int64_t scanID,
                                const std::vector<InterfaceInfo>& interfaces,
                                const std::shared_ptr<EvidenceStore>& store, const ScanSettings& settings,
                                NeighbourFeed* feed) {
    auto emitter = newDeviceListEmitter(session, scanID, store, settings);
    auto handler = [&](const ScannerStreamEnvelope& line) -> tdl::Status {
        if (auto active = session.ensureActiveScan(scanID); !active) return active;
        if (line.type == "device" && line.device) {
            addDevice(*store, *emitter, kSourceArpCache, *line.device);
            feedNeighbour(feed, *line.device);
        }
        return {};
    };
    for (const auto& iface : interfaces) {
        if (auto active = session.ensureActiveScan(scanID); !active) {
            emitter->flush();
            return active;
        }
        auto r = runScannerStream(ctx, ScannerCommand("stream").interface(iface.name).noMDNS().args(), handler);
        emitter->flush();
        if (!r) return r;
    }
    emitter->flush();
    return {};
}

tdl::Status runActiveArpProbeProvider(ScanSession& session, const tdl::Context& ctx, std::int64_t scanID,
                                      const std::vector<InterfaceInfo>& interfaces, const std::string& targetText,
                                      const ScanSettings& settings, const std::shared_ptr<EvidenceStore>& store,
                                      NeighbourFeed* feed) {
    auto plans = activeArpProbePlans(interfaces, targetText, settings);
    if (!plans) return tdl::fail(plans.error());
    if (plans->empty()) return {};
    // Let the passive service listener find devices first: those are not swept again.
    if (auto slept = tdl::sleepFor(ctx, std::chrono::seconds(settings.mdnsDiscoveryWaitSeconds)); !slept) {
        return slept;
    }
    // An address the neighbour discovery asked has had its ARP questions: asking again
    // would only double them.
    if (feed != nullptr) {
        if (auto over = feed->waitForDiscovery(ctx); !over) return over;
    }
    if (auto active = session.ensureActiveScan(scanID); !active) return active;
    const MdnsAddresses announced = mdnsIPsByInterface(*store->shared());
    MdnsAddresses known = announced;
    if (feed != nullptr) {
        for (const auto& plan : *plans) {
            auto [first, last] = planHosts(plan);
            std::set<std::string> asked;
            for (std::uint64_t a = first; a <= last; ++a) {
                if (feed->wasAsked(plan.iface.name, static_cast<std::uint32_t>(a))) {
                    asked.insert(numberToIP(static_cast<std::uint32_t>(a)));
                }
            }
            // A command line holds some thousand addresses on every system (Windows: 32,767
            // characters); a wider sweep, from a custom scope, is left whole.
            auto& excluded = known[plan.iface.name];
            if (excluded.size() + asked.size() <= kMaxSweepExclusions) excluded.merge(asked);
        }
    }
    const EffectiveScanProfile profile = effectiveScanProfile(settings);

    auto emitter = newDeviceListEmitter(session, scanID, store, settings);
    int neighbours = 0;  // in the current plan's run
    auto handler = [&](const ScannerStreamEnvelope& line) -> tdl::Status {
        if (line.type == "device" && line.device) {
            ++neighbours;
            addDevice(*store, *emitter, kSourceArpCache, *line.device);
        }
        return {};
    };
    for (const auto& plan : *plans) {
        if (auto active = session.ensureActiveScan(scanID); !active) {
            emitter->flush();
            return active;
        }
        auto command = ScannerCommand("stream")
                           .interface(plan.iface.name)
                           .activeProbe()
                           .prefixLength(plan.prefixLength)
                           .targetIP(plan.targetIP)
                           .timeoutMs(settings.timeoutMs)
                           .concurrency(settings.concurrency)
                           .requestsPerSecond(profile.requestsPerSecond)
                           .activeProbePorts(profile.ports)
                           .noMDNS();
        if (const auto it = known.find(plan.iface.name); it != known.end() && !it->second.empty()) {
            command.excludeIPs(sortedMDNSIPs(it->second));
        }
        neighbours = 0;
        auto r = runScannerStream(ctx, command.args(), handler);
        emitter->flush();
        if (!r) return r;
        // Nothing answered the sweep and nothing announced itself: the wrong interface,
        // or a network that keeps its clients apart. After a neighbour discovery it has
        // said so already, sooner.
        if (feed == nullptr && neighbours == 0 && !announced.contains(plan.iface.name)) {
            emitScanHealth(session, scanID, noNeighboursFact(plan.iface.name));
        }
    }
    emitter->flush();
    return {};
}

tdl::Status runNeighbourDiscoveryProvider(ScanSession& session, const tdl::Context& ctx, std::int64_t scanID,
                                          const std::vector<InterfaceInfo>& interfaces, const std::string& targetText,
                                          const ScanSettings& settings, const std::shared_ptr<EvidenceStore>& store,
                                          NeighbourFeed& feed) {
    DiscoveryDone done{feed};
    auto planned = activeArpProbePlans(interfaces, targetText, settings);
    if (!planned) return tdl::fail(planned.error());
    const std::vector<ActiveProbePlan> plans = neighbourDiscoveryPlans(*planned);
    if (plans.empty()) return {};
    const EffectiveScanProfile profile = effectiveScanProfile(settings);
    long long total = 0;
    for (const auto& plan : plans) {
        auto [first, last] = planHosts(plan);
        total += static_cast<long long>(last) - first + 1;
    }

    auto emitter = newDeviceListEmitter(session, scanID, store, settings);
    NeighbourProgress progress(session, scanID, total, profile.neighbourDiscoveryRate);
    progress.start();
    int neighbours = 0;  // in the current plan's run
    auto handler = [&](const ScannerStreamEnvelope& line) -> tdl::Status {
        if (auto active = session.ensureActiveScan(scanID); !active) return active;
        if (line.type == "device" && line.device) {
            ++neighbours;
            addDevice(*store, *emitter, kSourceArpCache, *line.device);
            feedNeighbour(&feed, *line.device);
            progress.tick();
        }
        return {};
    };
    // One plan after another, so the rate holds for the whole find, not per interface.
    for (const auto& plan : plans) {
        if (auto active = session.ensureActiveScan(scanID); !active) {
            emitter->flush();
            return active;
        }
        auto command = ScannerCommand("stream")
                           .interface(plan.iface.name)
                           .neighbourDiscovery()
                           .neighbourRate(profile.neighbourDiscoveryRate)
                           .prefixLength(plan.prefixLength)
                           .targetIP(plan.targetIP)
                           .noMDNS()
                           .noARP();
        neighbours = 0;
        auto r = runScannerStream(ctx, command.args(), handler);
        emitter->flush();
        if (!r) return r;
        auto [first, last] = planHosts(plan);
        progress.planDone(static_cast<long long>(last) - first + 1);
        // No address answered and nothing announced itself: the wrong interface, or a
        // network that keeps its clients apart.
        if (neighbours == 0 && !mdnsIPsByInterface(*store->shared()).contains(plan.iface.name)) {
            emitScanHealth(session, scanID, noNeighboursFact(plan.iface.name));
        }
        // The helper asks only what lies on the interface's link: the rest of a range
        // wider than its subnet is left to the walks.
        if (auto own = subnetHosts(plan.iface)) {
            feed.asked(plan.iface.name, std::max(first, own->first), std::min(last, own->second));
        }
    }
    emitter->flush();
    return {};
}

tdl::Result<ScanResult> RunAdvancedDnsSd(const ScanSession& session, const AdvancedDnsSdRequest& request) {
    const ScanSettings settings = normalizeScanSettings(request.settings);
    if (auto problems = validateDnsSdConfig(request.domain, request.serviceType); !problems.empty()) {
        return tdl::fail(fmt::format("{}", fmt::join(problems, " ")));
    }
    const tdl::Context root = tdl::Context::background();
    auto all = listInterfaces(root);
    if (!all) return tdl::fail(all.error());
    auto selected = selectInterfaceInfo(all->interfaces, request.interfaceNames);
    if (selected.empty()) return tdl::fail(kSelectInterfaceDnsSdMessage);

    auto store = newEvidenceStore();
    const int timeout = request.timeoutMs > 0 ? request.timeoutMs : settings.advancedDnsSd.timeoutMs;
    const std::string domain = tdl::trim(request.domain);
    const std::string type = tdl::trim(request.serviceType);
    for (const auto& iface : selected) {
        auto command = ScannerCommand("scan")
                           .interface(iface.name)
                           .noARP()
                           .serviceType(type)
                           .mdnsTimeoutMs(timeout)
                           .mdnsListenerMode(settings.mdnsListenerMode);
        if (!domain.empty() && !isLocalDomain(domain)) command.serviceDomain(domain);
        auto result = runScannerJSON(root, command.args());
        if (!result) return tdl::fail(result.error());
        std::vector<EvidenceRecord> records;
        for (const auto& d : result->devices) records.push_back(deviceToEvidence(kSourceDnsSd, d));
        (void)store->add(records);
    }
    ScanResult out;
    out.interfaces = all->interfaces;
    out.devices = applyFindDeviceFilters(mergeEvidenceRecords(store->shared()), settings, session.rules());
    return out;
}

}  // namespace locator
