#include "probe/description_queue.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include "config/ipv4.hpp"
#include "evidence/device_builder.hpp"
#include "platform/neighbour_table.hpp"
#include "probe/http_fetch.hpp"
#include "session/emitters.hpp"
#include "session/scan_session.hpp"
#include "tdl/strings.hpp"

namespace locator {

namespace {

bool onSelectedInterface(const Device& d, const std::vector<InterfaceInfo>& interfaces) {
    std::string_view joined = d.interfaceName;
    for (size_t start = 0;;) {
        size_t amp = joined.find('&', start);
        std::string part =
            tdl::trim(joined.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
        if (!part.empty() &&
            std::any_of(interfaces.begin(), interfaces.end(), [&](const InterfaceInfo& i) { return i.name == part; })) {
            return true;
        }
        if (amp == std::string_view::npos) return false;
        start = amp + 1;
    }
}

}  // namespace

std::vector<DescriptionEndpoint> descriptionEndpoints(const std::vector<int>& ports, const Device& device) {
    std::vector<DescriptionEndpoint> out;
    auto add = [&](int port, std::string protocol) {
        if (port < 1 || port > 65535) return;
        DescriptionEndpoint e{port, std::move(protocol)};
        if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
    };
    for (const auto& s : device.services) {
        if (s.port == 5353) continue;
        std::string type = tdl::toLower(s.type);
        if (type.find("_https._tcp") != std::string::npos) {
            add(s.port, "https");
        } else if (type.find("_http._tcp") != std::string::npos) {
            add(s.port, "http");
        }
    }
    for (int p : device.openPorts) add(p, protocolCandidatesForPort(p).front());
    for (int p : ports) add(p, protocolCandidatesForPort(p).front());
    if (out.size() > kMaxDescriptionEndpoints) out.resize(kMaxDescriptionEndpoints);
    return out;
}

std::vector<DescriptionEnrichmentTarget> descriptionEnrichmentTargets(const std::vector<Device>& devices,
                                                                      const std::vector<InterfaceInfo>& interfaces,
                                                                      const std::vector<int>& ports,
                                                                      const TeskIdentityRules& rules) {
    std::vector<DescriptionEnrichmentTarget> out;
    for (const auto& d : devices) {
        std::string ip = tdl::trim(d.ip);
        if (!onSelectedInterface(d, interfaces) || !isIPv4OrMapped(ip) || !tdl::trim(d.productDescription).empty() ||
            !isTeskDevice(d, rules)) {
            continue;
        }
        auto endpoints = descriptionEndpoints(ports, d);
        if (endpoints.empty()) continue;
        out.push_back({d.ip, std::move(endpoints)});
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return compareIP(a.ip, b.ip) < 0; });
    return out;
}

std::vector<std::string> descriptionIdentityPaths(const TeskIdentityRules& rules) {
    std::vector<std::string> paths = {"/"};
    for (const auto& p : rules.httpIdentityPaths) {
        if (p != "/") paths.push_back(p);
    }
    return paths;
}

std::chrono::seconds descriptionRetryDelay(int attempts) {
    return std::chrono::seconds(2LL << std::min(std::max(attempts - 1, 0), 5));
}

DescriptionEnrichmentQueue::DescriptionEnrichmentQueue(ScanSession& session, std::int64_t scanID, ScanSettings settings,
                                                       std::shared_ptr<EvidenceStore> store,
                                                       std::function<Clock::time_point()> now)
    : session_(session),
      scanID_(scanID),
      settings_(std::move(settings)),
      store_(std::move(store)),
      now_(std::move(now)) {
    emitter_ = newDeviceListEmitter(session, scanID, store_, settings_);
}

DescriptionEnrichmentQueue::~DescriptionEnrichmentQueue() = default;

void DescriptionEnrichmentQueue::setInterfaces(const std::vector<InterfaceInfo>& interfaces) {
    std::lock_guard lock(mu_);
    interfaces_ = interfaces;
}

void DescriptionEnrichmentQueue::markInitialDiscoveryComplete() {
    std::lock_guard lock(mu_);
    initialFrozen_ = true;
}

void DescriptionEnrichmentQueue::syncTargets() {
    SyncInputs inputs;
    inputs.storeRevision = store_->revision();  // before the records: a later change syncs again
    {
        std::lock_guard lock(mu_);
        inputs.interfaces = interfaces_;
        inputs.frozen = initialFrozen_;
    }
    // Listening goes on for hours with the list unchanged: no merge when nothing is new.
    if (lastSync_ == inputs) return;
    auto current = descriptionEnrichmentTargets(mergeEvidenceRecords(store_->shared()), inputs.interfaces,
                                                settings_.ports, session_.rules());
    std::set<std::string> present;
    for (auto& t : current) {
        present.insert(t.ip);
        auto it = states_.find(t.ip);
        if (it != states_.end()) {
            it->second.target = std::move(t);
            it->second.resolved = false;  // qualifies again: attempts and back-off are kept
        } else {
            DescriptionQueueState s;
            s.target = std::move(t);
            std::string ip = s.target.ip;
            states_.emplace(std::move(ip), std::move(s));
        }
    }
    for (auto& [ip, s] : states_) {
        if (!present.contains(ip)) s.resolved = true;
    }
    if (inputs.frozen && !initialMarked_) {
        for (auto& [ip, s] : states_) s.initial = true;
        initialMarked_ = true;
    }
    lastSync_ = std::move(inputs);
}

std::vector<std::string> DescriptionEnrichmentQueue::dueStates(Clock::time_point now) const {
    std::vector<const DescriptionQueueState*> due;
    for (const auto& [ip, s] : states_) {
        if (!s.resolved && !(now < s.nextAttemptAt)) due.push_back(&s);
    }
    std::stable_sort(due.begin(), due.end(), [](const auto* a, const auto* b) {
        if (a->attempts != b->attempts) return a->attempts < b->attempts;
        if (a->nextAttemptAt != b->nextAttemptAt) return a->nextAttemptAt < b->nextAttemptAt;
        return compareIP(a->target.ip, b->target.ip) < 0;
    });
    size_t limit = static_cast<size_t>(std::clamp(settings_.concurrency, 1, static_cast<int>(kMaxDescriptionBatch)));
    if (due.size() > limit) due.resize(limit);
    std::vector<std::string> out;
    for (const auto* s : due) out.push_back(s->target.ip);
    return out;
}

const char* attemptOutcomeName(AttemptOutcome outcome) {
    switch (outcome) {
        case AttemptOutcome::Success:
            return "success";
        case AttemptOutcome::ProdnameNotFound:
            return "prodname_not_found";
        case AttemptOutcome::TimeoutOrConnectionFailed:
            break;
    }
    return "timeout_or_connection_failed";
}

AttemptResult DescriptionEnrichmentQueue::attempt(const tdl::Context& ctx, const DescriptionQueueState& state) const {
    AttemptResult r;
    r.ip = state.target.ip;
    const auto paths = descriptionIdentityPaths(session_.rules());
    const std::string& path = paths[static_cast<size_t>(state.attempts) % paths.size()];
    const int timeout = std::max(settings_.timeoutMs, kMinIdentityTimeoutMS);
    bool answered = false;
    for (const auto& e : state.target.endpoints) {
        auto text = fetchHTTPIdentityText(session_, ctx, e.protocol, state.target.ip, e.port, timeout, path);
        if (!text) {
            if (tdl::isCancelled(text.error()) || ctx.cancelled()) {
                r.error = text.error();
                return r;
            }
            continue;
        }
        answered = answered || !tdl::trim(*text).empty();
        auto identity = parseHTTPIdentityText(*text, session_.rules());
        if (identity && !tdl::trim(identity->productDescription).empty()) {
            r.identity = std::move(identity);
            r.outcome = AttemptOutcome::Success;
            return r;
        }
    }
    r.outcome = answered ? AttemptOutcome::ProdnameNotFound : AttemptOutcome::TimeoutOrConnectionFailed;
    return r;
}

tdl::Status DescriptionEnrichmentQueue::applyResults(const std::vector<AttemptResult>& results) {
    if (!results.empty()) lastSync_.reset();  // states changed: the next sync runs in full
    for (const auto& r : results) {
        if (r.error) return tdl::fail(*r.error);
        auto it = states_.find(r.ip);
        if (it == states_.end()) continue;
        DescriptionQueueState& s = it->second;
        s.attempts += 1;
        s.nextAttemptAt = now_() + descriptionRetryDelay(s.attempts);
        emitDiagnostic(s, r.outcome);
        if (!r.identity || tdl::trim(r.identity->productDescription).empty()) continue;
        s.resolved = true;
        std::vector<int> ports;
        for (const auto& ep : s.target.endpoints) ports.push_back(ep.port);
        EvidenceRecord found =
            httpIdentityEvidence(s.target.ip, uniqueNumbers(ports), *r.identity, neighbourMAC(s.target.ip));
        if (store_->add({std::move(found)})) emitter_->schedule();
    }
    return {};
}

void DescriptionEnrichmentQueue::emitInitialProgress() {
    if (!initialMarked_) return;
    int total = 0, completed = 0;
    for (const auto& [ip, s] : states_) {
        if (!s.initial) continue;
        ++total;
        if (s.attempts > 0 || s.resolved) ++completed;
    }
    if (progressSent_ && completed == lastCompleted_ && total == lastTotal_) return;
    progressSent_ = true;
    lastCompleted_ = completed;
    lastTotal_ = total;
    ScanEvent event;
    event.scanId = scanID_;
    event.type = "progress";
    ScanProgress p;
    p.descriptionCompleted = completed;
    p.descriptionTotal = total;
    p.descriptionEnrichmentComplete = completed >= total;
    event.progress = p;
    session_.emitScanEvent(std::move(event));
}

void DescriptionEnrichmentQueue::emitDiagnostic(const DescriptionQueueState& state, AttemptOutcome outcome) {
    tdl::Json d = diagnosticRecord(kSourceHttpIdentity, kDescriptionBackend, "description_enrichment");
    d["ip"] = state.target.ip;
    if (!state.target.endpoints.empty()) d["port"] = state.target.endpoints.front().port;
    d["outcome"] = attemptOutcomeName(outcome);
    d["detail"] = "attempt=" + std::to_string(state.attempts);
    emitServiceDiagnostic(session_, scanID_, d);
}

void DescriptionEnrichmentQueue::run(const tdl::Context& ctx) {
    while (session_.isActiveScan(scanID_) && !ctx.cancelled()) {
        syncTargets();
        auto due = dueStates(now_());
        if (due.empty()) {
            emitInitialProgress();
            if (!tdl::sleepFor(ctx, std::chrono::seconds(1))) break;
            continue;
        }
        const auto start = Clock::now();
        std::mutex resultsMu;
        std::vector<AttemptResult> results;  // in completion order
        {
            std::vector<std::jthread> attempts;
            for (const auto& ip : due) {
                attempts.emplace_back([&, state = &states_.at(ip)] {
                    auto r = attempt(ctx, *state);
                    std::lock_guard lock(resultsMu);
                    results.push_back(std::move(r));
                });
            }
        }
        if (!applyResults(results)) break;
        syncTargets();
        emitInitialProgress();
        // Batches keep to the scan's request rate.
        auto minimum = std::chrono::milliseconds(static_cast<long long>(due.size()) * 1000 /
                                                 std::max(settings_.requestsPerSecond, 1));
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (spent < minimum && !tdl::sleepFor(ctx, minimum - spent)) break;
    }
    emitter_->flush();
}

}  // namespace locator
