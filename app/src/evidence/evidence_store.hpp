#pragma once
// The per-scan evidence store: every provider adds its observations here, from its own
// task; device lists are built from its records, shared rather than copied. Records are
// de-duplicated by their evidence key and merged field by field; nothing is ever removed.
//
//   std::shared_ptr<EvidenceStore> newEvidenceStore();
//   bool                        EvidenceStore::add(const std::vector<EvidenceRecord>& records);
//   std::vector<EvidenceRecord> EvidenceStore::snapshot() const;
//   EvidenceSnapshot            EvidenceStore::shared() const;
//   std::string    evidenceKey(const EvidenceRecord& record);
//   std::string    evidenceInformationSignature(const EvidenceRecord& record);
//   EvidenceRecord mergeStoredEvidence(const EvidenceRecord& stored, const EvidenceRecord& incoming);
//   EvidenceRecord deviceToEvidence(std::string_view source, const Device& device);
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "evidence/records.hpp"

namespace locator {

// What makes two observations the same one: source, interface, address, MAC, host
// names, service instances and open ports; not confidence, time, product or status.
[[nodiscard]] std::string evidenceKey(const EvidenceRecord& record);
// The key plus what a merge may improve (vendor, product, description, confidence,
// status); a change of it is worth a new device list.
[[nodiscard]] std::string evidenceInformationSignature(const EvidenceRecord& record);
// A stored record with a later observation of the same key folded in.
[[nodiscard]] EvidenceRecord mergeStoredEvidence(const EvidenceRecord& stored, const EvidenceRecord& incoming);
// A device reported by the scanner helper as one observation by source (or, when source
// is empty, by the device's most telling own source). Timestamped now.
[[nodiscard]] EvidenceRecord deviceToEvidence(std::string_view source, const Device& device);

class EvidenceStore {
public:
    EvidenceStore() = default;
    EvidenceStore(const EvidenceStore&) = delete;
    EvidenceStore& operator=(const EvidenceStore&) = delete;

    // True when a record was new or a stored record gained information.
    [[nodiscard]] bool add(const std::vector<EvidenceRecord>& records);
    // A copy of every record in order of first insertion.
    [[nodiscard]] std::vector<EvidenceRecord> snapshot() const;
    // The same records, shared rather than copied: what device lists are built from.
    [[nodiscard]] EvidenceSnapshot shared() const;
    [[nodiscard]] size_t size() const;
    // Counts the changes of the records: equal revisions, equal records.
    [[nodiscard]] std::uint64_t revision() const;
    // True for the first caller only: the first device list of a find goes out at once,
    // whichever provider's evidence comes first.
    [[nodiscard]] bool claimFirstList() { return !firstListClaimed_.exchange(true); }

private:
    std::atomic<bool> firstListClaimed_ = false;
    mutable std::mutex mu_;
    std::vector<SharedEvidence> records_;
    std::unordered_map<std::string, size_t> indexes_;
    std::uint64_t revision_ = 0;
};

[[nodiscard]] std::shared_ptr<EvidenceStore> newEvidenceStore();

// Interface name -> addresses service discovery has already found there.
using MdnsAddresses = std::map<std::string, std::set<std::string>>;

[[nodiscard]] MdnsAddresses mdnsIPsByInterface(const std::vector<SharedEvidence>& records);

}  // namespace locator
