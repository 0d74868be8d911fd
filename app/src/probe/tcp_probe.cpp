#include "probe/tcp_probe.hpp"

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "config/ipv4.hpp"
#include "config/target_ranges.hpp"
#include "platform/neighbour_table.hpp"
#include "probe/http_fetch.hpp"
#include "probe/neighbour_feed.hpp"
#include "session/emitters.hpp"
#include "session/scan_health.hpp"
#include "session/scan_session.hpp"
#include "tdl/process_setup.hpp"
#include "tdl/tcp_connect.hpp"
#include "tdl/time.hpp"

namespace locator {

namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::experimental::as_tuple;

// Descriptors kept back for pipes, files and the page fetches.
constexpr long long kReservedDescriptors = 64;

long long ceilDiv(long long a, long long b) { return (a + b - 1) / b; }

// Probes in flight, each holding one socket: never more than the descriptors allow.
size_t workerCount(size_t targets, int concurrency) {
    tdl::raiseDescriptorLimit();
    long long workers =
        std::min<long long>(std::max<long long>(static_cast<long long>(targets), 1), std::max(concurrency, 1));
    return static_cast<size_t>(tdl::socketBudget(workers, kReservedDescriptors));
}

EvidenceRecord probeRecord(const std::string& ip, const std::vector<int>& open) {
    EvidenceRecord r;
    r.source = kSourceTcpProbe;
    r.ip = ip;
    r.openPorts = open;
    r.confidence = kConfidenceMedium;
    r.timestamp = tdl::nowRFC3339();
    r.status = kStatusPartial;
    return r;
}

// Runs on the fetch pool; the budget starts here, not while the fetch waits for a thread,
// and its timer lives on the probes' I/O thread. A plain function rather than a capturing
// lambda: the coroutine keeps its own copies.
awaitable<tdl::Result<std::optional<HTTPIdentity>>> fetchIdentity(const ScanSession& session, tdl::Context ctx,
                                                                  asio::any_io_executor timers, std::int64_t scanID,
                                                                  std::string ip, std::vector<int> open,
                                                                  int timeoutMS) {
    const int budgetMS = identityFetchBudgetMS(timeoutMS);
    tdl::Context device = ctx.child();
    asio::steady_timer budget(timers, std::chrono::milliseconds(budgetMS));
    budget.async_wait([device](const asio::error_code& ec) {
        if (!ec) device.cancel();
    });
    auto identity = probeHTTPIdentity(session, ctx, scanID, ip, open, timeoutMS, {&device, budgetMS});
    budget.cancel();
    co_return identity;
}

// Where the workers take their next address from; touched on the I/O thread only.
class TargetSource {
public:
    virtual ~TargetSource() = default;
    // The next address to probe, or nullopt when none is ready now.
    virtual std::optional<std::string> next() = 0;
    // Nothing is ready now and nothing more will come.
    [[nodiscard]] virtual bool finished() const = 0;
};

class ListSource final : public TargetSource {
public:
    explicit ListSource(const std::vector<std::string>& targets) : targets_(targets) {}
    std::optional<std::string> next() override {
        if (next_ >= targets_.size()) return std::nullopt;
        return targets_[next_++];
    }
    bool finished() const override { return next_ >= targets_.size(); }

private:
    const std::vector<std::string>& targets_;
    size_t next_ = 0;
};

struct Sweep {
    ScanSession& session;
    const tdl::Context& ctx;
    std::int64_t scanID;
    TargetSource& source;
    const std::shared_ptr<EvidenceStore>& store;
    BufferedEmitter& emitter;
    const EffectiveScanProfile& profile;
    const std::function<void()>& onTargetDone;
    asio::thread_pool& fetchers;
    // Workers with nothing to take wait on it; cancelling it wakes them all.
    asio::steady_timer& wake;

    tdl::StartPacer pacer;  // requests start at most RequestsPerSecond per second
    std::optional<tdl::Error> firstErr;

    // The open ports in the profile's order; nullopt when the scan stopped.
    awaitable<std::optional<std::vector<int>>> probeHost(const std::string& ip) {
        std::vector<int> open;
        asio::error_code ec;
        auto addr = asio::ip::make_address_v4(ip, ec);
        if (ec) co_return open;
        for (int port : profile.ports) {
            if (!session.isActiveScan(scanID)) co_return std::nullopt;
            asio::ip::tcp::endpoint ep(addr, static_cast<uint16_t>(port));
            auto outcome = co_await tdl::connectWithin(ep, std::chrono::milliseconds(profile.timeoutMs));
            if (outcome == tdl::ConnectOutcome::Accepted) open.push_back(port);
        }
        co_return open;
    }

    void add(EvidenceRecord record) {
        if (store->add({std::move(record)})) emitter.schedule();
    }

