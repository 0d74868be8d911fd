/*
 * Decides when two observations are the same device and folds them into one record. DeviceMap::Add
 * looks for the record first by Key and then through an index of MACs, addresses and host names,
 * merges into it or stores a new one, and indexes the result again so that later observations can
 * match on what was just learned. Records are never removed, so a key held by the index or by the
 * insertion order stays valid for the map's life.
 */
#include "devices/devices.hpp"

#include <algorithm>
#include <unordered_set>

#include "subnet/subnet.hpp"
#include "tdl/strings.hpp"

namespace scanner::devices {

namespace {
// An unknown interface matches every other, so the relation does not carry over: "" matches both
// en0 and en1, which do not match each other.
bool sameInterface(const Device& a, const Device& b) {
    return a.interfaceName.empty() || b.interfaceName.empty() || a.interfaceName == b.interfaceName;
}
bool macConflict(const Device& a, const Device& b) { return !a.mac.empty() && !b.mac.empty() && a.mac != b.mac; }
const std::string& firstNonEmpty(const std::string& a, const std::string& b) { return a.empty() ? b : a; }
// Builds a trail such as "local_arp+mdns". A source whose text is already contained in the trail
// is not added again, so repeated observations do not lengthen it.
std::string joinSource(const std::string& existing, const std::string& incoming) {
    if (existing.empty()) return incoming;
    if (incoming.empty() || existing == incoming || tdl::contains(existing, incoming)) {
        return existing;
    }
    return existing + "+" + incoming;
}
}  // namespace

std::string Key(const Device& d) {
    if (!d.interfaceName.empty()) {
        const std::string* id = nullptr;
        for (const std::string* c : {&d.mac, &d.ip, &d.primaryHostname}) {
            if (!c->empty()) {
                id = c;
                break;
            }
        }
        if (id == nullptr && !d.hostnames.empty() && !d.hostnames.front().empty()) {
            id = &d.hostnames.front();
        }
        if (id != nullptr) return d.interfaceName + "|" + *id;
    }
    return d.name + "|" + d.source;
}

// Values are trimmed before they are compared, and the first occurrence keeps its place: {" a",
// "b"} and {"a", "c"} give a, b, c. Case counts as a difference.
std::vector<std::string> UniqueStrings(const std::vector<std::string>& left, const std::vector<std::string>& right) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto* list : {&left, &right}) {
        for (const auto& v : *list) {
            std::string t = tdl::trim(v);
            if (t.empty() || !seen.insert(t).second) continue;
            out.push_back(std::move(t));
        }
    }
    return out;
}

// Matching by name is the weakest evidence, so the other fields can veto it: two records sharing a
// host name stay apart when their interfaces, MACs or IPs are both known and differ. Empty names
// never count as shared.
bool devicesMatch(const Device& existing, const Device& incoming) {
    if (!sameInterface(existing, incoming) || macConflict(existing, incoming)) return false;
    bool shareName = false;
    for (const auto& h : existing.hostnames) {
        if (h.empty()) continue;
        if (std::find(incoming.hostnames.begin(), incoming.hostnames.end(), h) != incoming.hostnames.end()) {
            shareName = true;
            break;
        }
    }
    if (!shareName && !(!existing.primaryHostname.empty() && existing.primaryHostname == incoming.primaryHostname)) {
        return false;
    }
    return existing.ip.empty() || incoming.ip.empty() || existing.ip == incoming.ip;
}

bool sameService(const ServiceRecord& a, const ServiceRecord& b) {
    return a.name == b.name && a.type == b.type && a.domain == b.domain && a.hostname == b.hostname && a.ip == b.ip;
}

// The existing record wins field by field and the incoming one fills gaps. The exceptions are a
// name of "Unknown", a primary host name from ARP, and confidence and status, where the better
// value wins from either side.
Device Merge(const Device& existing, const Device& incoming) {
    Device m;
    m.name = (existing.name.empty() || existing.name == "Unknown") ? incoming.name : existing.name;
    m.product = firstNonEmpty(existing.product, incoming.product);
    m.vendor = firstNonEmpty(existing.vendor, incoming.vendor);
    m.interfaceName = firstNonEmpty(existing.interfaceName, incoming.interfaceName);
    m.subnet = firstNonEmpty(existing.subnet, incoming.subnet);
    m.ip = firstNonEmpty(existing.ip, incoming.ip);
    m.mac = firstNonEmpty(existing.mac, incoming.mac);
    m.oui = firstNonEmpty(existing.oui, incoming.oui);
    m.hostnames = UniqueStrings(existing.hostnames, incoming.hostnames);
    // Existing names come first in the list, so the cut falls on the newest ones.
    if (m.hostnames.size() > kMaxDeviceHostnames) m.hostnames.resize(kMaxDeviceHostnames);

    // A name from the ARP table is the one the network itself uses: it wins.
    if (tdl::contains(existing.source, "local_arp") && !existing.primaryHostname.empty()) {
        m.primaryHostname = existing.primaryHostname;
    } else if (tdl::contains(incoming.source, "local_arp") && !incoming.primaryHostname.empty()) {
        m.primaryHostname = incoming.primaryHostname;
    } else {
        m.primaryHostname = firstNonEmpty(existing.primaryHostname, incoming.primaryHostname);
    }

    m.services = existing.services;
    for (const auto& s : incoming.services) {
        if (m.services.size() >= kMaxDeviceServices) break;
        // A service already present is skipped whole; the stored copy is not updated from the
        // incoming one.
        bool dup = std::any_of(m.services.begin(), m.services.end(),
                               [&](const ServiceRecord& e) { return sameService(e, s); });
        if (!dup) m.services.push_back(s);
    }
    m.source = joinSource(existing.source, incoming.source);
    m.sources = UniqueStrings(existing.sources, incoming.sources);

    if (existing.confidence == "high" || incoming.confidence == "high")
        m.confidence = "high";
    else if (existing.confidence == "medium" || incoming.confidence == "medium")
        m.confidence = "medium";
    else
        m.confidence = firstNonEmpty(existing.confidence, incoming.confidence);

    if (existing.status == "complete" || incoming.status == "complete")
        m.status = "complete";
    else if (!existing.status.empty())
        m.status = existing.status;
    else if (!incoming.status.empty())
        m.status = incoming.status;
    else
        m.status = "partial";
    return m;
}

