#pragma once
// How often scan events go out: the debounced device-list emitter and the throttled
// progress reporter of target-range probes.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/scan_settings.hpp"
#include "evidence/evidence_store.hpp"
#include "tdl/json.hpp"
#include "tdl/timer_service.hpp"

namespace locator {

class ScanSession;

inline constexpr std::chrono::milliseconds kEmitDelay{500};

// Coalesces bursts of schedule() into one flushFn call, delay after the first of them.
// When `leading` is given and answers true at a schedule() with no flush pending, that
// schedule() flushes at once instead.
class BufferedEmitter {
public:
    BufferedEmitter(std::chrono::milliseconds delay, std::function<void()> flushFn,
                    tdl::TimerService& timers = tdl::TimerService::shared(), std::function<bool()> leading = {});
    // Cancels a pending timer and waits for a flush already running on the timer thread,
    // so flushFn never outlives what it refers to. Does not flush.
    ~BufferedEmitter();
    BufferedEmitter(const BufferedEmitter&) = delete;
    BufferedEmitter& operator=(const BufferedEmitter&) = delete;

    void schedule();
    void flush();

private:
    // Timer callbacks may outlive this object: they hold only this shared state.
    struct State {
        std::mutex mu;
        std::condition_variable idle;
        std::optional<tdl::TimerService::TimerId> timer;
        bool pending = false;
        bool closed = false;
        int timerFlushes = 0;  // flushes running on the timer thread
    };
    static void flushState(const std::shared_ptr<State>& state, tdl::TimerService& timers,
                           const std::function<void()>& fn);

    std::chrono::milliseconds delay_;
    std::function<bool()> leading_;
    std::shared_ptr<std::function<void()>> flushFn_;
    tdl::TimerService& timers_;
    std::shared_ptr<State> state_;
};

// A scan's debounced device lists: each flush rebuilds and sends the list from the store;
// the scan's very first list goes out without the delay.
[[nodiscard]] std::unique_ptr<BufferedEmitter> newDeviceListEmitter(ScanSession& session, std::int64_t scanID,
                                                                    std::shared_ptr<EvidenceStore> store,
                                                                    ScanSettings settings);

// A "progress" event of a find's phase on its local subnets (kPhaseNeighbours, kPhaseIdentity).
void emitPhaseProgress(ScanSession& session, std::int64_t scanID, const char* phase, long long completed,
                       long long total, bool tcpProbeComplete = false);

// A "progress" event naming the selected interfaces the find cannot use now; an empty
// list says they are all back.
void emitUnavailableInterfaces(ScanSession& session, std::int64_t scanID, std::vector<std::string> names);

// A service discovery diagnostic of the application's own: diagnosticRecord makes its
// head (time, source, backend, stage), the caller adds what it tells, and
// emitServiceDiagnostic sends it as the scan's "serviceDiscoveryDiagnostic" event.
[[nodiscard]] tdl::Json diagnosticRecord(std::string_view source, std::string_view backend, std::string_view stage);
void emitServiceDiagnostic(ScanSession& session, std::int64_t scanID, const tdl::Json& diagnostic);

class RangeProgressReporter {
public:
    RangeProgressReporter(ScanSession& session, std::int64_t scanID, int targets, int passes,
                          long long plannedDurationMS);

    void setPass(int n);
    void targetComplete();
    void markComplete();

private:
    void emit(bool force);

    ScanSession& session_;
    std::int64_t scanID_;
    std::mutex mu_;
    int total_ = 0;
    int completed_ = 0;
    int pass_ = 1;
    int passes_ = 0;
    long long plannedDurationMS_ = 0;
    bool tcpProbeComplete_ = false;
    std::chrono::steady_clock::time_point lastEmitted_{};
};

}  // namespace locator