    awaitable<void> work() {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer pause(ex);
        for (;;) {
            if (firstErr || !session.isActiveScan(scanID)) co_return;
            auto next = source.next();
            if (!next) {
                if (source.finished()) {
                    wake.cancel();  // the others see it too
                    co_return;
                }
                co_await wake.async_wait(as_tuple(use_awaitable));
                continue;
            }
            const std::string ip = std::move(*next);
            if (auto wait = pacer.reserve(); wait > tdl::StartPacer::Clock::duration::zero()) {
                pause.expires_after(wait);
                co_await pause.async_wait(as_tuple(use_awaitable));
                if (!session.isActiveScan(scanID)) co_return;
            }
            auto open = co_await probeHost(ip);
            if (!open) co_return;
            if (!open->empty()) {
                add(probeRecord(ip, *open));
                // The fetch blocks: it runs on the fetch pool while other probes go on.
                auto identity = co_await asio::co_spawn(
                    fetchers, fetchIdentity(session, ctx, ex, scanID, ip, *open, profile.timeoutMs), use_awaitable);
                if (!identity) {
                    if (!tdl::isCancelled(identity.error()) && !firstErr) firstErr = identity.error();
                    co_return;
                }
                if (*identity) add(httpIdentityEvidence(ip, *open, **identity, neighbourMAC(ip)));
            }
            if (onTargetDone) onTargetDone();
        }
    }
};

// Probes what the source hands out with as many workers as the concurrency allows, until
// it is finished, the scan stops or a fetch fails. Whoever gives the source more work (on
// io's thread) cancels `wake`, a timer of io's that never expires by itself.
tdl::Status runSweep(ScanSession& session, const tdl::Context& ctx, std::int64_t scanID, TargetSource& source,
                     size_t targetsHint, const std::shared_ptr<EvidenceStore>& store, BufferedEmitter& emitter,
                     const EffectiveScanProfile& profile, const std::function<void()>& onTargetDone,
                     asio::io_context& io, asio::steady_timer& wake) {
    // Declared after io so it is joined first: a fetch ending late only posts into io.
    asio::thread_pool fetchers(kIdentityFetchThreads);
    Sweep sweep{session,
                ctx,
                scanID,
                source,
                store,
                emitter,
                profile,
                onTargetDone,
                fetchers,
                wake,
                tdl::StartPacer(profile.requestsPerSecond)};
    const size_t workers = workerCount(targetsHint, profile.concurrency);
    for (size_t i = 0; i < workers; ++i) asio::co_spawn(io, sweep.work(), asio::detached);
    // A stop abandons every probe and wait at once; fetches see the same context.
    std::stop_callback onCancel(ctx.token(), [&] { io.stop(); });
    io.run();
    fetchers.join();
    if (sweep.firstErr) return tdl::fail(*sweep.firstErr);
    return {};
}

// The local scan's addresses: each live neighbour at once as it is reported (the maker's
// first, then by address), and once service discovery had its head start and the
// neighbour discovery is over, the walk of the rest of each range. No address twice, none
// that service discovery found on its interface, and none the neighbour discovery asked:
// what did not answer its ARP questions cannot answer a connection either.
class LocalTargets final : public TargetSource {
public:
    LocalTargets(const std::shared_ptr<EvidenceStore>& store, NeighbourFeed* feed, std::set<std::string> interfaces,
                 std::vector<std::string> makerOUIs)
        : store_(store), feed_(feed), interfaces_(std::move(interfaces)), makerOUIs_(std::move(makerOUIs)) {}

    void neighbour(const Neighbour& n) {
        if (!interfaces_.contains(n.interfaceName) || !isIPv4(n.ip)) return;
        const bool maker = std::find(makerOUIs_.begin(), makerOUIs_.end(), normalizeOUI(n.mac)) != makerOUIs_.end();
        pending_.insert({maker ? 0 : 1, ipToNumber(n.ip), n.interfaceName, n.ip});
    }

    // The walk: per interface, its range's hosts, in order.
    void startWalk(std::vector<std::pair<std::string, std::vector<std::string>>> lists) {
        walk_ = std::move(lists);
        walking_ = true;
    }

    std::optional<std::string> next() override {
        while (!pending_.empty()) {
            Pending p = *pending_.begin();
            pending_.erase(pending_.begin());
            if (announced(p.iface, p.ip)) continue;
            if (claim(p.iface, p.ip)) return p.ip;
        }
        if (!walking_) return std::nullopt;
        for (; list_ < walk_.size(); ++list_, host_ = 0) {
            auto& [iface, hosts] = walk_[list_];
            while (host_ < hosts.size()) {
                const std::string& ip = hosts[host_++];
                if (feed_ != nullptr && feed_->wasAsked(iface, ipToNumber(ip))) continue;
                if (claim(iface, ip)) return ip;
            }
        }
        return std::nullopt;
    }

