#include "engine/options.hpp"

#include <algorithm>
#include <unordered_set>

#include "subnet/subnet.hpp"
#include "tdl/strings.hpp"

namespace scanner {

std::optional<std::string> ParseListenerMode(std::string_view value) {
    std::string v = tdl::toLower(tdl::trimView(value));
    if (v.empty() || v == "legacy" || v == "per-interface" || v == "per_interface") {
        return "legacy";
    }
    if (v == "wildcard" || v == "0.0.0.0") return "wildcard";
    return std::nullopt;
}

std::vector<int> normalizeActiveProbePorts(const std::vector<long long>& ports) {
    std::vector<int> out;
    std::unordered_set<long long> seen;
    for (long long p : ports) {
        if (p < 1 || p > 65535 || !seen.insert(p).second) continue;
        out.push_back(static_cast<int>(p));
    }
    if (out.empty()) return defaultActiveProbePorts;
    return out;
}

std::vector<std::string> normalizeExcludedIPs(const std::vector<std::string>& ips) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& raw : ips) {
        auto addr = subnet::parseIPv4(tdl::trimView(raw));
        if (!addr) continue;
        std::string dotted = subnet::formatIPv4(*addr);
        if (seen.insert(dotted).second) out.push_back(std::move(dotted));
    }
    return out;
}

Options normalizeOptions(Options o) {
    if (o.Timeout <= Millis::zero()) o.Timeout = DefaultTimeout;
    if (o.Concurrency <= 0) o.Concurrency = DefaultConcurrency;
    if (o.MDNSTimeout <= Millis::zero()) o.MDNSTimeout = DefaultMDNSTimeout;
    if (o.NeighbourRate < 1) o.NeighbourRate = DefaultNeighbourRate;
    o.NeighbourRate = std::min(o.NeighbourRate, MaxNeighbourRate);
    o.MDNSListenerMode = ParseListenerMode(o.MDNSListenerMode).value_or("legacy");
    auto ports = normalizeActiveProbePorts(o.ActiveProbePorts);
    o.ActiveProbePorts.assign(ports.begin(), ports.end());
    o.ExcludedIPs = normalizeExcludedIPs(o.ExcludedIPs);
    return o;
}

}  // namespace scanner
