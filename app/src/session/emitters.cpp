#include "session/emitters.hpp"

#include "session/scan_session.hpp"
#include "tdl/time.hpp"

namespace locator {

BufferedEmitter::BufferedEmitter(std::chrono::milliseconds delay, std::function<void()> flushFn,
                                 tdl::TimerService& timers, std::function<bool()> leading)
    : delay_(delay),
      leading_(std::move(leading)),
      flushFn_(std::make_shared<std::function<void()>>(std::move(flushFn))),
      timers_(timers),
      state_(std::make_shared<State>()) {}

BufferedEmitter::~BufferedEmitter() {
    std::unique_lock lock(state_->mu);
    state_->closed = true;
    if (state_->timer) timers_.cancel(*state_->timer);
    state_->timer.reset();
    state_->pending = false;
    state_->idle.wait(lock, [&] { return state_->timerFlushes == 0; });
}

void BufferedEmitter::schedule() {
    std::unique_lock lock(state_->mu);
    state_->pending = true;
    if (state_->timer) return;
    if (leading_ && leading_()) {
        lock.unlock();
        flush();
        return;
    }
    std::weak_ptr<State> weak = state_;
    auto fn = flushFn_;
    auto& timers = timers_;
    state_->timer = timers_.schedule(delay_, [weak, fn, &timers] {
        auto s = weak.lock();
        if (!s) return;
        {
            std::lock_guard l(s->mu);
            if (s->closed) return;
            ++s->timerFlushes;
        }
        flushState(s, timers, *fn);
        std::lock_guard l(s->mu);
        --s->timerFlushes;
        s->idle.notify_all();
    });
}

void BufferedEmitter::flush() { flushState(state_, timers_, *flushFn_); }

void BufferedEmitter::flushState(const std::shared_ptr<State>& s, tdl::TimerService& timers,
                                 const std::function<void()>& fn) {
    bool pending;
    std::optional<tdl::TimerService::TimerId> timer;
    {
        std::lock_guard lock(s->mu);
        pending = std::exchange(s->pending, false);
        timer = std::exchange(s->timer, std::nullopt);
    }
    if (timer) timers.cancel(*timer);  // harmless when it is the timer now running
    if (pending && fn) fn();
}

RangeProgressReporter::RangeProgressReporter(ScanSession& session, std::int64_t scanID, int targets, int passes,
                                             long long plannedDurationMS)
    : session_(session),
      scanID_(scanID),
      total_(passes * targets),
      passes_(passes),
      plannedDurationMS_(plannedDurationMS) {
    emit(true);
}

void RangeProgressReporter::setPass(int n) {
    {
        std::lock_guard lock(mu_);
        pass_ = n;
    }
    emit(true);
}

void RangeProgressReporter::targetComplete() {
    bool reachedTotal = false;
    {
        std::lock_guard lock(mu_);
        if (completed_ < total_) {
            ++completed_;
            reachedTotal = completed_ == total_;
        }
    }
    emit(reachedTotal);
}

void RangeProgressReporter::markComplete() {
    {
        std::lock_guard lock(mu_);
        tcpProbeComplete_ = true;
    }
    emit(true);
}

void RangeProgressReporter::emit(bool force) {
    ScanProgress p;
    {
        std::lock_guard lock(mu_);
        auto now = std::chrono::steady_clock::now();
        if (!force && lastEmitted_ != std::chrono::steady_clock::time_point{} &&
            now - lastEmitted_ < std::chrono::milliseconds(100)) {
            return;
        }
        lastEmitted_ = now;
        p.completed = completed_;
        p.total = total_;
        p.pass = pass_;
        p.passes = passes_;
        p.plannedDurationMS = plannedDurationMS_;
        p.tcpProbeComplete = tcpProbeComplete_;
    }
    p.rangeProbe = true;
    ScanEvent e;
    e.scanId = scanID_;
    e.type = "progress";
    e.progress = p;
    session_.emitScanEvent(std::move(e));
}

void emitPhaseProgress(ScanSession& session, std::int64_t scanID, const char* phase, long long completed,
                       long long total, bool tcpProbeComplete) {
    ScanProgress p;
    p.phase = phase;
    p.completed = static_cast<int>(completed);
    p.total = static_cast<int>(total);
    p.tcpProbeComplete = tcpProbeComplete;
    ScanEvent e;
    e.scanId = scanID;
    e.type = "progress";
    e.progress = p;
    session.emitScanEvent(std::move(e));
}

void emitUnavailableInterfaces(ScanSession& session, std::int64_t scanID, std::vector<std::string> names) {
    ScanProgress p;
    p.unavailableInterfaces = std::move(names);
    ScanEvent e;
    e.scanId = scanID;
    e.type = "progress";
    e.progress = std::move(p);
    session.emitScanEvent(std::move(e));
}

tdl::Json diagnosticRecord(std::string_view source, std::string_view backend, std::string_view stage) {
    tdl::Json d = tdl::Json::object();
    d["timestamp"] = tdl::nowRFC3339();
    d["source"] = source;
    d["backend"] = backend;
    d["stage"] = stage;
    return d;
}

void emitServiceDiagnostic(ScanSession& session, std::int64_t scanID, const tdl::Json& diagnostic) {
    ScanEvent event;
    event.scanId = scanID;
    event.type = "serviceDiscoveryDiagnostic";
    event.diagnostic = tdl::dumpCompact(diagnostic);
    session.emitScanEvent(std::move(event));
}

std::unique_ptr<BufferedEmitter> newDeviceListEmitter(ScanSession& session, std::int64_t scanID,
                                                      std::shared_ptr<EvidenceStore> store, ScanSettings settings) {
    auto leading = [store] { return store->claimFirstList(); };
    return std::make_unique<BufferedEmitter>(
        kEmitDelay,
        [&session, scanID, store = std::move(store), settings = std::move(settings)] {
            session.emitUnifiedDevices(scanID, *store, settings);
        },
        tdl::TimerService::shared(), std::move(leading));
}

}  // namespace locator