    bool finished() const override { return walking_ && pending_.empty() && list_ >= walk_.size(); }

    [[nodiscard]] size_t probed() const { return probed_; }
    [[nodiscard]] size_t pending() const { return pending_.size(); }

private:
    struct Pending {
        int rank;  // the maker's first
        std::uint32_t addr;
        std::string iface;
        std::string ip;
        bool operator<(const Pending& o) const {
            return std::tie(rank, addr, iface) < std::tie(o.rank, o.addr, o.iface);
        }
    };

    // Without a feed there are no neighbours, and the walk holds each address once.
    bool claim(const std::string& iface, const std::string& ip) {
        const bool first = feed_ == nullptr || feed_->claimProbe(iface, ip);
        if (first) ++probed_;
        return first;
    }

    // Found by service discovery on that interface by now: left to it, as in the walk.
    bool announced(const std::string& iface, const std::string& ip) {
        if (const auto revision = store_->revision(); revision != knownRevision_) {
            known_ = mdnsIPsByInterface(*store_->shared());
            knownRevision_ = revision;
        }
        auto it = known_.find(iface);
        return it != known_.end() && it->second.contains(ip);
    }

    const std::shared_ptr<EvidenceStore>& store_;
    NeighbourFeed* feed_;
    std::set<std::string> interfaces_;
    std::vector<std::string> makerOUIs_;
    std::set<Pending> pending_;
    std::vector<std::pair<std::string, std::vector<std::string>>> walk_;
    bool walking_ = false;
    size_t list_ = 0, host_ = 0;
    size_t probed_ = 0;
    MdnsAddresses known_;
    std::uint64_t knownRevision_ = ~std::uint64_t{0};
};

// Throttled "progress" events of the identity phase of a local scan.
class IdentityProgress {
public:
    IdentityProgress(ScanSession& session, std::int64_t scanID) : session_(session), scanID_(scanID) {}
    void update(size_t completed, size_t total, bool force = false) {
        auto now = std::chrono::steady_clock::now();
        if (!force && now - last_ < std::chrono::milliseconds(250)) return;
        last_ = now;
        emitPhaseProgress(session_, scanID_, kPhaseIdentity, static_cast<long long>(completed),
                          static_cast<long long>(total));
    }

private:
    ScanSession& session_;
    std::int64_t scanID_;
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace

int identityFetchBudgetMS(int timeoutMS) { return std::max(timeoutMS, kMinIdentityTimeoutMS) + kIdentityReadBudgetMS; }

long long estimateRangeProbeDurationMS(long long targets, int passes, const EffectiveScanProfile& profile) {
    if (targets <= 0) return 0;
    long long rateMS = ceilDiv(targets, std::max(profile.requestsPerSecond, 1)) * 1000;
    long long connectMS = static_cast<long long>(profile.timeoutMs) *
                          ceilDiv(targets, std::max(profile.concurrency, 1)) *
                          std::max<long long>(static_cast<long long>(profile.ports.size()), 1);
    return passes * std::max(rateMS, connectMS);
}

tdl::Status probeTargets(ScanSession& session, const tdl::Context& ctx, std::int64_t scanID,
                         const std::vector<std::string>& targets, const std::shared_ptr<EvidenceStore>& store,
                         BufferedEmitter& emitter, const EffectiveScanProfile& profile,
                         const std::function<void()>& onTargetDone) {
    if (targets.empty()) return {};
    asio::io_context io(1);
    asio::steady_timer wake(io, asio::steady_timer::time_point::max());
    ListSource source(targets);
    return runSweep(session, ctx, scanID, source, targets.size(), store, emitter, profile, onTargetDone, io, wake);
}

namespace {

std::vector<std::string> makerOUIs(const TeskIdentityRules& rules) {
    std::vector<std::string> out;
    for (const auto& prefix : rules.ouiPrefixes) {
        if (auto oui = normalizeOUI(prefix); !oui.empty()) out.push_back(std::move(oui));
    }
    return out;
}

// The local subnets: live neighbours at once, the walk of the rest after the head start
// of service discovery and the end of the neighbour discovery (see LocalTargets).
tdl::Status probeLocalSubnets(ScanSession& session, const tdl::Context& ctx, std::int64_t scanID,
                              const std::vector<InterfaceInfo>& interfaces, const std::vector<TargetRange>& ranges,
                              const ScanSettings& settings, const EffectiveScanProfile& profile,
                              const std::shared_ptr<EvidenceStore>& store, NeighbourFeed* feed) {
    std::vector<std::pair<std::string, std::vector<std::string>>> lists;
    size_t hostCount = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
        auto hosts = hostsInRange(ranges[i], profile.hostLimit);
        if (!hosts) return tdl::fail(hosts.error());
        hostCount += hosts->size();
        lists.emplace_back(i < interfaces.size() ? interfaces[i].name : std::string(), std::move(*hosts));
    }
    std::set<std::string> names;
    for (const auto& iface : interfaces) names.insert(iface.name);

