#pragma once
// The keyed device map: every observation of one device merges into one record.
// Not locked: its owner serialises Add and Values.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/models.hpp"

namespace scanner::devices {

class DeviceMap {
public:
    // Returns the stored (possibly merged) record and whether it is new.
    std::pair<Device, bool> Add(const Device& device);
    // Every record, sorted by interface, subnet and IP.
    std::vector<Device> Values() const;
    size_t size() const { return order_.size(); }

private:
    const std::string* matchingDevice(const Device& incoming) const;
    void index(const std::string& key, const Device& d);
    // Keys of records that may match by one value; entries are verified on use, since a
    // merged record can outgrow what it was indexed under.
    const std::vector<std::string>* candidates(const std::string& indexKey) const;

    std::unordered_map<std::string, Device> byKey_;
    std::vector<std::string> order_;
    // "m|MAC", "i|IP", "h|hostname", "p|primary host name" -> record keys, in insertion
    // order, so that matching costs the few records sharing a value, not the whole map.
    std::unordered_map<std::string, std::vector<std::string>> index_;
};

std::string Key(const Device& d);
// Past kMaxDeviceServices and kMaxDeviceHostnames the incoming ones are left out.
Device Merge(const Device& existing, const Device& incoming);
// The fields that tell two services of a device apart.
bool sameService(const ServiceRecord& a, const ServiceRecord& b);
std::vector<std::string> UniqueStrings(const std::vector<std::string>& left, const std::vector<std::string>& right);
bool devicesMatch(const Device& existing, const Device& incoming);
bool ipLess(const std::string& a, const std::string& b);

}  // namespace scanner::devices
