#pragma once
// The filters applied to the device list before the page sees it.
//
//   bool           isSyntheticTargetOnlyDevice(const Device& device);
//   vector<Device> applyTeskDeviceFilter(vector<Device> devices, const TeskIdentityRules& rules);
//   vector<Device> applyDeviceFilters(vector<Device> devices, bool enabled,
//                                     string_view oui, string_view mac);
//   vector<Device> applyFindDeviceFilters(vector<Device> devices, bool filterEnabled,
//                                         string_view oui, string_view mac,
//                                         bool rulesEnabled, const TeskIdentityRules& rules);
//   vector<Device> applyFindDeviceFilters(vector<Device> devices,
//                                         const ScanSettings& settings,  // same, from settings
//                                         const TeskIdentityRules& rules);
//
// Each takes the list by value and returns the kept devices in their order: pass an
// rvalue and nothing is copied.
#include <string_view>
#include <vector>

#include "config/scan_settings.hpp"
#include "evidence/identity_rules.hpp"
#include "evidence/records.hpp"

namespace locator {

// Known only because the user typed its address: nothing answered for it.
[[nodiscard]] bool isSyntheticTargetOnlyDevice(const Device& device);

[[nodiscard]] std::vector<Device> applyTeskDeviceFilter(std::vector<Device> devices, const TeskIdentityRules& rules);
// OUI: prefix match on the device's OUI; MAC: substring match on its MAC; both ignore case
// and separators. A switched-off filter returns the list unchanged.
[[nodiscard]] std::vector<Device> applyDeviceFilters(std::vector<Device> devices, bool enabled, std::string_view oui,
                                                     std::string_view mac);
// Devices without an IP address and target-only devices out, then the maker filter when
// rulesEnabled, then the OUI/MAC filter; every device kept is held to boundDeviceRecord.
[[nodiscard]] std::vector<Device> applyFindDeviceFilters(std::vector<Device> devices, bool filterEnabled,
                                                         std::string_view oui, std::string_view mac, bool rulesEnabled,
                                                         const TeskIdentityRules& rules);
// The same with the switches and texts taken from the scan settings.
[[nodiscard]] std::vector<Device> applyFindDeviceFilters(std::vector<Device> devices, const ScanSettings& settings,
                                                         const TeskIdentityRules& rules);

}  // namespace locator
