#pragma once
// What a running scan needs of the application, and no more: the providers, probes and
// emitters see this instead of the whole application (which implements it), and tests
// put a recording stand-in here.
#include <cstdint>
#include <string>

#include "config/scan_settings.hpp"
#include "evidence/evidence_store.hpp"
#include "evidence/identity_rules.hpp"
#include "session/scan_event.hpp"
#include "tdl/error.hpp"

namespace locator {

class ScanSession {
public:
    virtual ~ScanSession() = default;

    // Sends the event to the page; dropped before start-up, never blocks on the page.
    virtual void emitScanEvent(ScanEvent event) = 0;
    // Rebuilds the scan's device list from its evidence and sends the "diagnostic" and
    // "devices" pair; nothing once the scan is no longer active.
    virtual void emitUnifiedDevices(std::int64_t scanID, const EvidenceStore& store, const ScanSettings& settings) = 0;
    [[nodiscard]] virtual bool isActiveScan(std::int64_t id) const = 0;
    // Success while the scan is active, the cancellation error once it is not.
    [[nodiscard]] virtual tdl::Status ensureActiveScan(std::int64_t id) const = 0;
    [[nodiscard]] virtual const TeskIdentityRules& rules() const = 0;
    // "name/version" of the application, sent as the User-Agent of identity requests.
    [[nodiscard]] virtual std::string userAgent() const = 0;
};

}  // namespace locator
