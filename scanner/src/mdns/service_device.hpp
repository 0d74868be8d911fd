#pragma once
// Turning a found service into a device: which interface it belongs to, what its
// instance name says (product, name, MAC), and whether it is one of the maker's own.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "devices/devices.hpp"
#include "mdns/packet_services.hpp"
#include "models/models.hpp"

namespace scanner::mdns {

struct ServiceName {
    std::string product;
    std::string name;
    std::string mac;
};

ServiceName parseServiceName(std::string_view name);
bool isTeskService(std::string_view name);
std::string teskMACFromText(std::string_view text);

std::optional<InterfaceInfo> matchingInterface(const std::vector<InterfaceInfo>& interfaces, std::string_view address,
                                               const Service& service, bool allowRemote);

ServiceRecord serviceRecord(const Service& service, const std::string& ip, const std::string& hostname,
                            const std::string& source);
// Keeps the attributes, in key order, that fit within kMaxServiceTXTBytes as written;
// returns how many were dropped.
size_t boundTXT(std::map<std::string, std::string>& txt);

struct ServiceDeviceResult {
    std::optional<Device> device;  // absent: rejected for reason
    std::string reason;
    size_t txtAttributesDropped = 0;
};
ServiceDeviceResult deviceFromServiceDetailed(const std::vector<InterfaceInfo>& interfaces, const Service& service,
                                              bool allowRemote);

// The devices of one discovery run, shared by its browse sessions.
class DeviceSet {
public:
    std::pair<Device, bool> add(const Device& d);
    std::vector<Device> values() const;

private:
    mutable std::mutex mu_;
    devices::DeviceMap devicesByKey_;
};

}  // namespace scanner::mdns
