/*
 * Turns browsed services into devices and keeps a flood of diagnostics down to a readable rate.
 * Discover puts a limiter in front of the caller's diagnostic function, then runs the browse with
 * a callback that builds a device from a service, merges it into the shared device set and emits
 * the merged result. The limiter counts events by kind within an interval; what it holds back
 * becomes summaries, sent by the next event after the interval or by a flush. No timer runs, so
 * the flush after the browse is what delivers the last interval's summaries.
 */
#include "mdns/discover.hpp"

#include <algorithm>
#include <mutex>

#include "mdns/browse.hpp"
#include "mdns/service_device.hpp"
#include "tdl/strings.hpp"

namespace scanner::mdns {

namespace {
// Leaves timestamp, source and backend blank; emitDiscoveryDiagnostic fills them before the event
// goes out.
ServiceDiscoveryDiagnosticEvent serviceEvent(const char* stage, const Service& service) {
    ServiceDiscoveryDiagnosticEvent e;
    e.stage = stage;
    e.interfaceName = service.InterfaceName;
    e.interfaceIndex = service.InterfaceIndex;
    e.serviceType = service.Type;
    e.domain = service.Domain;
    e.serviceName = service.Name;
    e.hostname = tdl::trim(service.Host);
    e.ip = service.IP;
    e.port = service.Port;
    return e;
}

// One kind of diagnostic in the current interval.
struct Held {
    int passed = 0;
    long long suppressed = 0;
    ServiceDiscoveryDiagnosticEvent sample;  // the last one held back
};

bool anonymous(const ServiceDiscoveryDiagnosticEvent& e) {
    return e.ip.empty() && e.serviceName.empty() && e.hostname.empty();
}

// The separator keeps neighbouring parts apart, so "ab" + "c" and "a" + "bc" give different keys.
// It also means a key made here is never empty, which leaves the empty key free for the shared
// summary.
std::string kindKey(const ServiceDiscoveryDiagnosticEvent& e) {
    std::string key = e.stage;
    auto add = [&key](const std::string& part) {
        key += '\x1f';
        key += part;
    };
    add(e.reason);
    add(e.interfaceName);
    add(e.ip);
    // With an address present the names stay out of the key, so one address announcing many names
    // remains one kind.
    if (e.ip.empty()) {
        add(e.serviceName);
        add(e.hostname);
    }
    return key;
}

ServiceDiscoveryDiagnosticEvent summaryOf(const std::string& key, const Held& held) {
    const ServiceDiscoveryDiagnosticEvent& s = held.sample;
    ServiceDiscoveryDiagnosticEvent e;
    // Summaries go straight to downstream without passing emitDiscoveryDiagnostic, so these three
    // fields have to come from the sample.
    e.timestamp = s.timestamp;
    e.source = s.source;
    e.backend = s.backend;
    e.stage = "backend_note";
    e.reason = "repeated_diagnostics";
    // The shared summary: kinds past kDiagnosticKinds, diagnostics past the interval's total.
    const bool mixed = key.empty();
    if (!mixed) {
        e.interfaceName = s.interfaceName;
        e.interfaceIP = s.interfaceIP;
        e.interfaceIndex = s.interfaceIndex;
        e.serviceType = s.serviceType;
        e.domain = s.domain;
        e.ip = s.ip;
        // The stage field is taken by "backend_note", so the stage of the held events travels as
        // the outcome.
        e.outcome = s.stage;
    }
    std::string kind = mixed ? std::string("diagnostics of other kinds")
                             : s.stage + (s.reason.empty() ? std::string() : "/" + s.reason);
    std::string about;
    if (!mixed) {
        if (!s.ip.empty()) {
            about = " from " + s.ip;
        } else if (!s.serviceName.empty() || !s.hostname.empty()) {
            about = " for " + (s.serviceName.empty() ? s.hostname : s.serviceName);
            e.serviceName = s.serviceName;
            e.hostname = s.hostname;
        }
    }
    // If 50 events of one kind with a burst of 32 arrive in an interval, 32 pass and this reads
    // "18 more like this".
    e.detail = std::to_string(held.suppressed) + " more like this (" + kind + ")" + about + " within " +
               std::to_string(kDiagnosticInterval.count()) + " ms";
    return e;
}
}  // namespace

// The constructor sets downstream and now, which stay unchanged afterwards; the interval and its
// counters change only with mu held.
struct DiagnosticLimiter::State {
    DiagnosticFn downstream;
    std::function<Clock::time_point()> now;
    std::mutex mu;
    Clock::time_point intervalStart{};
    bool started = false;
    std::unordered_map<std::string, Held> kinds;
    int passed = 0;  // in this interval, of all kinds

