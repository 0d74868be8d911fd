#include "evidence/records.hpp"

#include <algorithm>

#include "config/json_fields.hpp"
#include "tdl/strings.hpp"

namespace locator {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Entries of an array member that are objects, each read with its own from_json;
// entries of any other type are skipped rather than read as empty records.
template <class T>
std::vector<T> records(const tdl::Json& obj, std::string_view key) {
    std::vector<T> out;
    const tdl::Json& v = jsonfield::member(obj, key);
    if (!v.is_array()) return out;
    for (const auto& e : v) {
        if (!e.is_object()) continue;
        T r;
        from_json(e, r);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

// ---- Vocabularies ----------------------------------------------------------------

std::string_view mappedSource(std::string_view source) {
    if (source == "arp" || source == "local_arp") return kSourceArpCache;
    if (source == "mdns") return kSourcePassiveService;
    if (source.empty()) return kSourceUnknown;
    return source;
}

std::string sourceMap(std::string_view source) {
    if (source == "arp" || source == "local_arp") return kSourceArpCache;
    if (source == "mdns") return kSourcePassiveService;
    if (source.empty()) return kSourceUnknown;
    return std::string(source);
}

int sourceWeight(std::string_view source) {
    std::string_view s = source;
    if (s == "arp" || s == "local_arp") s = kSourceArpCache;
    if (s == "mdns") s = kSourcePassiveService;
    if (s == kSourceHttpIdentity) return 5;
    if (s == kSourceArpCache) return 4;
    if (s == kSourcePassiveService || s == kSourceDnsSd) return 3;
    if (s == kSourceTcpProbe) return 2;
    if (s == kSourceTargetIP) return 1;
    return 0;
}

std::string preferredSource(const std::vector<std::string>& sources) {
    std::string best;
    int bestWeight = -1;
    for (const auto& s : sources) {
        int w = sourceWeight(s);
        if (w > bestWeight) {
            best = s;
            bestWeight = w;
        }
    }
    return best;
}

std::vector<std::string> sourceValues(const Device& device) {
    // Map each raw value, then trim and de-duplicate (uniqueStrings), without the
    // intermediate lists: this runs for every device of every emission.
    std::vector<std::string> out;
    out.reserve(device.sources.size() + 1);
    auto add = [&out](std::string_view raw) {
        std::string_view mapped = mappedSource(raw);
        std::string_view t = tdl::trimView(mapped);
        if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) return;
        out.emplace_back(t);
    };
    for (const auto& s : device.sources) add(s);
    // The parts splitJoined(source, "+") would give (repeats are dropped by add).
    std::string_view joined = device.source;
    for (size_t start = 0;;) {
        size_t plus = joined.find('+', start);
        std::string_view part =
            tdl::trimView(joined.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (!part.empty()) add(part);
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    return out;
}

std::string normalizeConfidence(std::string_view confidence) {
    if (confidence == kConfidenceHigh || confidence == kConfidenceMedium) return std::string(confidence);
    return kConfidenceLow;
}

int confidenceValue(std::string_view confidence) {
    if (confidence == kConfidenceHigh) return 3;
    if (confidence == kConfidenceMedium) return 2;
    return 1;
}

std::string bestConfidence(std::string_view current, std::string_view candidate) {
    if (confidenceValue(candidate) > confidenceValue(current)) return normalizeConfidence(candidate);
    return normalizeConfidence(current);
}

int productQuality(std::string_view product) {
    std::string_view t = tdl::trimView(product);
    if (t.empty() || equalsIgnoringCase(t, "unknown")) return 0;
    if (equalsIgnoringCase(t, "TESK Device")) return 1;
    return 2;
}

std::string bestProduct(std::string_view current, std::string_view candidate) {
    if (productQuality(candidate) > productQuality(current)) return tdl::trim(candidate);
    return firstNonEmpty(current, candidate);
}

// ---- JSON ------------------------------------------------------------------------

namespace {

// Each record's members in their fixed order, once, for both JSON outputs: out.put for a
// member that is always written, out.putIfNotEmpty for one left out when empty.
template <class Out>
void members(Out& out, const ServiceRecord& v) {
    out.put("name", v.name);
    out.put("type", v.type);
    out.put("domain", v.domain);
    out.put("hostname", v.hostname);
    out.put("ip", v.ip);
    out.put("port", v.port);
    out.putIfNotEmpty("txt", v.txt);
    out.put("source", v.source);
    out.put("timestamp", v.timestamp);
}

template <class Out>
void members(Out& out, const EvidenceRecord& v) {
    out.put("source", v.source);
    out.put("ip", v.ip);
    out.put("mac", v.mac);
    out.putIfNotEmpty("reportedMac", v.reportedMac);
    out.put("hostname", v.hostname);
    out.putIfNotEmpty("hostnames", v.hostnames);
    out.putIfNotEmpty("services", v.services);
    out.putIfNotEmpty("serviceRecords", v.serviceRecords);
    out.putIfNotEmpty("openPorts", v.openPorts);
    out.put("confidence", v.confidence);
    out.put("timestamp", v.timestamp);
    out.putIfNotEmpty("interfaceName", v.interfaceName);
    out.putIfNotEmpty("subnet", v.subnet);
    out.putIfNotEmpty("vendor", v.vendor);
    out.putIfNotEmpty("product", v.product);
    out.putIfNotEmpty("productDescription", v.productDescription);
    out.putIfNotEmpty("status", v.status);
}

template <class Out>
void members(Out& out, const Device& v) {
    out.put("name", v.name);
    out.put("product", v.product);
    out.putIfNotEmpty("productDescription", v.productDescription);
    out.put("vendor", v.vendor);
    out.put("interfaceName", v.interfaceName);
    out.put("subnet", v.subnet);
    out.put("ip", v.ip);
    out.put("mac", v.mac);
    out.putIfNotEmpty("reportedMac", v.reportedMac);
    out.put("oui", v.oui);
    out.putIfNotEmpty("hostnames", v.hostnames);
    out.put("primaryHostname", v.primaryHostname);
    out.putIfNotEmpty("services", v.services);
    out.putIfNotEmpty("openPorts", v.openPorts);
    out.put("source", v.source);
    out.putIfNotEmpty("sources", v.sources);
    out.put("confidence", v.confidence);
    out.put("status", v.status);
    out.putIfNotEmpty("lastSeen", v.lastSeen);
    out.putIfNotEmpty("evidence", v.evidence);
}

struct TreeOut {
    tdl::Json& j;
    template <class T>
    void put(const char* key, const T& v) {
        j[key] = v;
    }
    template <class T>
    void putIfNotEmpty(const char* key, const T& v) {
        if (!v.empty()) j[key] = v;
    }
};

struct TextOut {
    tdl::JsonWriter& w;

    void value(const std::string& v) { w.string(v); }
    void value(int v) { w.integer(v); }
    void value(const SharedEvidence& v) { w.raw(v.json()); }
    void value(const std::map<std::string, std::string>& v) {
        w.beginObject();
        for (const auto& [k, text] : v) {
            w.key(k);
            w.string(text);
        }
        w.endObject();
    }
    template <class T>
    void value(const std::vector<T>& v) {
        w.beginArray();
        for (const auto& e : v) value(e);
        w.endArray();
    }
    template <class Record>
    requires requires(TextOut& o, const Record& r) { members(o, r); }
    void value(const Record& r) {
        w.beginObject();
        members(*this, r);
        w.endObject();
    }

    template <class T>
    void put(const char* key, const T& v) {
        w.key(key);
        value(v);
    }
    template <class T>
    void putIfNotEmpty(const char* key, const T& v) {
        if (!v.empty()) put(key, v);
    }
};

}  // namespace

void to_json(tdl::Json& j, const ServiceRecord& v) {
    j = tdl::Json::object();
    TreeOut out{j};
    members(out, v);
}

void to_json(tdl::Json& j, const EvidenceRecord& v) {
    j = tdl::Json::object();
    TreeOut out{j};
    members(out, v);
}

void to_json(tdl::Json& j, const SharedEvidence& v) { to_json(j, *v); }

void to_json(tdl::Json& j, const Device& v) {
    j = tdl::Json::object();
    TreeOut out{j};
    members(out, v);
}

void writeJson(tdl::JsonWriter& w, const Device& v) { TextOut{w}.value(v); }

SharedEvidence::SharedEvidence(EvidenceRecord record) {
    tdl::JsonWriter w;
    TextOut{w}.value(record);
    std::int64_t time = timestampValue(record.timestamp);
    auto held = std::make_shared<const Held>(Held{std::move(record), std::move(w).take(), time});
    held_ = held.get();
    owner_ = std::move(held);
}

bool SharedEvidence::operator==(const SharedEvidence& other) const {
    if (held_ == other.held_) return true;
    return held_ != nullptr && other.held_ != nullptr && held_->record == other.held_->record;
}

void to_json(tdl::Json& j, const ScanResult& v) {
    j = tdl::Json::object();
    // Explicit arrays: an empty list must read [] rather than null.
    j["interfaces"] = tdl::Json::array();
    for (const auto& i : v.interfaces) j["interfaces"].push_back(i);
    j["devices"] = tdl::Json::array();
    for (const auto& d : v.devices) j["devices"].push_back(d);
}

void from_json(const tdl::Json& j, ServiceRecord& v) {
    v = ServiceRecord{};
    v.name = jsonfield::text(j, "name");
    v.type = jsonfield::text(j, "type");
    v.domain = jsonfield::text(j, "domain");
    v.hostname = jsonfield::text(j, "hostname");
    v.ip = jsonfield::text(j, "ip");
    v.port = jsonfield::integer(j, "port");
    const tdl::Json& txt = jsonfield::member(j, "txt");
    if (txt.is_object()) {
        for (const auto& [k, val] : txt.items()) {
            if (val.is_string()) v.txt[k] = val.get_ref<const std::string&>();
        }
    }
    v.source = jsonfield::text(j, "source");
    v.timestamp = jsonfield::text(j, "timestamp");
}

void from_json(const tdl::Json& j, EvidenceRecord& v) {
    v = EvidenceRecord{};
    v.source = jsonfield::text(j, "source");
    v.ip = jsonfield::text(j, "ip");
    v.mac = jsonfield::text(j, "mac");
    v.reportedMac = jsonfield::text(j, "reportedMac");
    v.hostname = jsonfield::text(j, "hostname");
    v.hostnames = jsonfield::texts(j, "hostnames");
    v.services = jsonfield::texts(j, "services");
    v.serviceRecords = records<ServiceRecord>(j, "serviceRecords");
    v.openPorts = jsonfield::integers(j, "openPorts");
    v.confidence = jsonfield::text(j, "confidence");
    v.timestamp = jsonfield::text(j, "timestamp");
    v.interfaceName = jsonfield::text(j, "interfaceName");
    v.subnet = jsonfield::text(j, "subnet");
    v.vendor = jsonfield::text(j, "vendor");
    v.product = jsonfield::text(j, "product");
    v.productDescription = jsonfield::text(j, "productDescription");
    v.status = jsonfield::text(j, "status");
}

void from_json(const tdl::Json& j, SharedEvidence& v) {
    EvidenceRecord record;
    from_json(j, record);
    v = SharedEvidence(std::move(record));
}

void from_json(const tdl::Json& j, Device& v) {
    v = Device{};
    v.name = jsonfield::text(j, "name");
    v.product = jsonfield::text(j, "product");
    v.productDescription = jsonfield::text(j, "productDescription");
    v.vendor = jsonfield::text(j, "vendor");
    v.interfaceName = jsonfield::text(j, "interfaceName");
    v.subnet = jsonfield::text(j, "subnet");
    v.ip = jsonfield::text(j, "ip");
    v.mac = jsonfield::text(j, "mac");
    v.reportedMac = jsonfield::text(j, "reportedMac");
    v.oui = jsonfield::text(j, "oui");
    v.hostnames = jsonfield::texts(j, "hostnames");
    v.primaryHostname = jsonfield::text(j, "primaryHostname");
    v.services = records<ServiceRecord>(j, "services");
    v.openPorts = jsonfield::integers(j, "openPorts");
    v.source = jsonfield::text(j, "source");
    v.sources = jsonfield::texts(j, "sources");
    v.confidence = jsonfield::text(j, "confidence");
    v.status = jsonfield::text(j, "status");
    v.lastSeen = jsonfield::text(j, "lastSeen");
    v.evidence = records<SharedEvidence>(j, "evidence");
}

void from_json(const tdl::Json& j, ScanResult& v) {
    v = ScanResult{};
    v.interfaces = records<InterfaceInfo>(j, "interfaces");
    v.devices = records<Device>(j, "devices");
}

}  // namespace locator
