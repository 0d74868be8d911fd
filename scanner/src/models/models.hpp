#pragma once
// The helper's output records and their JSON forms (key order and omission rules are
// part of the contract with the application).
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tdl/json.hpp"

namespace scanner {

// What one device may carry. The application reads the helper's lines up to 1 MiB, and a
// peer may answer anything: a 60 KB TXT record of control bytes alone writes as 360 KB,
// each byte as \u00XX. So the TXT attributes of a service are held to kMaxServiceTXTBytes
// as written, and a device to kMaxDeviceServices services and kMaxDeviceHostnames host
// names; names being at most 255 octets (1,530 bytes written), a device line then stays
// under 0.7 MiB. Real devices stay far below: DNS-SD keeps a TXT record under 1,300
// bytes, and a device offers a few instances of one service type.
inline constexpr size_t kMaxServiceTXTBytes = 32 * 1024;
inline constexpr size_t kMaxDeviceServices = 16;
inline constexpr size_t kMaxDeviceHostnames = 16;

struct InterfaceInfo {
    std::string name;
    std::string ip;
    std::string cidr;
    bool operator==(const InterfaceInfo&) const = default;
};

struct ServiceRecord {
    std::string name;
    std::string type;
    std::string domain;
    std::string hostname;
    std::string ip;
    int port = 0;
    std::map<std::string, std::string> txt;  // std::map keeps keys in byte order
    std::string source;
    std::string timestamp;
    bool operator==(const ServiceRecord&) const = default;
};

struct Device {
    std::string name;
    std::string product;
    std::string vendor;
    std::string interfaceName;
    std::string subnet;
    std::string ip;
    std::string mac;
    std::string oui;
    std::vector<std::string> hostnames;
    std::string primaryHostname;
    std::vector<ServiceRecord> services;
    std::string source;
    std::vector<std::string> sources;
    std::string confidence;
    std::string status;
    bool operator==(const Device&) const = default;
};

struct ScanResult {
    std::vector<InterfaceInfo> interfaces;
    std::vector<Device> devices;
};

struct ServiceDiscoveryDiagnosticEvent {
    std::string timestamp;
    std::string source;
    std::string backend;
    std::string stage;
    std::string interfaceName;
    std::string interfaceIP;
    int interfaceIndex = 0;
    std::string serviceType;
    std::string domain;
    long long timeoutMs = 0;
    std::string serviceName;
    std::string hostname;
    std::string ip;
    std::string ipv6;
    int port = 0;
    std::string product;
    std::string mac;
    std::string status;
    std::string outcome;
    std::string reason;
    std::string detail;
};

tdl::Json toJson(const InterfaceInfo& v);
tdl::Json toJson(const ServiceRecord& v);
tdl::Json toJson(const Device& v);
tdl::Json toJson(const ScanResult& v);
tdl::Json toJson(const ServiceDiscoveryDiagnosticEvent& v);
// The same text as tdl::dumpCompact(toJson(v)), written without the tree: the helper
// writes a diagnostic line for every datagram while it listens.
void writeJson(tdl::JsonWriter& w, const ServiceDiscoveryDiagnosticEvent& v);
tdl::Json toJson(const std::vector<InterfaceInfo>& v);

}  // namespace scanner
