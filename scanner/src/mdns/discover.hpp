#pragma once
// Service discovery (multicast DNS / DNS-SD browsing) as the scan engine sees it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/options.hpp"
#include "models/models.hpp"
#include "tdl/context.hpp"
#include "tdl/error.hpp"

namespace scanner::mdns {

using EmitFn = std::function<tdl::Status(const Device&)>;
using DiagnosticFn = std::function<tdl::Status(const ServiceDiscoveryDiagnosticEvent&)>;

struct BrowseOptions {
    std::string ServiceType;
    std::string Domain;
    Millis Timeout{0};
    bool AllowRemote = false;
    DiagnosticFn Diagnostic;
    std::string ListenerMode;
    // When set, no resolver question is asked after it and one still unanswered is left
    // behind at it: the wide-area browse's budget.
    std::optional<std::chrono::steady_clock::time_point> Deadline;
};

// The devices found so far travel with the error: a failed browse still keeps them.
struct DiscoverOutcome {
    std::vector<Device> devices;
    std::optional<tdl::Error> error;
};

// How many diagnostics of one kind pass per interval; the rest of that interval become
// one summary ("N more like this"), so a flooding peer costs the reader a few lines a
// second instead of one per datagram. A kind is the stage and reason, the interface and
// the address the diagnostic concerns or, without one, the instance and host it names: a
// device may carry 16 services, each seen on two sockets, and all its diagnostics pass.
inline constexpr int kDiagnosticBurst = 32;
// A kind naming no address, instance or host (packet_received: one per datagram) stands
// for every peer on the interface.
inline constexpr int kAnonymousDiagnosticBurst = 256;
inline constexpr std::chrono::milliseconds kDiagnosticInterval{1000};
// Diagnostics passed per interval in all: past this, whatever their kind, they are
// counted in one shared summary, so a peer varying its names or addresses gains nothing.
inline constexpr int kDiagnosticsPerInterval = 1024;
// Kinds told apart per interval (their memory); past this, new kinds share that summary.
inline constexpr size_t kDiagnosticKinds = 4096;

// Passes diagnostics on to downstream, kDiagnosticBurst of a kind per interval; the
// summaries of an interval go out with the first diagnostic after it, or at flush().
// Safe from any thread.
class DiagnosticLimiter {
public:
    using Clock = std::chrono::steady_clock;
    explicit DiagnosticLimiter(DiagnosticFn downstream, std::function<Clock::time_point()> now = Clock::now);
    ~DiagnosticLimiter();
    DiagnosticLimiter(const DiagnosticLimiter&) = delete;
    DiagnosticLimiter& operator=(const DiagnosticLimiter&) = delete;

    tdl::Status operator()(const ServiceDiscoveryDiagnosticEvent& event);
    // Sends the summaries still held.
    void flush();

private:
    struct State;
    std::unique_ptr<State> state_;
};

DiscoverOutcome Discover(const tdl::Context& ctx, const std::vector<InterfaceInfo>& selected,
                         const BrowseOptions& options, const EmitFn& emit);

}  // namespace scanner::mdns
