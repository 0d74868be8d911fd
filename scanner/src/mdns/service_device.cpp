#include "mdns/service_device.hpp"

#include <re2/re2.h>

#include "macutil/mac.hpp"
#include "subnet/subnet.hpp"
#include "tdl/json.hpp"
#include "tdl/strings.hpp"
#include "tdl/time.hpp"

namespace scanner::mdns {

namespace {
const RE2& teskServiceName() {
    static const RE2 re(R"(^Tesk\s+(\S+)\s+(.+)\s+\(([^)]+)\)$)");
    return re;
}
const RE2& teskNameText() {
    static const RE2 re(R"((?i)\btesk\b)");
    return re;
}
const RE2& teskOUIText() {
    static const RE2 re(R"((?i)(?:^|[^0-9a-f])((?:02[:-]?7b[:-]?3d)(?:[:-]?[0-9a-f]{2}){3})(?:[^0-9a-f]|$))");
    return re;
}
}  // namespace

std::string teskMACFromText(std::string_view text) {
    std::string t = tdl::trim(text);
    std::string mac;
    if (!RE2::PartialMatch(t, teskOUIText(), &mac)) return "";
    auto n = macutil::Normalize(mac);
    return n ? *n : "";
}

bool isTeskService(std::string_view name) {
    std::string n = tdl::trim(name);
    return RE2::PartialMatch(n, teskServiceName()) || RE2::PartialMatch(n, teskNameText()) ||
           !teskMACFromText(n).empty();
}

ServiceName parseServiceName(std::string_view name) {
    std::string n = tdl::trim(name);
    if (n.empty()) return {};
    std::string product, displayName, mac;
    if (RE2::FullMatch(n, teskServiceName(), &product, &displayName, &mac)) {
        auto normalized = macutil::Normalize(mac);
        return {tdl::trim(product), tdl::trim(displayName), normalized ? *normalized : ""};
    }
    return {"", n, teskMACFromText(n)};
}

std::optional<InterfaceInfo> matchingInterface(const std::vector<InterfaceInfo>& interfaces, std::string_view address,
                                               const Service& service, bool allowRemote) {
    bool hasAddress = subnet::isIP(address);
    auto v4 = subnet::parseIPv4(address);
    auto eligible = [&](const InterfaceInfo& entry) {
        return service.InterfaceName.empty() || entry.name == service.InterfaceName;
    };
    auto notOwnAddress = [&](const InterfaceInfo& entry) {
        auto own = subnet::parseIPv4(entry.ip);
        return !(own && v4 && *own == *v4);
    };
    for (const auto& entry : interfaces) {
        if (!eligible(entry)) continue;
        if (allowRemote || !hasAddress) return entry;
        if (v4 && notOwnAddress(entry) && subnet::UsableHost(entry.cidr, *v4)) return entry;
    }
    // A maker service outside every selected network still belongs somewhere; it takes
    // the first entry only when no entry's network holds its address, so one on a second
    // network is never filed under the first.
    if (v4 && isTeskService(service.Name)) {
        for (const auto& entry : interfaces) {
            if (eligible(entry) && notOwnAddress(entry)) return entry;
        }
    }
    return std::nullopt;
}

ServiceRecord serviceRecord(const Service& service, const std::string& ip, const std::string& hostname,
                            const std::string& source) {
    ServiceRecord r;
    r.name = service.Name;
    r.type = service.Type;
    r.domain = service.Domain;
    r.hostname = hostname;
    r.ip = ip;
    r.port = service.Port;
    if (service.TXT) r.txt = *service.TXT;
    r.source = source;
    auto at = service.DiscoveredAt == std::chrono::system_clock::time_point{} ? std::chrono::system_clock::now()
                                                                              : service.DiscoveredAt;
    r.timestamp = tdl::formatRFC3339(at);
    return r;
}

size_t boundTXT(std::map<std::string, std::string>& txt) {
    auto written = [](const std::string& text) { return tdl::dumpCompact(tdl::Json(text)).size(); };
    size_t total = 2;  // the braces
    size_t dropped = 0;
    for (auto it = txt.begin(); it != txt.end();) {
        size_t size = written(it->first) + written(it->second) + 2;  // the colon and a comma
        if (total + size > kMaxServiceTXTBytes) {
            it = txt.erase(it);
            ++dropped;
            continue;
        }
        total += size;
        ++it;
    }
    return dropped;
}

ServiceDeviceResult deviceFromServiceDetailed(const std::vector<InterfaceInfo>& interfaces, const Service& service,
                                              bool allowRemote) {
    bool hasAddress = subnet::isIP(service.IP);
    bool maker = isTeskService(service.Name);
    if (!hasAddress && !allowRemote && !maker) return {std::nullopt, "missing_ipv4_for_local_non_tesk_service"};
    auto iface = matchingInterface(interfaces, service.IP, service, allowRemote);
    if (!iface) return {std::nullopt, "no_matching_interface"};

    ServiceName parsed = parseServiceName(service.Name);
    std::string oui;
    if (!parsed.mac.empty()) {
        auto n = macutil::Normalize(parsed.mac);
        if (n) {
            parsed.mac = *n;
            oui = n->substr(0, 8);
        } else {
            parsed.mac.clear();
        }
    }
    auto v4 = subnet::parseIPv4(service.IP);
    std::string ipText = v4 ? subnet::formatIPv4(*v4) : "";
    bool complete = !ipText.empty() && !parsed.mac.empty();
    std::string hostname = tdl::trim(service.Host);
    std::string source = allowRemote ? "dns_sd" : "mdns";

    Device d;
    d.name = parsed.name;
    d.product = parsed.product;
    d.vendor = "Unknown";
    d.interfaceName = iface->name;
    d.subnet = iface->cidr;
    d.ip = ipText;
    d.mac = parsed.mac;
    d.oui = oui;
    if (!hostname.empty()) d.hostnames = {hostname};
    d.primaryHostname = hostname;
    d.services = {serviceRecord(service, ipText, hostname, source)};
    size_t txtDropped = boundTXT(d.services[0].txt);
    d.source = source;
    d.sources = {source};
    d.confidence = complete ? "high" : "low";
    d.status = complete ? "complete" : "partial";
    return {std::move(d), "", txtDropped};
}

std::pair<Device, bool> DeviceSet::add(const Device& d) {
    std::lock_guard lock(mu_);
    return devicesByKey_.Add(d);
}

std::vector<Device> DeviceSet::values() const {
    std::lock_guard lock(mu_);
    return devicesByKey_.Values();
}

}  // namespace scanner::mdns
