#include "mdns/packet_services.hpp"

#include "tdl/strings.hpp"
#include "tdl/time.hpp"

namespace scanner::mdns {

namespace {
std::string trimDots(std::string_view s) {
    std::string_view v = tdl::trimView(s);
    while (!v.empty() && v.front() == '.') v.remove_prefix(1);
    while (!v.empty() && v.back() == '.') v.remove_suffix(1);
    return std::string(v);
}

std::string dropOneTrailingDot(std::string_view s) {
    if (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return std::string(s);
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

ServiceDiscoveryDiagnosticEvent stage(const char* name) {
    ServiceDiscoveryDiagnosticEvent e;
    e.stage = name;
    return e;
}
}  // namespace

std::string serviceQueryName(std::string_view serviceType, std::string_view domain) {
    std::string type = dropOneTrailingDot(tdl::trimView(serviceType));
    std::string d = trimDots(domain);
    if (d.empty()) return ensureTrailingDot(type);
    return ensureTrailingDot(type + "." + d);
}

std::string instanceDisplayName(std::string_view instance, std::string_view serviceType, std::string_view domain) {
    std::string inst = ensureTrailingDot(instance);
    if (inst.empty()) return "";
    std::string suffix = ensureTrailingDot(dropOneTrailingDot(serviceType) + "." + trimDots(domain));
    std::string canonInst = canonicalDNSName(inst);
    std::string canonSuffix = canonicalDNSName(suffix);
    // Lower-casing keeps byte lengths, so the canonical suffix length cuts the original.
    if (endsWith(canonInst, canonSuffix)) {
        return dropOneTrailingDot(std::string_view(inst).substr(0, inst.size() - canonSuffix.size()));
    }
    return dropOneTrailingDot(inst);
}

PacketServiceSet::PacketServiceSet(std::string_view queryName, std::string_view serviceType, std::string_view domain)
    : queryName_(canonicalDNSName(queryName)),
      serviceType_(ensureTrailingDot(serviceType)),
      domain_(ensureTrailingDot(domain)) {}

bool PacketServiceSet::matchesInstance(std::string_view name) const {
    std::string c = canonicalDNSName(name);
    if (c.empty() || c == queryName_) return false;
    return endsWith(c, queryName_);
}

PacketService* PacketServiceSet::ensure(std::string_view name, std::vector<std::string>* labels) {
    std::string key = canonicalDNSName(name);
    auto it = instances_.find(key);
    if (it != instances_.end()) {
        if (labels != nullptr && it->second.instanceLabels.empty()) it->second.instanceLabels = std::move(*labels);
        return &it->second;
    }
    if (instances_.size() >= kMaxSessionInstances) return nullptr;
    PacketService s;
    s.instance = ensureTrailingDot(name);
    if (labels != nullptr) s.instanceLabels = std::move(*labels);
    return &instances_.emplace(std::move(key), std::move(s)).first->second;
}

void PacketServiceSet::setHost(const std::string& key, PacketService& s, std::string host) {
    if (host == s.host) return;
    if (!s.host.empty()) {
        auto it = byHost_.find(canonicalDNSName(s.host));
        if (it != byHost_.end()) {
            it->second.erase(key);
            if (it->second.empty()) byHost_.erase(it);
        }
    }
    s.host = std::move(host);
    byHost_[canonicalDNSName(s.host)].insert(key);
}

void PacketServiceSet::emitDiagnostic(ServiceDiscoveryDiagnosticEvent e) const {
    if (!diagnostic) return;
    e.timestamp = tdl::nowRFC3339();
    e.source = source;
    e.backend = backend;
    e.interfaceName = interfaceName;
    e.interfaceIP = interfaceIP;
    e.interfaceIndex = interfaceIndex;
    e.serviceType = serviceType_;
    e.domain = domain_;
    (void)diagnostic(e);
}

std::optional<Service> PacketServiceSet::convert(const PacketService& s) const {
    if (s.instance.empty() || s.host.empty() || s.ip.empty()) return std::nullopt;
    Service out;
    out.Name = instanceDisplayName(s.instance, serviceType_, domain_);
    out.Type = serviceType_;
    out.Domain = domain_;
    out.Host = s.host;
    out.IP = s.ip;
    out.Port = s.port;
    out.TXT = s.txt;
    out.InterfaceIndex = interfaceIndex;
    out.InterfaceName = interfaceName;
    out.DiscoveredAt = std::chrono::system_clock::now();
    return out;
}

std::vector<Service> PacketServiceSet::addPacket(Bytes packet) {
    auto records = parseDNSRecords(packet);
    if (!records) return {};  // a datagram that does not parse says nothing

    std::unordered_map<std::string, std::string> ipv4, ipv6;
    for (const auto& r : *records) {
        if (r.type == dnsTypeA) {
            std::string a = dnsRecordA(r.data);
            if (a.empty()) continue;
            ipv4[canonicalDNSName(r.name)] = a;
            auto e = stage("a_resolved");
            e.hostname = r.name;
            e.ip = a;
            emitDiagnostic(std::move(e));
        } else if (r.type == dnsTypeAAAA) {
            std::string a = dnsRecordAAAA(r.data);
            if (a.empty()) continue;
            ipv6[canonicalDNSName(r.name)] = a;
            auto e = stage("aaaa_resolved");
            e.hostname = r.name;
            e.ipv6 = a;
            emitDiagnostic(std::move(e));
        }
    }

    // Instances this datagram touched (by instance key); only they, and the instances whose
    // host got an address here, can change or become ready.
    std::unordered_set<std::string> candidates;
    for (const auto& r : *records) {
        if (r.type == dnsTypePTR) {
            if (canonicalDNSName(r.name) != queryName_) continue;
            std::vector<std::string> labels;
            auto target = dnsRecordName(packet, r, &labels);
            if (!target || target->empty()) continue;
            PacketService* s = ensure(*target, &labels);
            if (s == nullptr) continue;
            candidates.insert(canonicalDNSName(*target));
            auto e = stage("ptr_discovered");
            e.serviceName = instanceDisplayName(s->instance, serviceType_, domain_);
            emitDiagnostic(std::move(e));
        } else if (r.type == dnsTypeTXT) {
            if (!matchesInstance(r.name)) continue;
            auto txt = parseTXTRecord(r.data);
            if (!txt) continue;
            PacketService* s = ensure(r.name);
            if (s == nullptr) continue;
            candidates.insert(canonicalDNSName(r.name));
            s->txt = std::move(*txt);
            s->txtResolved = true;
            auto e = stage("txt_resolved");
            e.serviceName = instanceDisplayName(s->instance, serviceType_, domain_);
            emitDiagnostic(std::move(e));
        } else if (r.type == dnsTypeSRV) {
            if (!matchesInstance(r.name)) continue;
            auto srv = dnsRecordSRV(packet, r);
            if (!srv) continue;
            PacketService* s = ensure(r.name);
            if (s == nullptr) continue;
            std::string key = canonicalDNSName(r.name);
            candidates.insert(key);
            const auto& [target, port] = *srv;
            setHost(key, *s, ensureTrailingDot(target));
            std::string hostKey = canonicalDNSName(target);
            if (auto it = ipv4.find(hostKey); it != ipv4.end()) s->ip = it->second;
            if (auto it = ipv6.find(hostKey); it != ipv6.end()) s->ipv6 = it->second;
            s->port = port;
            auto e = stage("srv_resolved");
            e.serviceName = instanceDisplayName(s->instance, serviceType_, domain_);
            e.hostname = target;
            e.port = port;
            emitDiagnostic(std::move(e));
        }
    }

    for (const auto* addresses : {&ipv4, &ipv6}) {
        for (const auto& [host, addr] : *addresses) {
            if (auto it = byHost_.find(host); it != byHost_.end()) {
                candidates.insert(it->second.begin(), it->second.end());
            }
        }
    }
    for (const auto& key : candidates) {
        auto found = instances_.find(key);
        if (found == instances_.end()) continue;
        PacketService& s = found->second;
        if (s.host.empty()) continue;
        std::string hostKey = canonicalDNSName(s.host);
        if (s.ip.empty()) {
            if (auto it = ipv4.find(hostKey); it != ipv4.end()) s.ip = it->second;
        }
        if (s.ipv6.empty()) {
            if (auto it = ipv6.find(hostKey); it != ipv6.end()) s.ipv6 = it->second;
        }
        if (s.hostnameOutcome.empty() && (!s.ip.empty() || !s.ipv6.empty())) {
            s.hostnameOutcome = "success";
            auto e = stage("hostname_resolution");
            e.outcome = "success";
            e.serviceName = instanceDisplayName(s.instance, serviceType_, domain_);
            e.hostname = s.host;
            e.ip = s.ip;
            e.ipv6 = s.ipv6;
            emitDiagnostic(std::move(e));
        }
    }

    std::vector<Service> ready;
    for (const auto& key : candidates) {
        auto found = instances_.find(key);
        if (found == instances_.end()) continue;
        auto svc = convert(found->second);
        if (!svc) continue;
        std::string k = svc->Name + "|" + svc->Host + "|" + svc->IP;
        if (emitted_.insert(std::move(k)).second) ready.push_back(std::move(*svc));
    }
    return ready;
}

void appendPendingDNSQuery(std::vector<std::vector<uint8_t>>& list, std::string_view name, uint16_t qtype,
                           SteadyTime& lastSent, SteadyTime now) {
    if (tdl::trimView(name).empty()) return;
    if (lastSent != SteadyTime{} && now - lastSent < mdnsFollowUpRetryWindow) return;
    auto q = dnsQuery(name, qtype, true);
    if (!q) return;
    lastSent = now;
    list.push_back(std::move(*q));
}

namespace {
// Like appendPendingDNSQuery, for an instance whose wire labels are known.
void appendInstanceQuery(std::vector<std::vector<uint8_t>>& list, const PacketService& s, uint16_t qtype,
                         SteadyTime& lastSent, SteadyTime now) {
    if (s.instanceLabels.empty()) return appendPendingDNSQuery(list, s.instance, qtype, lastSent, now);
    if (lastSent != SteadyTime{} && now - lastSent < mdnsFollowUpRetryWindow) return;
    auto q = dnsQueryLabels(s.instanceLabels, qtype, true);
    if (!q) return;
    lastSent = now;
    list.push_back(std::move(*q));
}
}  // namespace

std::vector<std::vector<uint8_t>> PacketServiceSet::pendingQueriesAt(SteadyTime now) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& [key, s] : instances_) {
        if (s.host.empty()) {
            appendInstanceQuery(out, s, dnsTypeSRV, s.lastSRVQueryAt, now);
            if (!s.txtResolved) appendInstanceQuery(out, s, dnsTypeTXT, s.lastTXTQueryAt, now);
            continue;
        }
        if (s.ip.empty()) appendPendingDNSQuery(out, s.host, dnsTypeA, s.lastAQueryAt, now);
        if (s.ipv6.empty()) appendPendingDNSQuery(out, s.host, dnsTypeAAAA, s.lastAAAAQueryAt, now);
    }
    // Instances sharing a host would ask the same question: send it once.
    std::unordered_set<std::string> seen;
    std::erase_if(out,
                  [&](const std::vector<uint8_t>& q) { return !seen.insert(std::string(q.begin(), q.end())).second; });
    return out;
}

void PacketServiceSet::emitPendingResolutionFailures() {
    for (auto& [key, s] : instances_) {
        if (s.host.empty() || !s.hostnameOutcome.empty() || !s.ip.empty() || !s.ipv6.empty()) continue;
        s.hostnameOutcome = "failure";
        auto e = stage("hostname_resolution");
        e.outcome = "failure";
        e.reason = "no_ip_record_resolved_before_timeout";
        e.serviceName = instanceDisplayName(s.instance, serviceType_, domain_);
        e.hostname = s.host;
        emitDiagnostic(std::move(e));
    }
}

std::vector<Service> PacketServiceSet::services() const {
    std::vector<Service> out;
    for (const auto& [key, s] : instances_) {
        if (auto svc = convert(s)) out.push_back(std::move(*svc));
    }
    return out;
}

}  // namespace scanner::mdns
