#include "evidence/filters.hpp"

#include <algorithm>

#include "evidence/device_builder.hpp"

namespace locator {

bool isSyntheticTargetOnlyDevice(const Device& device) {
    std::vector<std::string> sources = sourceValues(device);
    return !sources.empty() &&
           std::all_of(sources.begin(), sources.end(), [](const std::string& s) { return s == kSourceTargetIP; });
}

// The filters keep devices in place and in order: an emission holds thousands of
// devices with their evidence, and copying them would cost more than building them.
std::vector<Device> applyTeskDeviceFilter(std::vector<Device> devices, const TeskIdentityRules& rules) {
    std::erase_if(devices, [&](const Device& d) { return !isTeskDevice(d, rules); });
    return devices;
}

std::vector<Device> applyDeviceFilters(std::vector<Device> devices, bool enabled, std::string_view oui,
                                       std::string_view mac) {
    if (!enabled) return devices;
    const std::string o = compactHex(oui);
    const std::string m = compactHex(mac);
    std::erase_if(devices, [&](const Device& d) {
        return (!o.empty() && !compactHex(d.oui).starts_with(o)) ||
               (!m.empty() && compactHex(d.mac).find(m) == std::string::npos);
    });
    return devices;
}

std::vector<Device> applyFindDeviceFilters(std::vector<Device> devices, bool filterEnabled, std::string_view oui,
                                           std::string_view mac, bool rulesEnabled, const TeskIdentityRules& rules) {
    // A device no address reaches tells the user nothing they could act on.
    std::erase_if(devices, [](const Device& d) { return !isIPAddressText(d.ip) || isSyntheticTargetOnlyDevice(d); });
    if (rulesEnabled) devices = applyTeskDeviceFilter(std::move(devices), rules);
    devices = applyDeviceFilters(std::move(devices), filterEnabled, oui, mac);
    // After the filters, which judge the device by all it has.
    for (auto& d : devices) boundDeviceRecord(d);
    return devices;
}

std::vector<Device> applyFindDeviceFilters(std::vector<Device> devices, const ScanSettings& settings,
                                           const TeskIdentityRules& rules) {
    return applyFindDeviceFilters(std::move(devices), settings.filters.enabled, settings.filters.oui,
                                  settings.filters.mac, settings.teskIdentityRulesEnabled, rules);
}

}  // namespace locator
