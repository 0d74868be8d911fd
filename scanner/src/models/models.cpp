#include "models/models.hpp"

namespace scanner {

using tdl::Json;

namespace {
void putIf(Json& j, const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
}
void putIf(Json& j, const char* key, long long v) {
    if (v != 0) j[key] = v;
}
void putIf(Json& j, const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) j[key] = v;
}
}  // namespace

Json toJson(const InterfaceInfo& v) {
    Json j = Json::object();
    j["name"] = v.name;
    j["ip"] = v.ip;
    j["cidr"] = v.cidr;
    return j;
}

Json toJson(const std::vector<InterfaceInfo>& v) {
    Json j = Json::array();
    for (const auto& i : v) j.push_back(toJson(i));
    return j;
}

Json toJson(const ServiceRecord& v) {
    Json j = Json::object();
    j["name"] = v.name;
    j["type"] = v.type;
    j["domain"] = v.domain;
    j["hostname"] = v.hostname;
    j["ip"] = v.ip;
    j["port"] = v.port;
    if (!v.txt.empty()) {
        Json txt = Json::object();
        for (const auto& [k, val] : v.txt) txt[k] = val;
        j["txt"] = std::move(txt);
    }
    j["source"] = v.source;
    j["timestamp"] = v.timestamp;
    return j;
}

Json toJson(const Device& v) {
    Json j = Json::object();
    j["name"] = v.name;
    j["product"] = v.product;
    j["vendor"] = v.vendor;
    j["interfaceName"] = v.interfaceName;
    j["subnet"] = v.subnet;
    j["ip"] = v.ip;
    j["mac"] = v.mac;
    j["oui"] = v.oui;
    putIf(j, "hostnames", v.hostnames);
    j["primaryHostname"] = v.primaryHostname;
    if (!v.services.empty()) {
        Json s = Json::array();
        for (const auto& svc : v.services) s.push_back(toJson(svc));
        j["services"] = std::move(s);
    }
    j["source"] = v.source;
    putIf(j, "sources", v.sources);
    j["confidence"] = v.confidence;
    j["status"] = v.status;
    return j;
}

Json toJson(const ScanResult& v) {
    Json j = Json::object();
    j["interfaces"] = toJson(v.interfaces);
    Json d = Json::array();
    for (const auto& dev : v.devices) d.push_back(toJson(dev));
    j["devices"] = std::move(d);
    return j;
}

namespace {
// The diagnostic's members in their order, written as a tree or straight as text: one
// list for both, so the two forms cannot drift apart.
template <class Out>
void members(Out& out, const ServiceDiscoveryDiagnosticEvent& v) {
    out.put("timestamp", v.timestamp);
    out.put("source", v.source);
    out.put("backend", v.backend);
    out.put("stage", v.stage);
    out.putIf("interfaceName", v.interfaceName);
    out.putIf("interfaceIP", v.interfaceIP);
    out.putIf("interfaceIndex", v.interfaceIndex);
    out.putIf("serviceType", v.serviceType);
    out.putIf("domain", v.domain);
    out.putIf("timeoutMs", v.timeoutMs);
    out.putIf("serviceName", v.serviceName);
    out.putIf("hostname", v.hostname);
    out.putIf("ip", v.ip);
    out.putIf("ipv6", v.ipv6);
    out.putIf("port", v.port);
    out.putIf("product", v.product);
    out.putIf("mac", v.mac);
    out.putIf("status", v.status);
    out.putIf("outcome", v.outcome);
    out.putIf("reason", v.reason);
    out.putIf("detail", v.detail);
}

struct TreeOut {
    Json& j;
    void put(const char* key, const std::string& v) { j[key] = v; }
    void putIf(const char* key, const std::string& v) { scanner::putIf(j, key, v); }
    void putIf(const char* key, long long v) { scanner::putIf(j, key, v); }
};

struct TextOut {
    tdl::JsonWriter& w;
    void put(const char* key, const std::string& v) {
        w.key(key);
        w.string(v);
    }
    void putIf(const char* key, const std::string& v) {
        if (!v.empty()) put(key, v);
    }
    void putIf(const char* key, long long v) {
        if (v == 0) return;
        w.key(key);
        w.integer(v);
    }
};
}  // namespace

Json toJson(const ServiceDiscoveryDiagnosticEvent& v) {
    Json j = Json::object();
    TreeOut out{j};
    members(out, v);
    return j;
}

void writeJson(tdl::JsonWriter& w, const ServiceDiscoveryDiagnosticEvent& v) {
    w.beginObject();
    TextOut out{w};
    members(out, v);
    w.endObject();
}

}  // namespace scanner