    // The summaries of the interval, which then starts afresh. Called with mu held.
    std::vector<ServiceDiscoveryDiagnosticEvent> takeSummaries() {
        std::vector<ServiceDiscoveryDiagnosticEvent> out;
        for (const auto& [key, held] : kinds) {
            if (held.suppressed > 0) out.push_back(summaryOf(key, held));
        }
        kinds.clear();
        passed = 0;
        return out;
    }

    // Call without mu held, since downstream is the caller's code and may take long. Its status is
    // dropped: a summary belongs to no single event whose sender could receive it.
    void send(const std::vector<ServiceDiscoveryDiagnosticEvent>& events) {
        for (const auto& e : events) (void)downstream(e);
    }
};

DiagnosticLimiter::DiagnosticLimiter(DiagnosticFn downstream, std::function<Clock::time_point()> now)
    : state_(std::make_unique<State>()) {
    state_->downstream = std::move(downstream);
    state_->now = std::move(now);
}

// Defined here because unique_ptr needs the complete State to delete it. Destruction does not
// flush, so summaries still held are lost unless flush() ran before.
DiagnosticLimiter::~DiagnosticLimiter() = default;

tdl::Status DiagnosticLimiter::operator()(const ServiceDiscoveryDiagnosticEvent& event) {
    State& s = *state_;
    if (!s.downstream) return {};
    std::vector<ServiceDiscoveryDiagnosticEvent> summaries;
    bool pass = false;
    {
        std::lock_guard lock(s.mu);
        auto now = s.now();
        // An interval starts with the event that finds the previous one over, not on a fixed grid.
        // On the very first event there are no kinds yet, so no summaries result.
        if (!s.started || now - s.intervalStart >= kDiagnosticInterval) {
            summaries = s.takeSummaries();
            s.intervalStart = now;
            s.started = true;
        }
        std::string key = kindKey(event);
        auto it = s.kinds.find(key);
        if (it == s.kinds.end()) {
            // Once a limit is reached an unknown kind gets no entry of its own. The cleared key
            // leads to the shared entry, so the map grows by at most that one.
            if (s.kinds.size() >= kDiagnosticKinds || s.passed >= kDiagnosticsPerInterval) key.clear();
            it = s.kinds.try_emplace(std::move(key)).first;
        }
        Held* held = &it->second;
        const int burst = anonymous(event) ? kAnonymousDiagnosticBurst : kDiagnosticBurst;
        // Both limits must have room. The 33rd event of a kind with burst 32 is counted in its own
        // entry; the 6th event of a kind arriving after 1024 have passed in all goes to the shared
        // one.
        if (held->passed < burst && s.passed < kDiagnosticsPerInterval) {
            ++held->passed;
            ++s.passed;
            pass = true;
        } else {
            // Past the interval's total a kind gets no summary of its own: the summaries
            // stay as few as the kinds that passed.
            if (held->passed < burst) held = &s.kinds[std::string()];
            ++held->suppressed;
            held->sample = event;
        }
    }
    // The lock is released by now, and the old interval's summaries go out ahead of the event that
    // ended it.
    s.send(summaries);
    if (pass) return s.downstream(event);
    return {};
}

// Clears the counts but leaves intervalStart alone, so a kind may pass a full burst again within
// the same interval.
void DiagnosticLimiter::flush() {
    std::vector<ServiceDiscoveryDiagnosticEvent> summaries;
    {
        std::lock_guard lock(state_->mu);
        summaries = state_->takeSummaries();
    }
    if (state_->downstream) state_->send(summaries);
}

DiscoverOutcome Discover(const tdl::Context& ctx, const std::vector<InterfaceInfo>& interfaces,
                         const BrowseOptions& given, const EmitFn& emit) {
    BrowseOptions options = withBrowseDefaults(given);
    // Every diagnostic of the browse, its sessions' included, goes through the limiter.
    std::optional<DiagnosticLimiter> limiter;
    if (options.Diagnostic) {
        // The limiter must copy the caller's function before the next line replaces it, or it
        // would end up calling itself. The replacement refers to the local limiter, so it must not
        // be used once Discover has returned.
        limiter.emplace(options.Diagnostic);
        options.Diagnostic = [&limiter](const ServiceDiscoveryDiagnosticEvent& e) { return (*limiter)(e); };
    }
    DeviceSet devices;
    std::mutex emitMu;

    // Only the status of emit is handed back to the browse; a dropped service is reported as a
    // diagnostic and counts as success.
    ServiceFn onService = [&](const Service& service) -> tdl::Status {
        auto built = deviceFromServiceDetailed(interfaces, service, options.AllowRemote);
        if (!built.device) {
            auto e = serviceEvent("record_dropped", service);
            e.reason = built.reason;
            emitDiscoveryDiagnostic(options, std::move(e));
            return {};
        }
        const Device& device = *built.device;
        auto [merged, created] = devices.add(device);
        const ServiceRecord& record = device.services.front();
        auto same = [&](const ServiceRecord& s) { return scanner::devices::sameService(s, record); };
        // Whether the record was taken in shows only in the merged device, so it is looked up
        // there. When it is missing, the device is not emitted again, as this service added
        // nothing to it.
        if (std::none_of(merged.services.begin(), merged.services.end(), same)) {
            // The device already holds as many services as a device may carry.
            auto e = serviceEvent("record_dropped", service);
            e.reason = "device_service_limit";
            emitDiscoveryDiagnostic(options, std::move(e));
            return {};
        }
        if (built.txtAttributesDropped > 0) {
            auto e = serviceEvent("backend_note", service);
            e.reason = "txt_attributes_dropped";
            e.detail = service.Name + ": " + std::to_string(built.txtAttributesDropped) + " TXT attributes beyond " +
                       std::to_string(kMaxServiceTXTBytes) + " bytes dropped";
            emitDiscoveryDiagnostic(options, std::move(e));
        }
        if (created) {
            ServiceDiscoveryDiagnosticEvent e;
            e.stage = "device_record_created";
            e.interfaceName = device.interfaceName;
            e.serviceType = service.Type;
            e.domain = service.Domain;
            e.serviceName = service.Name;
            e.hostname = device.primaryHostname;
            e.ip = device.ip;
            e.product = device.product;
            e.mac = device.mac;
            e.status = device.status;
            emitDiscoveryDiagnostic(options, std::move(e));
        }
        if (!emit) return {};
        std::lock_guard lock(emitMu);
        return emit(merged);
    };

    auto out = browse(ctx, interfaces, options, onService);
    if (limiter) limiter->flush();
    // After an error the devices merged through the callback are kept, while the browse's final
    // list is not read.
    if (out.error) return {devices.values(), out.error};
    // Services that only arrived with the browse's final list still become devices.
    for (const auto& s : out.services) {
        // Services already handled by the callback may pass through here again. Neither emit nor
        // diagnostics are called, so a device that first appears here is seen only in the returned
        // list.
        auto built = deviceFromServiceDetailed(interfaces, s, options.AllowRemote);
        if (built.device) devices.add(*built.device);
    }
    return {devices.values(), std::nullopt};
}

}  // namespace scanner::mdns
