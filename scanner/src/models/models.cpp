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

Json toJson(const ServiceDiscoveryDiagnosticEvent& v) {
    Json j = Json::object();
    j["timestamp"] = v.timestamp;
    j["source"] = v.source;
    j["backend"] = v.backend;
    j["stage"] = v.stage;
    putIf(j, "interfaceName", v.interfaceName);
    putIf(j, "interfaceIP", v.interfaceIP);
    putIf(j, "interfaceIndex", v.interfaceIndex);
    putIf(j, "serviceType", v.serviceType);
    putIf(j, "domain", v.domain);
    putIf(j, "timeoutMs", v.timeoutMs);
    putIf(j, "serviceName", v.serviceName);
    putIf(j, "hostname", v.hostname);
    putIf(j, "ip", v.ip);
    putIf(j, "ipv6", v.ipv6);
    putIf(j, "port", v.port);
    putIf(j, "product", v.product);
    putIf(j, "mac", v.mac);
    putIf(j, "status", v.status);
    putIf(j, "outcome", v.outcome);
    putIf(j, "reason", v.reason);
    putIf(j, "detail", v.detail);
    return j;
}

}  // namespace scanner
