#pragma once
// Names the network already offers, for devices found without one: after each pass of a
// find, every device with an IPv4 address and no usable host name is asked by reverse
// DNS (the system resolver), NetBIOS node status and LLMNR, each source once per address
// per find. Answers become "reverse_dns", "netbios" and "llmnr" evidence; the merge's
// host-name grading decides whether they name the device.
//
// Gentle by design: at most min(concurrency, 8) questions in flight, started at the
// scan's request rate, each waiting the scan's timeout. In office-safe mode only reverse
// DNS runs: it asks the configured DNS server, never the devices.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/scan_settings.hpp"
#include "evidence/evidence_store.hpp"
#include "evidence/records.hpp"
#include "tdl/context.hpp"
#include "tdl/error.hpp"

namespace locator {

class ScanSession;

inline constexpr int kMaxNameQuestionsInFlight = 8;
inline constexpr const char* kNameLookupBackend = "app_name_lookup";

// One source's answer for an address: a host name, or empty for none.
using NameQuery =
    std::function<tdl::Result<std::string>(const tdl::Context& ctx, const std::string& ip, int timeoutMS)>;

// The sources, in the order they are asked; tests put fakes here. An empty one is skipped.
struct NameLookupSeams {
    NameQuery reverseDns;
    NameQuery netbios;
    NameQuery llmnr;
};

[[nodiscard]] NameLookupSeams defaultNameLookupSeams();

// The real questions. Each waits at most timeoutMS in all, however many datagrams that
// are not its answer arrive meanwhile (reverse DNS: until the resolver gives up,
// abandoned at once when ctx is cancelled).
[[nodiscard]] tdl::Result<std::string> reverseDnsName(const tdl::Context& ctx, const std::string& ip, int timeoutMS);
[[nodiscard]] tdl::Result<std::string> netbiosName(const tdl::Context& ctx, const std::string& ip, int timeoutMS);
[[nodiscard]] tdl::Result<std::string> llmnrName(const tdl::Context& ctx, const std::string& ip, int timeoutMS);
// The same device questions asked at another port (a test's responder on loopback).
[[nodiscard]] tdl::Result<std::string> netbiosNameAt(const tdl::Context& ctx, const std::string& ip, std::uint16_t port,
                                                     int timeoutMS);
[[nodiscard]] tdl::Result<std::string> llmnrNameAt(const tdl::Context& ctx, const std::string& ip, std::uint16_t port,
                                                   int timeoutMS);

// The addresses of devices with an IPv4 address and no host name better than an address.
[[nodiscard]] std::vector<std::string> unnamedDeviceAddresses(const std::vector<Device>& devices);

class NameLookup {
public:
    NameLookup(ScanSession& session, std::int64_t scanID, ScanSettings settings, std::shared_ptr<EvidenceStore> store,
               NameLookupSeams seams);
    ~NameLookup();

    // The lookup's own task beside the passes: one round after each passDone(), until ctx
    // is cancelled or the scan ends.
    void run(const tdl::Context& ctx);
    void passDone();

    // One round: asks what was not asked yet of the unnamed devices in the store.
    tdl::Status lookUpOnce(const tdl::Context& ctx);

private:
    struct Question {
        const char* source;
        const NameQuery* query;
        std::string ip;
        std::string mac;
    };
    void emitDiagnostic(const char* source, int asked, int named, int failed);

    ScanSession& session_;
    std::int64_t scanID_;
    ScanSettings settings_;
    std::shared_ptr<EvidenceStore> store_;
    NameLookupSeams seams_;
    std::set<std::string> asked_;  // "source|ip"
    // The store's revision the last round read: an unchanged store has nothing new to ask,
    // so the round skips merging it again.
    std::optional<std::uint64_t> lastRevision_;

    std::mutex mu_;
    std::condition_variable_any wake_;
    bool passPending_ = false;
};

}  // namespace locator