const std::vector<std::string>* DeviceMap::candidates(const std::string& indexKey) const {
    auto it = index_.find(indexKey);
    return it == index_.end() ? nullptr : &it->second;
}

// Runs after each insert and each merge, because a merge can add a MAC, address or name to look up
// by. One index entry can hold several records, for instance the same IP on two interfaces. The
// prefix keeps equal text of different kinds apart, and the find stops a repeated merge from
// listing a record twice.
void DeviceMap::index(const std::string& key, const Device& d) {
    auto add = [&](std::string indexKey) {
        auto& keys = index_[std::move(indexKey)];
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    };
    if (!d.mac.empty()) add("m|" + d.mac);
    if (!d.ip.empty()) add("i|" + d.ip);
    for (const auto& h : d.hostnames) {
        if (!h.empty()) add("h|" + h);
    }
    if (!d.primaryHostname.empty()) add("p|" + d.primaryHostname);
}

// Tries the evidence from strongest to weakest: MAC, IP, then names. The result points into a
// vector of index_, which a later index call may reallocate, so it has to be used before that; Add
// turns it into an iterator at once.
const std::string* DeviceMap::matchingDevice(const Device& incoming) const {
    if (!incoming.mac.empty()) {
        if (const auto* keys = candidates("m|" + incoming.mac)) {
            for (const auto& k : *keys) {
                const Device& d = byKey_.at(k);
                if (sameInterface(d, incoming) && d.mac == incoming.mac) return &k;
            }
        }
    }
    if (!incoming.ip.empty()) {
        if (const auto* keys = candidates("i|" + incoming.ip)) {
            for (const auto& k : *keys) {
                const Device& d = byKey_.at(k);
                // The same address with two different MACs is taken as two devices, so a
                // reassigned IP does not merge them.
                if (sameInterface(d, incoming) && !macConflict(d, incoming) && d.ip == incoming.ip) return &k;
            }
        }
    }
    // Host-name matches: records sharing one of the incoming names, or its primary one.
    // The search order among matches is the map's own, so the first found serves.
    auto firstMatch = [&](const std::vector<std::string>* keys) -> const std::string* {
        if (keys == nullptr) return nullptr;
        for (const auto& k : *keys) {
            if (devicesMatch(byKey_.at(k), incoming)) return &k;
        }
        return nullptr;
    };
    for (const auto& h : incoming.hostnames) {
        if (h.empty()) continue;
        if (const auto* k = firstMatch(candidates("h|" + h))) return k;
    }
    if (!incoming.primaryHostname.empty()) return firstMatch(candidates("p|" + incoming.primaryHostname));
    return nullptr;
}

std::pair<Device, bool> DeviceMap::Add(const Device& device) {
    std::string key = Key(device);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) {
        if (const std::string* match = matchingDevice(device)) it = byKey_.find(*match);
    }
    if (it != byKey_.end()) {
        // The record keeps the key it was first stored under, even if Key would now give another;
        // order_ and index_ refer to it by that key.
        it->second = Merge(it->second, device);
        index(it->first, it->second);
        return {it->second, false};
    }
    auto inserted = byKey_.emplace(key, device).first;
    order_.push_back(key);
    index(inserted->first, inserted->second);
    return {device, true};
}

bool ipLess(const std::string& a, const std::string& b) {
    // Empty text first, then IPv4 addresses by value, then any other text: a strict weak
    // order even for mixed values, which a plain "numbers if both parse" rule is not.
    auto rank = [](const std::string& s, uint32_t& v) {
        if (s.empty()) return 0;
        if (auto p = subnet::parseIPv4(s)) {
            v = *p;
            return 1;
        }
        return 2;
    };
    uint32_t va = 0, vb = 0;
    int ra = rank(a, va), rb = rank(b, vb);
    if (ra != rb) return ra < rb;
    if (ra == 1) return va < vb;
    return a < b;
}

std::vector<Device> DeviceMap::Values() const {
    std::vector<Device> out;
    out.reserve(order_.size());
    for (const auto& k : order_) out.push_back(byKey_.at(k));
    // The sort is not stable, so records equal in interface, subnet and IP have no promised order.
    std::sort(out.begin(), out.end(), [](const Device& a, const Device& b) {
        if (a.interfaceName != b.interfaceName) return a.interfaceName < b.interfaceName;
        if (a.subnet != b.subnet) return a.subnet < b.subnet;
        return ipLess(a.ip, b.ip);
    });
    return out;
}

}  // namespace scanner::devices
