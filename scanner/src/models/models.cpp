#include "models/models.hpp"

namespace scanner {

using tdl::Json;

namespace {
// Each record's members in their order, once: out.put for a member always written,
// out.putIf for one left out when empty (or zero). The trees and the diagnostic's text
// are written from these lists, so the forms cannot drift apart.
template <class Out>
void members(Out& out, const InterfaceInfo& v) {
    out.put("name", v.name);
    out.put("ip", v.ip);
    out.put("cidr", v.cidr);
}

template <class Out>
void members(Out& out, const ServiceRecord& v) {
    out.put("name", v.name);
    out.put("type", v.type);
    out.put("domain", v.domain);
    out.put("hostname", v.hostname);
    out.put("ip", v.ip);
    out.put("port", v.port);
    out.putIf("txt", v.txt);
    out.put("source", v.source);
    out.put("timestamp", v.timestamp);
}

template <class Out>
void members(Out& out, const Device& v) {
    out.put("name", v.name);
    out.put("product", v.product);
    out.put("vendor", v.vendor);
    out.put("interfaceName", v.interfaceName);
    out.put("subnet", v.subnet);
    out.put("ip", v.ip);
    out.put("mac", v.mac);
    out.put("oui", v.oui);
    out.putIf("hostnames", v.hostnames);
    out.put("primaryHostname", v.primaryHostname);
    out.putIf("services", v.services);
    out.put("source", v.source);
    out.putIf("sources", v.sources);
    out.put("confidence", v.confidence);
    out.put("status", v.status);
}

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

bool isEmpty(long long v) { return v == 0; }
template <class C>
requires requires(const C& c) { c.empty(); }
bool isEmpty(const C& v) { return v.empty(); }

struct TreeOut {
    Json& j;
    static Json tree(const std::string& v) { return v; }
    static Json tree(long long v) { return v; }
    static Json tree(const std::vector<std::string>& v) { return v; }
    static Json tree(const std::map<std::string, std::string>& v) {
        Json o = Json::object();
        for (const auto& [k, text] : v) o[k] = text;
        return o;
    }
    template <class Record>
    static Json tree(const std::vector<Record>& v) {
        Json a = Json::array();
        for (const auto& r : v) a.push_back(toJson(r));
        return a;
    }
    template <class T>
    void put(const char* key, const T& v) {
        j[key] = tree(v);
    }
    template <class T>
    void putIf(const char* key, const T& v) {
        if (!isEmpty(v)) put(key, v);
    }
};

struct TextOut {
    tdl::JsonWriter& w;
    void put(const char* key, const std::string& v) {
        w.key(key);
        w.string(v);
    }
    void put(const char* key, long long v) {
        w.key(key);
        w.integer(v);
    }
    template <class T>
    void putIf(const char* key, const T& v) {
        if (!isEmpty(v)) put(key, v);
    }
};

template <class Record>
Json treeOf(const Record& v) {
    Json j = Json::object();
    TreeOut out{j};
    members(out, v);
    return j;
}
}  // namespace

Json toJson(const InterfaceInfo& v) { return treeOf(v); }

Json toJson(const std::vector<InterfaceInfo>& v) { return TreeOut::tree(v); }

Json toJson(const ServiceRecord& v) { return treeOf(v); }

Json toJson(const Device& v) { return treeOf(v); }

Json toJson(const ScanResult& v) {
    Json j = Json::object();
    j["interfaces"] = toJson(v.interfaces);
    j["devices"] = TreeOut::tree(v.devices);
    return j;
}

Json toJson(const ServiceDiscoveryDiagnosticEvent& v) { return treeOf(v); }

void writeJson(tdl::JsonWriter& w, const ServiceDiscoveryDiagnosticEvent& v) {
    w.beginObject();
    TextOut out{w};
    members(out, v);
    w.endObject();
}

}  // namespace scanner
