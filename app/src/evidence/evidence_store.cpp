#include "evidence/evidence_store.hpp"

#include <algorithm>
#include <optional>

#include "tdl/strings.hpp"
#include "tdl/time.hpp"

namespace locator {

namespace {

std::string trimLower(std::string_view s) { return tdl::toLower(tdl::trimView(s)); }

// The full stop goes before trimming here (unlike normalizedHostname), so "box. " keeps
// its dot; stored keys depend on this order.
std::string keyHostname(std::string_view h) {
    if (!h.empty() && h.back() == '.') h.remove_suffix(1);
    return trimLower(h);
}

template <class Range>
std::string joined(const Range& parts, std::string_view glue) {
    std::string out;
    bool first = true;
    for (const auto& p : parts) {
        if (!first) out.append(glue);
        out.append(p);
        first = false;
    }
    return out;
}

// Whether cleanEvidenceHostnames would change the record: nearly never, so the usual
// record is stored without a copy.
bool hasDroppedHostname(const EvidenceRecord& r) {
    auto drops = [](std::string_view h) { return !tdl::trimView(h).empty() && cleanHostname(h).empty(); };
    if (drops(r.hostname)) return true;
    if (std::any_of(r.hostnames.begin(), r.hostnames.end(), drops)) return true;
    return std::any_of(r.serviceRecords.begin(), r.serviceRecords.end(),
                       [&](const ServiceRecord& s) { return drops(s.hostname); });
}

}  // namespace

std::string evidenceKey(const EvidenceRecord& r) {
    std::vector<std::string> hosts;
    hosts.reserve(r.hostnames.size());
    for (const auto& h : r.hostnames) hosts.push_back(keyHostname(h));
    std::sort(hosts.begin(), hosts.end());

    std::vector<std::string> services;
    services.reserve(r.serviceRecords.size());
    for (const auto& s : r.serviceRecords) {
        std::string k = trimLower(s.name);
        k.append("|").append(trimLower(s.type));
        k.append("|").append(trimLower(s.domain));
        k.append("|").append(trimLower(s.hostname));
        k.append("|").append(s.ip);
        k.append("|").append(std::to_string(s.port));
        services.push_back(std::move(k));
    }
    std::sort(services.begin(), services.end());

    std::vector<int> ports = r.openPorts;
    std::sort(ports.begin(), ports.end());

    std::string key = r.source;
    key.append("|").append(r.interfaceName);
    key.append("|").append(r.ip);
    key.append("|").append(compactHex(r.mac));
    key.append("|").append(keyHostname(r.hostname));
    key.append("|").append(joined(hosts, ","));
    key.append("|").append(joined(services, ";"));
    key.append("|").append(joined(intSliceStrings(ports), ","));
    return key;
}

std::string evidenceInformationSignature(const EvidenceRecord& r) {
    std::string sig = evidenceKey(r);
    sig.append("|").append(trimLower(r.vendor));
    sig.append("|").append(trimLower(r.product));
    sig.append("|").append(trimLower(r.productDescription));
    sig.append("|").append(r.confidence);
    sig.append("|").append(r.status);
    return sig;
}

EvidenceRecord mergeStoredEvidence(const EvidenceRecord& stored, const EvidenceRecord& incoming) {
    auto concat = [](auto a, const auto& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    EvidenceRecord m;
    // A fresh observation's identity wins; descriptive fields keep what was known first.
    m.source = firstNonEmpty(incoming.source, stored.source);
    m.ip = firstNonEmpty(incoming.ip, stored.ip);
    m.mac = firstNonEmpty(incoming.mac, stored.mac);
    m.hostname = firstNonEmpty(incoming.hostname, stored.hostname);
    m.hostnames = uniqueStrings(concat(stored.hostnames, incoming.hostnames));
    m.services = uniqueStrings(concat(stored.services, incoming.services));
    m.serviceRecords = uniqueServiceRecords(concat(stored.serviceRecords, incoming.serviceRecords));
    m.openPorts = uniqueNumbers(concat(stored.openPorts, incoming.openPorts));
    m.confidence = bestConfidence(stored.confidence, incoming.confidence);
    m.timestamp = laterTimestamp(stored.timestamp, incoming.timestamp);
    m.interfaceName = firstNonEmpty(stored.interfaceName, incoming.interfaceName);
    m.subnet = firstNonEmpty(stored.subnet, incoming.subnet);
    m.vendor = firstNonEmpty(stored.vendor, incoming.vendor);
    m.product = bestProduct(stored.product, incoming.product);
    m.productDescription = firstNonEmpty(stored.productDescription, incoming.productDescription);
    m.status = incoming.status == kStatusComplete ? std::string(kStatusComplete) : stored.status;
    return m;
}

bool EvidenceStore::add(const std::vector<EvidenceRecord>& records) {
    std::lock_guard lock(mu_);
    bool changed = false;
    for (const auto& given : records) {
        std::optional<EvidenceRecord> cleaned;
        if (hasDroppedHostname(given)) cleaned = cleanEvidenceHostnames(given);
        const EvidenceRecord& incoming = cleaned ? *cleaned : given;
        std::string key = evidenceKey(incoming);
        auto it = indexes_.find(key);
        if (it == indexes_.end()) {
            indexes_.emplace(std::move(key), records_.size());
            records_.emplace_back(incoming);
            ++revision_;
            changed = true;
            continue;
        }
        // The record keeps the position and key of its first insertion. Stored records
        // are shared with device lists being built: a merge replaces, never edits, one.
        SharedEvidence& stored = records_[it->second];
        EvidenceRecord merged = mergeStoredEvidence(*stored, incoming);
        if (merged == *stored) continue;
        if (!changed) changed = evidenceInformationSignature(merged) != evidenceInformationSignature(*stored);
        stored = SharedEvidence(std::move(merged));
        ++revision_;
    }
    return changed;
}

std::vector<EvidenceRecord> EvidenceStore::snapshot() const {
    std::lock_guard lock(mu_);
    std::vector<EvidenceRecord> out;
    out.reserve(records_.size());
    for (const auto& r : records_) out.push_back(*r);
    return out;
}

EvidenceSnapshot EvidenceStore::shared() const {
    std::lock_guard lock(mu_);
    return std::make_shared<const std::vector<SharedEvidence>>(records_);
}

size_t EvidenceStore::size() const {
    std::lock_guard lock(mu_);
    return records_.size();
}

std::uint64_t EvidenceStore::revision() const {
    std::lock_guard lock(mu_);
    return revision_;
}

std::shared_ptr<EvidenceStore> newEvidenceStore() { return std::make_shared<EvidenceStore>(); }

EvidenceRecord deviceToEvidence(std::string_view source, const Device& device) {
    EvidenceRecord r;
    r.source = sourceMap(
        firstNonEmpty(source, preferredSource(sourceValues(device)), device.source, std::string_view(kSourceUnknown)));
    r.ip = firstNonEmpty(device.ip);
    r.mac = firstJoinedValue(device.mac, "/");
    r.hostname = firstNonEmpty(device.primaryHostname, firstValue(device.hostnames), device.name);
    std::vector<std::string> hosts;
    hosts.reserve(device.hostnames.size() + 2);
    hosts.push_back(device.primaryHostname);
    hosts.insert(hosts.end(), device.hostnames.begin(), device.hostnames.end());
    hosts.push_back(device.name);
    r.hostnames = uniqueStrings(hosts);
    r.serviceRecords = device.services;
    r.services = uniqueStrings(serviceTypes(device.services));
    r.openPorts = uniqueNumbers(device.openPorts);
    r.confidence = normalizeConfidence(device.confidence);
    r.timestamp = tdl::nowRFC3339();
    r.interfaceName = device.interfaceName;
    r.subnet = device.subnet;
    r.vendor = device.vendor;
    r.product = device.product;
    r.productDescription = device.productDescription;
    r.status = device.status == kStatusComplete ? kStatusComplete : kStatusPartial;
    return r;
}

MdnsAddresses mdnsIPsByInterface(const std::vector<SharedEvidence>& records) {
    MdnsAddresses out;
    for (const auto& shared : records) {
        const EvidenceRecord& r = *shared;
        if (r.source != kSourcePassiveService) continue;
        std::string name = tdl::trim(r.interfaceName);
        if (name.empty()) continue;
        auto& ips = out[r.interfaceName];
        auto add = [&ips](std::string_view ip) {
            std::string t = tdl::trim(ip);
            if (!t.empty()) ips.insert(std::move(t));
        };
        add(r.ip);
        for (const auto& s : r.serviceRecords) add(s.ip);
    }
    return out;
}

}  // namespace locator
