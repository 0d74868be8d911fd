#pragma once
// The user's target text as IPv4 ranges, the ranges a scan covers, the active ARP sweep
// plan and the size limits with their user-facing messages. (Result/Status below are
// tdl::Result/tdl::Status; every failure message is shown to the user unchanged.)
//
//   Result<vector<TargetRange>> parseTargetRanges(string_view text);
//   Result<TargetRange>         parseTargetRange(string_view text);
//   vector<TargetRange>         uniqueTargetRanges(const vector<TargetRange>&);
//   Result<vector<TargetRange>> requestedTargetRanges(string_view targetText,
//                                                     const ScanSettings&);
//   Result<bool>                hasExplicitTargetRanges(string_view targetText,
//                                                       const ScanSettings&);
//   int                         localScopePrefixLength(const ScanSettings&);
//   vector<TargetRange>         localInterfaceRanges(const vector<InterfaceInfo>&,
//                                                    const ScanSettings&);
//   Result<vector<TargetRange>> targetRangesForScan(const vector<InterfaceInfo>&,
//                                                   string_view targetText, const ScanSettings&);
//   Result<vector<ActiveProbePlan>>
//                               activeArpProbePlans(const vector<InterfaceInfo>&,
//                                                   string_view targetText, const ScanSettings&);
//   TargetRange                 cidrFromIP(string_view ip, int prefixLength);
//   int64_t                     targetHostCount(const TargetRange&);
//   int64_t                     totalTargetHostCount(const vector<TargetRange>&);
//   Result<vector<string>>      hostsInRange(const TargetRange&, int64_t limit);
//   Status                      ensureRangesAllowed(const vector<TargetRange>&,
//                                                   const EffectiveScanProfile&);
//   Status                      validateScanTargets(const UnifiedScanOptions&);
//                               (bound to the page as ValidateScanTargets)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/interface_info.hpp"
#include "config/scan_settings.hpp"
#include "config/unified_scan_options.hpp"
#include "tdl/error.hpp"

namespace locator {

// One parsed target; internal, never sent to the page.
struct TargetRange {
    std::string kind;      // "single", "range" or "cidr"
    std::string input;     // the trimmed text of this one target
    std::string startIP;   // as typed for "single"/"range"; canonical network address for "cidr"
    std::string endIP;     // as typed for "single"/"range"; canonical broadcast address for "cidr"
    int prefixLength = 0;  // 32 single, 0 range, 1..32 cidr
    bool operator==(const TargetRange&) const = default;
};

// One active ARP sweep: the subnet of iface's own address with prefixLength.
struct ActiveProbePlan {
    InterfaceInfo iface;  // not "interface": Windows headers define that word as a macro
    int prefixLength = 0;
    std::string targetIP;
    bool operator==(const ActiveProbePlan&) const = default;
};

inline constexpr const char* kTargetCIDRMessage = "Target CIDR must look like an IPv4 CIDR, for example 10.0.0.0/24.";
inline constexpr const char* kTargetSingleMessage = "Target must be a single IPv4 address, CIDR, or IP range.";
inline constexpr const char* kTargetRangeMessage =
    "Target range must look like an IPv4 range, for example 10.0.0.10-10.0.0.50.";
inline constexpr const char* kTargetRangeOrderMessage = "Target range start must be lower than the end IP.";

[[nodiscard]] tdl::Result<std::vector<TargetRange>> parseTargetRanges(std::string_view text);
[[nodiscard]] tdl::Result<TargetRange> parseTargetRange(std::string_view text);
[[nodiscard]] std::vector<TargetRange> uniqueTargetRanges(const std::vector<TargetRange>& ranges);

[[nodiscard]] tdl::Result<std::vector<TargetRange>> requestedTargetRanges(std::string_view targetText,
                                                                          const ScanSettings& settings);
[[nodiscard]] tdl::Result<bool> hasExplicitTargetRanges(std::string_view targetText, const ScanSettings& settings);
[[nodiscard]] int localScopePrefixLength(const ScanSettings& settings);
// Interfaces without an IPv4 address are skipped: they have no subnet to cover.
[[nodiscard]] std::vector<TargetRange> localInterfaceRanges(const std::vector<InterfaceInfo>& interfaces,
                                                            const ScanSettings& settings);
[[nodiscard]] tdl::Result<std::vector<TargetRange>> targetRangesForScan(const std::vector<InterfaceInfo>& interfaces,
                                                                        std::string_view targetText,
                                                                        const ScanSettings& settings);
[[nodiscard]] tdl::Result<std::vector<ActiveProbePlan>> activeArpProbePlans(
    const std::vector<InterfaceInfo>& interfaces, std::string_view targetText, const ScanSettings& settings);

// The neighbour discovery's ranges: the plans above, each widened to its interface's own
// subnet when that is larger, but never beyond a /20 (4,094 addresses).
inline constexpr int kWidestNeighbourPrefix = 20;
[[nodiscard]] std::vector<ActiveProbePlan> neighbourDiscoveryPlans(const std::vector<ActiveProbePlan>& plans);
// The prefix length of an interface's own subnet (0..32); none when its cidr names none.
[[nodiscard]] std::optional<int> interfacePrefixLength(const InterfaceInfo& iface);
// The first and last host address of ip's block of that prefix, without its network and
// broadcast addresses (a /31 or /32 has none to leave out).
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> hostSpan(std::string_view ip, int prefixLength);

[[nodiscard]] TargetRange cidrFromIP(std::string_view ip, int prefixLength);
// Addresses from start to end inclusive (a CIDR block counts its network and broadcast
// addresses); never negative.
[[nodiscard]] std::int64_t targetHostCount(const TargetRange& range);
[[nodiscard]] std::int64_t totalTargetHostCount(const std::vector<TargetRange>& ranges);
// Every address of the range in ascending order, without a block's network and broadcast
// addresses; fails when the range counts more than limit addresses.
[[nodiscard]] tdl::Result<std::vector<std::string>> hostsInRange(const TargetRange& range, std::int64_t limit);
[[nodiscard]] tdl::Status ensureRangesAllowed(const std::vector<TargetRange>& ranges,
                                              const EffectiveScanProfile& profile);
[[nodiscard]] tdl::Status validateScanTargets(const UnifiedScanOptions& options);

}  // namespace locator
