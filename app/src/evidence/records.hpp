#pragma once
// The records every discovery path, the device model and the page share, their JSON
// forms, the source/confidence/status vocabularies and the small normalising helpers
// the whole evidence and device model uses.
//
// JSON: tdl::Json j = device;  device = j.get<Device>();
// Writing keeps the fixed key order and leaves out the keys marked "omitted when empty".
// Reading never throws: a record that is not an object, a missing member or a member of
// the wrong type reads as the zero value; unknown keys are ignored. The helper's device
// lines decode with the same readers.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/interface_info.hpp"
#include "config/lists.hpp"
#include "tdl/json.hpp"

namespace locator {

// One DNS-SD service instance.
struct ServiceRecord {
    std::string name;
    std::string type;
    std::string domain;
    std::string hostname;
    std::string ip;
    int port = 0;
    std::map<std::string, std::string> txt;  // omitted when empty
    std::string source;
    std::string timestamp;
    bool operator==(const ServiceRecord&) const = default;
};

// One observation of one device by one source.
struct EvidenceRecord {
    std::string source;
    std::string ip;
    std::string mac;  // as reported, any separator form
    std::string hostname;
    std::vector<std::string> hostnames;         // omitted when empty
    std::vector<std::string> services;          // service type labels; omitted when empty
    std::vector<ServiceRecord> serviceRecords;  // omitted when empty
    std::vector<int> openPorts;                 // omitted when empty
    std::string confidence;
    std::string timestamp;
    std::string interfaceName;       // omitted when empty
    std::string subnet;              // omitted when empty
    std::string vendor;              // omitted when empty
    std::string product;             // omitted when empty
    std::string productDescription;  // omitted when empty
    std::string status;              // omitted when empty
    // The MAC a device's own page printed where it differs from the wire MAC in mac
    // (many devices print their base MAC); written after mac, omitted when empty.
    std::string reportedMac;
    bool operator==(const EvidenceRecord&) const = default;
};

// An evidence record as the store keeps it: immutable, shared by every device list
// built from it, and written as JSON once. A device list copies a handle per record
// instead of the record, and writes the stored text instead of the fields.
class SharedEvidence {
public:
    SharedEvidence() = default;  // holds nothing: only a place to assign to
    explicit SharedEvidence(EvidenceRecord record);
    // The same record, kept alive by owner (which must keep other alive) instead of by
    // its own count: the handles of one device list all count on one owner rather than
    // on thousands of records scattered over memory.
    SharedEvidence(const SharedEvidence& other, std::shared_ptr<const void> owner)
        : held_(other.held_), owner_(std::move(owner)) {}
    [[nodiscard]] const EvidenceRecord& operator*() const { return held_->record; }
    [[nodiscard]] const EvidenceRecord* operator->() const { return &held_->record; }
    // The record's compact JSON text.
    [[nodiscard]] const std::string& json() const { return held_->json; }
    // timestampValue of the record's timestamp.
    [[nodiscard]] std::int64_t time() const { return held_->time; }
    // Equal records; two empty handles are equal too.
    [[nodiscard]] bool operator==(const SharedEvidence& other) const;

private:
    struct Held {
        EvidenceRecord record;
        std::string json;
        std::int64_t time = 0;
    };
    const Held* held_ = nullptr;
    std::shared_ptr<const void> owner_;
};

// The store's records at one moment, in order of first insertion.
using EvidenceSnapshot = std::shared_ptr<const std::vector<SharedEvidence>>;

// A merged device as the page shows it (the helper writes the same keys, fewer of them).
struct Device {
    std::string name;
    std::string product;
    std::string productDescription;  // omitted when empty
    std::string vendor;
    std::string interfaceName;  // several joined with " & "
    std::string subnet;         // several joined with " & "
    std::string ip;
    std::string mac;
    std::string oui;
    std::vector<std::string> hostnames;  // omitted when empty
    std::string primaryHostname;
    std::vector<ServiceRecord> services;  // omitted when empty
    std::vector<int> openPorts;           // omitted when empty
    std::string source;                   // joined with " + "
    std::vector<std::string> sources;     // omitted when empty
    std::string confidence;
    std::string status;
    std::string lastSeen;                  // omitted when empty
    std::vector<SharedEvidence> evidence;  // newest first, at most 10; omitted when empty
    std::string reportedMac;  // a MAC its page printed that differs from mac; written after mac, omitted when empty
    std::string macVendor;    // macVendor(mac) (evidence/mac_vendor.hpp); written after oui, omitted when empty
    // What boundDeviceRecord (device_builder.hpp) left out of the device, one line per
    // kind with its count; written last, omitted when empty.
    std::vector<std::string> diagnostics;
    bool operator==(const Device&) const = default;
};

struct ScanResult {
    std::vector<InterfaceInfo> interfaces;
    std::vector<Device> devices;
    bool operator==(const ScanResult&) const = default;
};

void to_json(tdl::Json& j, const ServiceRecord& v);
void to_json(tdl::Json& j, const EvidenceRecord& v);
void to_json(tdl::Json& j, const SharedEvidence& v);
void to_json(tdl::Json& j, const Device& v);
void to_json(tdl::Json& j, const ScanResult& v);
// The same text as tdl::dumpCompact(tdl::Json(v)), written without the tree.
void writeJson(tdl::JsonWriter& w, const Device& v);
void from_json(const tdl::Json& j, ServiceRecord& v);
void from_json(const tdl::Json& j, EvidenceRecord& v);
void from_json(const tdl::Json& j, SharedEvidence& v);
void from_json(const tdl::Json& j, Device& v);
void from_json(const tdl::Json& j, ScanResult& v);

// ---- Vocabularies ----------------------------------------------------------------

inline constexpr char kSourcePassiveService[] = "passive_service";
inline constexpr char kSourceDnsSd[] = "dns_sd";
inline constexpr char kSourceArpCache[] = "arp_cache";
inline constexpr char kSourceTcpProbe[] = "tcp_probe";
inline constexpr char kSourceHttpIdentity[] = "http_identity";
inline constexpr char kSourceTargetIP[] = "target_ip";
// Names asked for devices found without one; they weigh nothing in the source ranking.
inline constexpr char kSourceReverseDns[] = "reverse_dns";
inline constexpr char kSourceNetbios[] = "netbios";
inline constexpr char kSourceLlmnr[] = "llmnr";
inline constexpr char kSourceUnknown[] = "unknown";

inline constexpr char kConfidenceHigh[] = "high";
inline constexpr char kConfidenceMedium[] = "medium";
inline constexpr char kConfidenceLow[] = "low";

inline constexpr char kStatusComplete[] = "complete";
inline constexpr char kStatusPartial[] = "partial";

// Folds the helper's raw names ("arp", "local_arp", "mdns", "") into canonical ones;
// exact comparison, anything else unchanged.
[[nodiscard]] std::string sourceMap(std::string_view source);
// The same as a view: of a static name, or of source itself.
[[nodiscard]] std::string_view mappedSource(std::string_view source);
// 5 http_identity, 4 ARP, 3 service discovery, 2 tcp_probe, 1 target_ip, 0 else.
[[nodiscard]] int sourceWeight(std::string_view source);
// First source of the strictly highest weight, as given; empty for an empty list.
[[nodiscard]] std::string preferredSource(const std::vector<std::string>& sources);
// The device's Sources then its joined Source text, mapped and de-duplicated.
[[nodiscard]] std::vector<std::string> sourceValues(const Device& device);
// reverse_dns, netbios or llmnr: a name and nothing else about the device.
[[nodiscard]] bool isNameSource(std::string_view source);

// "high" and "medium" stay; everything else is "low".
[[nodiscard]] std::string normalizeConfidence(std::string_view confidence);
[[nodiscard]] int confidenceValue(std::string_view confidence);
[[nodiscard]] std::string bestConfidence(std::string_view current, std::string_view candidate);

// 0 blank or "unknown", 1 the generic "TESK Device" label, 2 a specific model.
[[nodiscard]] int productQuality(std::string_view product);
[[nodiscard]] std::string bestProduct(std::string_view current, std::string_view candidate);

// ---- Text helpers ------------------------------------------------------------------

// Drops ":", "-", ".", blanks, tabs and line ends, then upper-cases; no hex check.
[[nodiscard]] std::string compactHex(std::string_view value);
// "AA:BB:CC:DD:EE:FF" or empty when the compact form is not 12 characters.
[[nodiscard]] std::string normalizeMAC(std::string_view value);
// "AA:BB:CC" from the first six compact characters, or empty when there are fewer.
[[nodiscard]] std::string normalizeOUI(std::string_view value);

// Trimmed, lower-cased, one trailing "." removed.
[[nodiscard]] std::string normalizedHostname(std::string_view value);
// A host name as evidence keeps it: trimmed of white space, and empty (dropped) when it
// holds a NUL or another control character (C0, DEL or C1), which no real name has and
// which would reach the page's text.
[[nodiscard]] std::string cleanHostname(std::string_view value);
// The record without the host names (its own, and its services') that cleanHostname
// drops; the other names are left as they are.
[[nodiscard]] EvidenceRecord cleanEvidenceHostnames(EvidenceRecord record);

// Milliseconds since the epoch; 0 for empty or unparsable text.
[[nodiscard]] std::int64_t timestampValue(std::string_view value);
// The later of the two; ties and an empty candidate keep current.
[[nodiscard]] std::string laterTimestamp(std::string_view current, std::string_view candidate);

// name|type|domain|hostname|ip|port as stored: what makes two service records one.
[[nodiscard]] std::string serviceRecordKey(const ServiceRecord& record);
// First record per serviceRecordKey, order kept.
[[nodiscard]] std::vector<ServiceRecord> uniqueServiceRecords(const std::vector<ServiceRecord>& records);
// firstNonEmpty(type, name) of each record, in order.
[[nodiscard]] std::vector<std::string> serviceTypes(const std::vector<ServiceRecord>& records);

}  // namespace locator
