#pragma once
// Folds a snapshot of the evidence store into the devices the user sees: which records
// belong to one device (by MAC, then IP, then host name), which host name and product
// text win, the last normalisation of each device, shared product descriptions and the
// display order. Stateless; safe from any task.
//
//   std::vector<Device> mergeEvidenceRecords(const std::vector<EvidenceRecord>& evidence);
//   std::vector<Device> mergeEvidenceRecords(const EvidenceSnapshot& evidence);
//
// The step functions below are the rules one record at a time. mergeEvidenceRecords
// gives exactly what folding them record by record gives, but finds the matching device
// through indexes instead of scanning the list, so an emission stays near-linear in the
// number of records.
#include <string>
#include <string_view>
#include <vector>

#include "evidence/records.hpp"

namespace locator {

[[nodiscard]] std::vector<Device> mergeEvidenceRecords(const std::vector<EvidenceRecord>& evidence);
// The same result from the store's shared records: the devices share them too, and keep
// the snapshot alive while any of them lives.
[[nodiscard]] std::vector<Device> mergeEvidenceRecords(const EvidenceSnapshot& evidence);

// Position of the device the record joins, or -1: the first device with the same MAC;
// else the first with the same IP whose MAC does not disagree; else the first with the
// same host name whose IP and MAC do not disagree.
[[nodiscard]] int findMergeIndex(const std::vector<Device>& devices, const EvidenceRecord& record);
// Both sides know an IP and they differ, or mergeMACConflicts.
[[nodiscard]] bool mergeIdentityConflicts(const Device& device, const EvidenceRecord& record);
// Both sides know a MAC and they differ.
[[nodiscard]] bool mergeMACConflicts(const Device& device, const EvidenceRecord& record);

[[nodiscard]] Device deviceFromEvidence(const EvidenceRecord& record);
[[nodiscard]] Device mergeEvidenceIntoDevice(const Device& device, const EvidenceRecord& record);
[[nodiscard]] Device finalizeDevice(const Device& device);
// Devices of one model share a description found for any of them.
[[nodiscard]] std::vector<Device> propagateProductDescriptions(std::vector<Device> devices);
// The model number of a product text, upper-cased, a trailing "G2" dropped; or empty.
[[nodiscard]] std::string productDescriptionKey(std::string_view product);
// Newest first (later list position first among equal times), at most 10.
[[nodiscard]] std::vector<SharedEvidence> latestEvidence(const std::vector<SharedEvidence>& records);

// 0 nothing, 1 an address or a generic page title, 2 a brand-and-model label, 3 plain
// words, 4 looks like a real host name.
[[nodiscard]] int hostnameQuality(std::string_view text);
[[nodiscard]] std::string preferHostnameCandidate(std::string_view current, std::string_view candidate);
[[nodiscard]] std::string bestHostname(std::string_view current, std::string_view preferred,
                                       const std::vector<std::string>& candidates);
// The name devices are ordered by among equal addresses.
[[nodiscard]] std::string deviceName(const Device& device);
// An IPv4 dotted quad or IPv6-looking text.
[[nodiscard]] bool isIPAddressText(std::string_view text);

// What one device may carry to the page: a peer that floods one address with services
// and names must not make the device list megabytes long or the page slow.
inline constexpr size_t kMaxDeviceServices = 16;
inline constexpr size_t kMaxDeviceHostnames = 4;
inline constexpr size_t kMaxDeviceRecordBytes = 16 * 1024;  // the device's JSON text, evidence included

// Holds the device to the limits above, dropping the excess and naming each kind dropped,
// with its count, in diagnostics: services past kMaxDeviceServices, host names past
// kMaxDeviceHostnames (the primary one always stays), then, while the JSON text is longer
// than kMaxDeviceRecordBytes, the oldest evidence, the services' TXT attributes, the
// last services, and at last long texts are shortened. applyFindDeviceFilters applies it
// to every device it keeps.
void boundDeviceRecord(Device& device);
// The number of bytes writeJson writes for the device.
[[nodiscard]] size_t deviceRecordBytes(const Device& device);

// The display order: compareIP of the addresses, then deviceName byte-wise; stable.
void sortDevices(std::vector<Device>& devices);

}  // namespace locator
