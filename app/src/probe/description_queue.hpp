#pragma once
// The description enrichment queue: beside the whole unified scan, keeps asking the
// maker's devices that lack a product description for one, one page path per attempt,
// with back-off (2 s doubling to 64 s), in paced batches of at most 16; reports how many
// of the initially found devices it has examined, and one diagnostic per attempt.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/scan_settings.hpp"
#include "evidence/evidence_store.hpp"
#include "evidence/identity_rules.hpp"
#include "evidence/records.hpp"
#include "probe/http_identity.hpp"
#include "tdl/context.hpp"
#include "tdl/error.hpp"

namespace locator {

class ScanSession;
class BufferedEmitter;

inline constexpr size_t kMaxDescriptionEndpoints = 8;
inline constexpr size_t kMaxDescriptionBatch = 16;
inline constexpr const char* kDescriptionBackend = "app_description_queue";

struct DescriptionEndpoint {
    int port = 0;
    std::string protocol;  // "http" or "https"
    bool operator==(const DescriptionEndpoint&) const = default;
};

struct DescriptionEnrichmentTarget {
    std::string ip;
    std::vector<DescriptionEndpoint> endpoints;
    bool operator==(const DescriptionEnrichmentTarget&) const = default;
};

struct DescriptionQueueState {
    DescriptionEnrichmentTarget target;
    int attempts = 0;
    std::chrono::steady_clock::time_point nextAttemptAt{};  // the zero time: due at once
    bool initial = false;
    bool resolved = false;
};

// How one attempt at a device's pages ended: a description, pages without one, or no
// page at all (every endpoint timed out, refused or failed).
enum class AttemptOutcome { Success, ProdnameNotFound, TimeoutOrConnectionFailed };
// The outcome's name in the diagnostic: "success", "prodname_not_found",
// "timeout_or_connection_failed".
[[nodiscard]] const char* attemptOutcomeName(AttemptOutcome outcome);

struct AttemptResult {
    std::string ip;
    std::optional<HTTPIdentity> identity;
    AttemptOutcome outcome = AttemptOutcome::TimeoutOrConnectionFailed;
    std::optional<tdl::Error> error;
};

[[nodiscard]] std::vector<DescriptionEndpoint> descriptionEndpoints(const std::vector<int>& ports,
                                                                    const Device& device);
[[nodiscard]] std::vector<DescriptionEnrichmentTarget> descriptionEnrichmentTargets(
    const std::vector<Device>& devices, const std::vector<InterfaceInfo>& interfaces, const std::vector<int>& ports,
    const TeskIdentityRules& rules);
// "/" first, then the rule paths without "/".
[[nodiscard]] std::vector<std::string> descriptionIdentityPaths(const TeskIdentityRules& rules);
// 2 s x 2^min(max(attempts - 1, 0), 5).
[[nodiscard]] std::chrono::seconds descriptionRetryDelay(int attempts);

class DescriptionEnrichmentQueue {
public:
    using Clock = std::chrono::steady_clock;

    DescriptionEnrichmentQueue(ScanSession& session, std::int64_t scanID, ScanSettings settings,
                               std::shared_ptr<EvidenceStore> store,
                               std::function<Clock::time_point()> now = Clock::now);
    ~DescriptionEnrichmentQueue();

    // The queue's own task; returns when the scan ends or ctx is cancelled.
    void run(const tdl::Context& ctx);
    void setInterfaces(const std::vector<InterfaceInfo>& interfaces);
    void markInitialDiscoveryComplete();

    // The steps of run, for tests.
    void syncTargets();
    [[nodiscard]] std::vector<std::string> dueStates(Clock::time_point now) const;
    [[nodiscard]] AttemptResult attempt(const tdl::Context& ctx, const DescriptionQueueState& state) const;
    // Applies finished attempts; the first error (a cancellation) ends the queue.
    tdl::Status applyResults(const std::vector<AttemptResult>& results);
    void emitInitialProgress();
    [[nodiscard]] const std::map<std::string, DescriptionQueueState>& states() const { return states_; }

private:
    void emitDiagnostic(const DescriptionQueueState& state, AttemptOutcome outcome);

    ScanSession& session_;
    std::int64_t scanID_;
    ScanSettings settings_;
    std::shared_ptr<EvidenceStore> store_;
    std::function<Clock::time_point()> now_;
    std::unique_ptr<BufferedEmitter> emitter_;

    std::mutex mu_;  // interfaces_ and initialFrozen_
    std::vector<InterfaceInfo> interfaces_;
    bool initialFrozen_ = false;

    // What the last sync read: while the store, the interfaces and the freeze stay as they
    // were and no attempt has been applied since, a sync would change nothing.
    struct SyncInputs {
        std::uint64_t storeRevision = 0;
        std::vector<InterfaceInfo> interfaces;
        bool frozen = false;
        bool operator==(const SyncInputs&) const = default;
    };
    std::optional<SyncInputs> lastSync_;

    bool initialMarked_ = false;
    std::map<std::string, DescriptionQueueState> states_;
    bool progressSent_ = false;
    int lastCompleted_ = 0;
    int lastTotal_ = 0;
};

}  // namespace locator