    asio::io_context io(1);
    asio::steady_timer wake(io, asio::steady_timer::time_point::max());
    LocalTargets targets(store, feed, std::move(names), makerOUIs(session.rules()));
    auto emitter = newDeviceListEmitter(session, scanID, store, settings);
    IdentityProgress progress(session, scanID);
    size_t done = 0;
    std::function<void()> onTargetDone = [&] {
        ++done;
        if (feed == nullptr || feed->discoveryFinished()) progress.update(done, targets.probed() + targets.pending());
    };

    NeighbourFeed::Subscription subscription;
    if (feed != nullptr) {
        subscription = feed->subscribe([&](const Neighbour& n) {
            asio::post(io, [&targets, &wake, n] {
                targets.neighbour(n);
                wake.cancel();
            });
        });
    }
    // Set once the walk is handed over: a scan stopped before that ends with the
    // cancellation, as one stopped during the service-discovery wait always did.
    std::atomic<bool> walkStarted = false;
    std::jthread walker([&] {
        const auto walkAt = std::chrono::steady_clock::now() + std::chrono::seconds(settings.mdnsDiscoveryWaitSeconds);
        if (feed != nullptr) {
            if (!feed->waitForDiscovery(ctx)) return;
            // Every neighbour is known now: the page moves on to their identity.
            asio::post(io, [&] { progress.update(done, targets.probed() + targets.pending(), true); });
        }
        if (!tdl::sleepFor(ctx, walkAt - std::chrono::steady_clock::now())) return;
        // Devices service discovery already found on their interface need no probe.
        const MdnsAddresses known = mdnsIPsByInterface(*store->shared());
        auto walk = lists;
        for (auto& [iface, hosts] : walk) {
            if (auto it = known.find(iface); it != known.end()) {
                std::erase_if(hosts, [&](const std::string& ip) { return it->second.contains(ip); });
            }
        }
        walkStarted = true;
        asio::post(io, [&targets, &wake, walk = std::move(walk)]() mutable {
            targets.startWalk(std::move(walk));
            wake.cancel();
        });
    });

    auto swept = runSweep(session, ctx, scanID, targets, hostCount, store, *emitter, profile, onTargetDone, io, wake);
    subscription.reset();
    walker.join();
    emitter->flush();
    if (!swept) return swept;
    if (!walkStarted) return tdl::fail(tdl::Error::cancelled());

    const auto probed = static_cast<long long>(targets.probed());
    emitPhaseProgress(session, scanID, kPhaseIdentity, probed, probed, true);
    return {};
}

}  // namespace

tdl::Status runTCPProbeProvider(ScanSession& session, const tdl::Context& ctx, std::int64_t scanID,
                                const std::vector<InterfaceInfo>& interfaces, const std::string& targetText,
                                const ScanSettings& settings, const std::shared_ptr<EvidenceStore>& store,
                                NeighbourFeed* feed) {
    auto ranges = targetRangesForScan(interfaces, targetText, settings);
    if (!ranges) return tdl::fail(ranges.error());
    const EffectiveScanProfile profile = effectiveScanProfile(settings);
    if (auto allowed = ensureRangesAllowed(*ranges, profile); !allowed) return allowed;
    if (auto fact = officeSafePortsFact(settings)) emitScanHealth(session, scanID, std::move(*fact));
    auto requested = requestedTargetRanges(targetText, settings);
    if (!requested) return tdl::fail(requested.error());
    if (requested->empty()) {
        return probeLocalSubnets(session, ctx, scanID, interfaces, *ranges, settings, profile, store, feed);
    }

    std::vector<std::vector<std::string>> lists;
    long long total = 0;
    for (const auto& range : *ranges) {
        auto hosts = hostsInRange(range, profile.hostLimit);
        if (!hosts) return tdl::fail(hosts.error());
        total += static_cast<long long>(hosts->size());
        lists.push_back(std::move(*hosts));
    }
    const int passes = std::max(settings.rangeProbePasses, 1);
    RangeProgressReporter reporter(session, scanID, static_cast<int>(total), passes,
                                   estimateRangeProbeDurationMS(total, passes, profile));
    auto emitter = newDeviceListEmitter(session, scanID, store, settings);
    std::function<void()> onTargetDone = [&] { reporter.targetComplete(); };
    for (int pass = 1; pass <= passes; ++pass) {
        reporter.setPass(pass);
        for (const auto& hosts : lists) {
            auto r = probeTargets(session, ctx, scanID, hosts, store, *emitter, profile, onTargetDone);
            emitter->flush();
            if (!r) return r;
        }
    }
    reporter.markComplete();
    emitter->flush();
    return {};
}

}  // namespace locator
