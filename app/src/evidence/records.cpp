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

bool isNameSource(std::string_view source) {
    return source == kSourceReverseDns || source == kSourceNetbios || source == kSourceLlmnr;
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

// Each record's members in their fixed order, once, for reading and both ways of writing:
// io(...) for a member that is always written, io.omitEmpty(...) for one left out when
// empty.
template <class IO, class R>
requires jsonfield::RecordOf<R, ServiceRecord>
void members(IO& io, R& v) {
    io("name", v.name);
    io("type", v.type);
    io("domain", v.domain);
    io("hostname", v.hostname);
    io("ip", v.ip);
    io("port", v.port);
    io.omitEmpty("txt", v.txt);
    io("source", v.source);
    io("timestamp", v.timestamp);
}

template <class IO, class R>
requires jsonfield::RecordOf<R, EvidenceRecord>
void members(IO& io, R& v) {
    io("source", v.source);
    io("ip", v.ip);
    io("mac", v.mac);
    io.omitEmpty("reportedMac", v.reportedMac);
    io("hostname", v.hostname);
    io.omitEmpty("hostnames", v.hostnames);
    io.omitEmpty("services", v.services);
    io.omitEmpty("serviceRecords", v.serviceRecords);
    io.omitEmpty("openPorts", v.openPorts);
    io("confidence", v.confidence);
    io("timestamp", v.timestamp);
    io.omitEmpty("interfaceName", v.interfaceName);
    io.omitEmpty("subnet", v.subnet);
    io.omitEmpty("vendor", v.vendor);
    io.omitEmpty("product", v.product);
    io.omitEmpty("productDescription", v.productDescription);
    io.omitEmpty("status", v.status);
}

template <class IO, class R>
requires jsonfield::RecordOf<R, Device>
void members(IO& io, R& v) {
    io("name", v.name);
    io("product", v.product);
    io.omitEmpty("productDescription", v.productDescription);
    io("vendor", v.vendor);
    io("interfaceName", v.interfaceName);
    io("subnet", v.subnet);
    io("ip", v.ip);
    io("mac", v.mac);
    io.omitEmpty("reportedMac", v.reportedMac);
    io("oui", v.oui);
    io.omitEmpty("macVendor", v.macVendor);
    io.omitEmpty("hostnames", v.hostnames);
    io("primaryHostname", v.primaryHostname);
    io.omitEmpty("services", v.services);
    io.omitEmpty("openPorts", v.openPorts);
    io("source", v.source);
    io.omitEmpty("sources", v.sources);
    io("confidence", v.confidence);
    io("status", v.status);
    io.omitEmpty("lastSeen", v.lastSeen);
    io.omitEmpty("evidence", v.evidence);
    io.omitEmpty("diagnostics", v.diagnostics);
}

namespace {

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
    void operator()(const char* key, const T& v) {
        w.key(key);
        value(v);
    }
    template <class T>
    void omitEmpty(const char* key, const T& v) {
        if (!v.empty()) (*this)(key, v);
    }
};

}  // namespace

void to_json(tdl::Json& j, const ServiceRecord& v) { jsonfield::write(j, v); }

void to_json(tdl::Json& j, const EvidenceRecord& v) { jsonfield::write(j, v); }

void to_json(tdl::Json& j, const SharedEvidence& v) { to_json(j, *v); }

void to_json(tdl::Json& j, const Device& v) { jsonfield::write(j, v); }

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

void from_json(const tdl::Json& j, ServiceRecord& v) { jsonfield::read(j, v); }

void from_json(const tdl::Json& j, EvidenceRecord& v) { jsonfield::read(j, v); }

void from_json(const tdl::Json& j, SharedEvidence& v) {
    EvidenceRecord record;
    from_json(j, record);
    v = SharedEvidence(std::move(record));
}

void from_json(const tdl::Json& j, Device& v) { jsonfield::read(j, v); }

void from_json(const tdl::Json& j, ScanResult& v) {
    v = ScanResult{};
    jsonfield::TreeReader in{j};
    in("interfaces", v.interfaces);
    in("devices", v.devices);
}

}  // namespace locator
