#pragma once
// Scan options as the command line builds them, and their normalisation.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scanner {

using Millis = std::chrono::milliseconds;

inline constexpr Millis DefaultTimeout{250};
inline constexpr int DefaultConcurrency = 128;
inline constexpr Millis DefaultMDNSTimeout{1500};
inline const std::vector<int> defaultActiveProbePorts{80, 443};
inline constexpr long long DefaultNeighbourRate = 200;
inline constexpr long long MaxNeighbourRate = 10000;

struct Options {
    std::string InterfaceName;
    bool All = false;
    Millis Timeout{0};
    long long Concurrency = 0;
    long long RequestsPerSecond = 0;
    long long PrefixLength = 0;
    bool ActiveProbe = false;
    std::vector<long long> ActiveProbePorts;
    std::vector<std::string> ExcludedIPs;
    std::string TargetIP;
    bool NeighbourDiscovery = false;  // ask every address of the range, report neighbours as they appear
    long long NeighbourRate = 0;      // its questions per second across the run
    bool DisableMDNS = false;
    bool DisableARP = false;
    std::string ServiceType;
    std::string ServiceDomain;
    bool BrowseDomains = false;  // with no ServiceDomain: the advertised wide-area domains too
    Millis MDNSTimeout{0};
    std::string MDNSListenerMode;
};

// "legacy" or "wildcard"; nullopt for anything else.
std::optional<std::string> ParseListenerMode(std::string_view value);

std::vector<int> normalizeActiveProbePorts(const std::vector<long long>& ports);
std::vector<std::string> normalizeExcludedIPs(const std::vector<std::string>& ips);
Options normalizeOptions(Options o);

}  // namespace scanner
