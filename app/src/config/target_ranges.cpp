#include "config/target_ranges.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "config/ipv4.hpp"
#include "tdl/strings.hpp"

namespace locator {

tdl::Result<TargetRange> parseTargetRange(std::string_view text) {
    std::string t = tdl::trim(text);
    if (size_t slash = t.find('/'); slash != std::string::npos) {
        std::string_view address = std::string_view(t).substr(0, slash);
        auto prefix = tdl::parseInt(std::string_view(t).substr(slash + 1));
        if (!prefix || *prefix < 1 || *prefix > 32 || !isIPv4(address)) return tdl::fail(kTargetCIDRMessage);
        int p = static_cast<int>(*prefix);
        return TargetRange{"cidr", t, networkAddress(address, p), broadcastAddress(address, p), p};
    }
    size_t dash = t.find('-');
    if (dash == std::string::npos) {
        if (!isIPv4(t)) return tdl::fail(kTargetSingleMessage);
        return TargetRange{"single", t, t, t, 32};
    }
    std::string start = tdl::trim(std::string_view(t).substr(0, dash));
    std::string end = tdl::trim(std::string_view(t).substr(dash + 1));
    if (!isIPv4(start) || !isIPv4(end)) return tdl::fail(kTargetRangeMessage);
    if (ipToNumber(end) < ipToNumber(start)) return tdl::fail(kTargetRangeOrderMessage);
    return TargetRange{"range", t, start, end, 0};
}

tdl::Result<std::vector<TargetRange>> parseTargetRanges(std::string_view text) {
    std::vector<TargetRange> ranges;
    size_t start = 0;
    while (start <= text.size()) {
        size_t sep = text.find_first_of(",;\n", start);
        std::string_view piece = text.substr(start, sep == std::string_view::npos ? text.npos : sep - start);
        if (!tdl::trimView(piece).empty()) {
            auto range = parseTargetRange(piece);
            if (!range) return std::unexpected(range.error());
            ranges.push_back(std::move(*range));
        }
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    return uniqueTargetRanges(ranges);
}

std::vector<TargetRange> uniqueTargetRanges(const std::vector<TargetRange>& ranges) {
    std::vector<TargetRange> out;
    std::unordered_set<std::string> seen;
    for (const auto& r : ranges) {
        std::string key = fmt::format("{}|{}|{}|{}", r.kind, r.startIP, r.endIP, r.prefixLength);
        if (seen.insert(std::move(key)).second) out.push_back(r);
    }
    return out;
}

tdl::Result<std::vector<TargetRange>> requestedTargetRanges(std::string_view targetText, const ScanSettings& settings) {
    auto ranges = parseTargetRanges(targetText);
    if (!ranges || !ranges->empty()) return ranges;
    if (settings.scope == "custom" && !tdl::trimView(settings.customScope).empty()) {
        return parseTargetRanges(settings.customScope);
    }
    return std::vector<TargetRange>{};
}

tdl::Result<bool> hasExplicitTargetRanges(std::string_view targetText, const ScanSettings& settings) {
    auto ranges = requestedTargetRanges(targetText, settings);
    if (!ranges) return std::unexpected(ranges.error());
    return !ranges->empty();
}

int localScopePrefixLength(const ScanSettings& settings) {
    if (settings.scope == "22") return 22;
    if (settings.scope == "23") return 23;
    return 24;
}

std::vector<TargetRange> localInterfaceRanges(const std::vector<InterfaceInfo>& interfaces,
                                              const ScanSettings& settings) {
    int prefix = localScopePrefixLength(settings);
    std::vector<TargetRange> out;
    for (const auto& iface : interfaces) {
        // Without an address there is no subnet; its zero value would sweep 0.0.0.0/24.
        if (!isIPv4(iface.ip)) continue;
        out.push_back(cidrFromIP(iface.ip, prefix));
    }
    return out;
}

tdl::Result<std::vector<TargetRange>> targetRangesForScan(const std::vector<InterfaceInfo>& interfaces,
                                                          std::string_view targetText, const ScanSettings& settings) {
    auto ranges = requestedTargetRanges(targetText, settings);
    if (!ranges || !ranges->empty()) return ranges;
    return localInterfaceRanges(interfaces, settings);
}

tdl::Result<std::vector<ActiveProbePlan>> activeArpProbePlans(const std::vector<InterfaceInfo>& interfaces,
                                                              std::string_view targetText,
                                                              const ScanSettings& settings) {
    auto ranges = requestedTargetRanges(targetText, settings);
    if (!ranges) return std::unexpected(ranges.error());
    std::vector<ActiveProbePlan> plans;
    // The active sweep only serves local subnets; named targets are left to the TCP probe.
    if (!ranges->empty()) return plans;
    int prefix = localScopePrefixLength(settings);
    for (const auto& iface : interfaces) {
        if (!isIPv4(iface.ip)) continue;
        plans.push_back(ActiveProbePlan{iface, prefix, iface.ip});
    }
    return plans;
}

std::vector<ActiveProbePlan> neighbourDiscoveryPlans(const std::vector<ActiveProbePlan>& plans) {
    std::vector<ActiveProbePlan> out = plans;
    for (auto& plan : out) {
        const int own = interfacePrefixLength(plan.iface).value_or(32);
        plan.prefixLength = std::max(std::min(plan.prefixLength, own), kWidestNeighbourPrefix);
    }
    return out;
}

std::optional<int> interfacePrefixLength(const InterfaceInfo& iface) {
    const std::string_view cidr = iface.cidr;
    const auto slash = cidr.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto bits = tdl::parseInt(cidr.substr(slash + 1));
    if (!bits || *bits < 0 || *bits > 32) return std::nullopt;
    return static_cast<int>(*bits);
}

std::pair<std::uint32_t, std::uint32_t> hostSpan(std::string_view ip, int prefixLength) {
    const std::uint32_t mask = prefixMask(prefixLength);
    const std::uint32_t network = ipToNumber(ip) & mask;
    const std::uint32_t broadcast = network | ~mask;
    if (prefixLength >= 31) return {network, broadcast};
    return {network + 1, broadcast - 1};
}

TargetRange cidrFromIP(std::string_view ip, int prefixLength) {
    return TargetRange{"cidr", fmt::format("{}/{}", ip, prefixLength), networkAddress(ip, prefixLength),
                       broadcastAddress(ip, prefixLength), prefixLength};
}

std::int64_t targetHostCount(const TargetRange& range) {
    std::int64_t count = std::int64_t{ipToNumber(range.endIP)} - std::int64_t{ipToNumber(range.startIP)} + 1;
    return std::max<std::int64_t>(count, 0);
}

std::int64_t totalTargetHostCount(const std::vector<TargetRange>& ranges) {
    std::int64_t total = 0;
    for (const auto& r : ranges) total += targetHostCount(r);
    return total;
}

tdl::Result<std::vector<std::string>> hostsInRange(const TargetRange& range, std::int64_t limit) {
    std::int64_t count = targetHostCount(range);
    if (count > limit) {
        return tdl::fail(
            fmt::format("Target range has {} addresses. Narrow the range or disable Office Safe Mode.", count));
    }
    std::int64_t first = ipToNumber(range.startIP);
    std::int64_t last = first + count - 1;
    if (range.kind == "cidr" && range.prefixLength != 32) {
        ++first;
        --last;
    }
    std::vector<std::string> hosts;
    if (last >= first) hosts.reserve(static_cast<size_t>(last - first + 1));
    for (std::int64_t n = first; n <= last; ++n) hosts.push_back(numberToIP(static_cast<std::uint32_t>(n)));
    return hosts;
}

tdl::Status ensureRangesAllowed(const std::vector<TargetRange>& ranges, const EffectiveScanProfile& profile) {
    std::int64_t total = totalTargetHostCount(ranges);
    std::int64_t limit = profile.hostLimit;
    if (total <= limit) return {};
    const char* phrase = ranges.size() == 1 ? "Target range has" : "Target ranges have";
    if (profile.officeSafeMode) {
        return tdl::fail(
            fmt::format("Office Safe Mode limits a single scan to {} target addresses. {} {} addresses total. "
                        "Narrow the ranges or turn Office Safe Mode off.",
                        limit, phrase, total));
    }
    return tdl::fail(
        fmt::format("Target ranges are too large for this build. {} {} addresses total. "
                    "Narrow the ranges to {} addresses or fewer before scanning.",
                    phrase, total, limit));
}

tdl::Status validateScanTargets(const UnifiedScanOptions& options) {
    ScanSettings settings = normalizeScanSettings(options.settings);
    auto ranges = requestedTargetRanges(options.targetRange, settings);
    if (!ranges) return std::unexpected(ranges.error());
    // Local subnets are checked by the probe itself, once the interfaces are known.
    if (ranges->empty()) return {};
    return ensureRangesAllowed(*ranges, effectiveScanProfile(settings));
}

}  // namespace locator
