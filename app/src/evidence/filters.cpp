#include "evidence/filters.hpp"

#include <algorithm>

namespace locator {

bool isSyntheticTargetOnlyDevice(const Device& device) {
    std::vector<std::string> sources = sourceValues(device);
    return !sources.empty() && std::all_of(sources.begin(), sources.end(),
                                           [](const std::string& s) { return s == "target_ip"; });
}

std::vector<Device> applyTeskDeviceFilter(const std::vector<Device>& devices,
                                          const TeskIdentityRules& rules) {
    std::vector<Device> out;
    for (const auto& d : devices) {
        if (isTeskDevice(d, rules)) out.push_back(d);
    }
    return out;
}

std::vector<Device> applyDeviceFilters(const std::vector<Device>& devices, bool enabled,
                                       std::string_view oui, std::string_view mac) {
    if (!enabled) return devices;
    std::string o = compactHex(oui);
    std::string m = compactHex(mac);
    std::vector<Device> out;
    for (const auto& d : devices) {
        if (!o.empty() && !compactHex(d.oui).starts_with(o)) continue;
        if (!m.empty() && compactHex(d.mac).find(m) == std::string::npos) continue;
        out.push_back(d);
    }
    return out;
}

std::vector<Device> applyFindDeviceFilters(const std::vector<Device>& devices, bool filterEnabled,
                                           std::string_view oui, std::string_view mac,
                                           bool rulesEnabled, const TeskIdentityRules& rules) {
    std::vector<Device> shown;
    for (const auto& d : devices) {
        if (!isSyntheticTargetOnlyDevice(d)) shown.push_back(d);
    }
    if (rulesEnabled) shown = applyTeskDeviceFilter(shown, rules);
    return applyDeviceFilters(shown, filterEnabled, oui, mac);
}

std::vector<Device> applyFindDeviceFilters(const std::vector<Device>& devices,
                                           const ScanSettings& settings,
                                           const TeskIdentityRules& rules) {
    return applyFindDeviceFilters(devices, settings.filters.enabled, settings.filters.oui,
                                  settings.filters.mac, settings.teskIdentityRulesEnabled, rules);
}

}  // namespace locator
