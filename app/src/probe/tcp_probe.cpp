#include "probe/tcp_probe.hpp"

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <optional>

#include "config/target_ranges.hpp"
#include "platform/neighbour_table.hpp"
#include "probe/http_fetch.hpp"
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

// A plain function rather than a capturing lambda: the coroutine keeps its own copies.
awaitable<tdl::Result<std::optional<HTTPIdentity>>> fetchIdentity(const ScanSession& session, const tdl::Context& ctx,
                                                                  std::int64_t scanID, std::string ip,
                                                                  std::vector<int> open, int timeoutMS) {
    co_return probeHTTPIdentity(session, ctx, scanID, ip, open, timeoutMS);
}

struct Sweep {
    ScanSession& session;
    const tdl::Context& ctx;
    std::int64_t scanID;
    const std::vector<std::string>& targets;
    const std::shared_ptr<EvidenceStore>& store;
    BufferedEmitter& emitter;
    const EffectiveScanProfile& profile;
    const std::function<void()>& onTargetDone;
    asio::thread_pool& fetchers;

    tdl::StartPacer pacer;  // requests start at most RequestsPerSecond per second
    size_t next = 0;        // the I/O thread is the only one that touches these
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
            if (firstErr || !session.isActiveScan(scanID) || next >= targets.size()) co_return;
            const std::string& ip = targets[next++];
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
                    fetchers, fetchIdentity(session, ctx, scanID, ip, *open, profile.timeoutMs), use_awaitable);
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

}  // namespace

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
    // Declared after io so it is joined first: a fetch ending late only posts into io.
    asio::thread_pool fetchers(kIdentityFetchThreads);
    Sweep sweep{session, ctx,     scanID,       targets,  store,
                emitter, profile, onTargetDone, fetchers, tdl::StartPacer(profile.requestsPerSecond)};
    const size_t workers = workerCount(targets.size(), profile.concurrency);
    for (size_t i = 0; i < workers; ++i) asio::co_spawn(io, sweep.work(), asio::detached);
    // A stop abandons every probe and wait at once; fetches see the same context.
    std::stop_callback onCancel(ctx.token(), [&] { io.stop(); });
    io.run();
    fetchers.join();
    if (sweep.firstErr) return tdl::fail(*sweep.firstErr);
    return {};
}

tdl::Status runTCPProbeProvider(ScanSession& session, const tdl::Context& ctx, std::int64_t scanID,
                                const std::vector<InterfaceInfo>& interfaces, const std::string& targetText,
                                const ScanSettings& settings, const std::shared_ptr<EvidenceStore>& store) {
    auto ranges = targetRangesForScan(interfaces, targetText, settings);
    if (!ranges) return tdl::fail(ranges.error());
    const EffectiveScanProfile profile = effectiveScanProfile(settings);
    if (auto allowed = ensureRangesAllowed(*ranges, profile); !allowed) return allowed;
    if (auto fact = officeSafePortsFact(settings)) emitScanHealth(session, scanID, std::move(*fact));
    auto requested = requestedTargetRanges(targetText, settings);
    if (!requested) return tdl::fail(requested.error());
    const bool local = requested->empty();

    MdnsAddresses known;
    if (local) {
        if (auto slept = tdl::sleepFor(ctx, std::chrono::seconds(settings.mdnsDiscoveryWaitSeconds)); !slept) {
            return slept;
        }
        if (auto active = session.ensureActiveScan(scanID); !active) return active;
        known = mdnsIPsByInterface(*store->shared());
    }

    std::vector<std::vector<std::string>> lists;
    long long total = 0;
    for (size_t i = 0; i < ranges->size(); ++i) {
        auto hosts = hostsInRange((*ranges)[i], profile.hostLimit);
        if (!hosts) return tdl::fail(hosts.error());
        // Devices service discovery already found on this interface need no probe.
        if (local && i < interfaces.size()) {
            if (auto it = known.find(interfaces[i].name); it != known.end() && !it->second.empty()) {
                std::erase_if(*hosts, [&](const std::string& ip) { return it->second.contains(ip); });
            }
        }
        total += static_cast<long long>(hosts->size());
        lists.push_back(std::move(*hosts));
    }
    const int passes = local ? 1 : std::max(settings.rangeProbePasses, 1);

    std::unique_ptr<RangeProgressReporter> reporter;
    if (!local) {
        reporter = std::make_unique<RangeProgressReporter>(session, scanID, static_cast<int>(total), passes,
                                                           estimateRangeProbeDurationMS(total, passes, profile));
    }
    auto emitter = newDeviceListEmitter(session, scanID, store, settings);
    std::function<void()> onTargetDone;
    if (reporter) onTargetDone = [&] { reporter->targetComplete(); };

    for (int pass = 1; pass <= passes; ++pass) {
        if (reporter) reporter->setPass(pass);
        for (const auto& hosts : lists) {
            auto r = probeTargets(session, ctx, scanID, hosts, store, *emitter, profile, onTargetDone);
            emitter->flush();
            if (!r) return r;
        }
    }
    if (reporter) {
        reporter->markComplete();
    } else {
        ScanEvent event;
        event.scanId = scanID;
        event.type = "progress";
        ScanProgress p;
        p.completed = static_cast<int>(total);
        p.total = static_cast<int>(total);
        p.tcpProbeComplete = true;
        event.progress = p;
        session.emitScanEvent(std::move(event));
    }
    emitter->flush();
    return {};
}

}  // namespace locator
