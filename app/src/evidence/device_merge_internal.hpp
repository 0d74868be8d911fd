#pragma once
// Pieces shared by the one-record-at-a-time rules (device_builder.cpp) and the indexed
// pipeline (device_merge.cpp), so both read the same rule where they must agree.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "evidence/records.hpp"

namespace locator::detail {

inline constexpr size_t kMaxDeviceEvidence = 10;

// An evidence entry by its timestamp value; index says which record it stands for.
struct TimedIndex {
    std::int64_t value = 0;
    size_t index = 0;
};

// Newest first, later list position first among equal times, at most kMaxDeviceEvidence.
void orderLatest(std::vector<TimedIndex>& order);
// orderLatest of a list that orderLatest produced: only the runs of equal times turn round.
void reorderLatest(std::vector<TimedIndex>& latest);
// orderLatest(latest followed by entry) for a list that orderLatest produced.
void pushLatest(std::vector<TimedIndex>& latest, TimedIndex entry);
// Candidate quality wins over current quality (preferHostnameCandidate on grades).
bool prefersCandidate(int currentQuality, int candidateQuality);
// compactHex of the device's first "/"-joined MAC: what a record's MAC is matched with.
std::string deviceMACKey(const Device& device);
// Both IP texts non-blank and different.
bool ipTextsConflict(std::string_view deviceIP, std::string_view recordIP);
// The record's host name as matched against device names.
std::string recordMatchHost(const EvidenceRecord& record);
// finalizeDevice without the evidence list; listsNormalised (services unique, ports
// ascending and unique already) skips the passes that would change nothing.
void finalizeDeviceFields(Device& device, bool listsNormalised);

}  // namespace locator::detail
