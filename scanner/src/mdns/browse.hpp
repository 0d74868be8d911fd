#pragma once
// Browsing one DNS-SD service type: multicast DNS per interface (legacy) or with one
// listener for all interfaces (wildcard), or unicast DNS-SD through the system resolver.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mdns/discover.hpp"
#include "mdns/mdns_socket.hpp"
#include "mdns/packet_services.hpp"
#include "tdl/context.hpp"

namespace scanner::mdns {

inline constexpr std::chrono::milliseconds DefaultBrowseTimeout{1500};
inline constexpr std::chrono::milliseconds mdnsReadWindow{120};
inline constexpr std::chrono::milliseconds mdnsUnicastReadWindow{20};
inline constexpr const char* kDefaultServiceType = "_http._tcp";
inline constexpr const char* kMulticastDomain = "local.";
// Label of unicast browsing: the system resolver library that answers it.
const char* unicastBackend();

using ServiceFn = std::function<tdl::Status(const Service&)>;

struct BrowseOutcome {
    std::vector<Service> services;
    std::optional<tdl::Error> error;
};

struct SRVTarget {
    std::string target;
    int port = 0;
};

// Entry points the browser calls only through this table, so tests can replace them.
struct BrowseSlots {
    std::function<tdl::Result<int>(const std::string&)> interfaceByName;
    std::function<tdl::Result<UdpSocket>(const std::string&, int, uint32_t, uint16_t)> listenMulticastUDP;
    std::function<tdl::Result<UdpSocket>(std::optional<uint32_t>)> listenUDP;
    std::function<BrowseOutcome(const tdl::Context&, const std::vector<InterfaceInfo>&, const BrowseOptions&,
                                const ServiceFn&)>
        browseMulticastLegacy;
    std::function<BrowseOutcome(const tdl::Context&, const std::vector<InterfaceInfo>&, const BrowseOptions&,
                                const ServiceFn&)>
        browseMulticastWildcard;
    std::function<tdl::Result<int>(UdpSocket&, const std::vector<InterfaceInfo>&, uint32_t)> joinWildcardInterfaces;
    std::function<tdl::Status(UdpSocket&, uint32_t, uint32_t)> joinGroup;
    // The system resolver: SRV records of a name, TXT strings of a name, addresses of a host,
    // PTR targets of a name (in text form, labels escaped), the workstation's search domains.
    std::function<tdl::Result<std::vector<SRVTarget>>(const std::string&)> lookupSRV;
    std::function<tdl::Result<std::vector<std::string>>(const std::string&)> lookupTXTStrings;
    std::function<tdl::Result<std::vector<std::string>>(const std::string&)> lookupHost;
    std::function<tdl::Result<std::vector<std::string>>(const std::string&)> lookupPTR;
    std::function<std::vector<std::string>()> searchDomains;

    static BrowseSlots defaults();
};

BrowseSlots& browseSlots();

BrowseOutcome browse(const tdl::Context& ctx, const std::vector<InterfaceInfo>& interfaces,
                     const BrowseOptions& options, const ServiceFn& callback);
BrowseOutcome browseUnicastDNS(const tdl::Context& ctx, const BrowseOptions& options, const ServiceFn& callback);
BrowseOutcome browseMulticastDNS(const tdl::Context& ctx, const std::vector<InterfaceInfo>& interfaces,
                                 const BrowseOptions& options, const ServiceFn& callback);
BrowseOutcome browseMulticastDNSWildcard(const tdl::Context& ctx, const std::vector<InterfaceInfo>& interfaces,
                                         const BrowseOptions& options, const ServiceFn& callback);
BrowseOutcome browseMulticastInterface(const tdl::Context& ctx, const InterfaceInfo& entry,
                                       const BrowseOptions& options, const ServiceFn& callback);
BrowseOutcome runMulticastBrowseLoop(const tdl::Context& ctx, UdpSocket& conn, UdpSocket* groupConn,
                                     const std::vector<uint8_t>& question, long long timeoutMS, PacketServiceSet& state,
                                     const ServiceFn& callback);

tdl::Result<int> joinMulticastInterfaces(UdpSocket& listener, const std::vector<InterfaceInfo>& entries,
                                         uint32_t group);
std::vector<uint32_t> multicastInterfaceIPv4s(const std::vector<InterfaceInfo>& entries);

struct ServiceTypeParts {
    std::string service;
    std::string protocol;
};
std::optional<ServiceTypeParts> splitServiceType(std::string_view type);
std::string lookupHostIPv4(const tdl::Context& ctx, const std::string& host);
std::optional<TXTMap> lookupTXT(const tdl::Context& ctx, const std::string& name);
std::string multicastServiceKey(const Service& s);

// Instances one unicast browse follows from the PTR records of its type, and the time it
// spends on them at least (its browse time when longer): each instance costs lookups one
// after another, which a listening time set for multicast does not allow for.
inline constexpr size_t kMaxUnicastInstances = 512;
inline constexpr std::chrono::milliseconds kMinUnicastInstancesTime{5000};
// The instance of a PTR target under <type>.<domain>: the labels before that suffix, as
// one name (a resolver may leave a dot inside the instance label unescaped).
tdl::Result<std::string> unicastInstanceName(std::string_view target, std::string_view serviceType,
                                             std::string_view domain);
// Browse domains the workstation's search domains advertise (b._dns-sd._udp and
// lb._dns-sd._udp under each), in order and each once; a diagnostic for each. A hostile
// answer may list any number of domains, each costing resolver time per service type: at
// most kMaxBrowseDomainsPerAnswer are taken from one answer and kMaxBrowseDomains in all,
// and one diagnostic tells how many were left and the first few of them.
inline constexpr size_t kMaxBrowseDomainsPerAnswer = 8;
inline constexpr size_t kMaxBrowseDomains = 16;
inline constexpr size_t kBrowseDomainsNamedLeft = 5;
std::vector<std::string> discoverBrowseDomains(const tdl::Context& ctx, const BrowseOptions& options);

// The wide-area browse of one run (finding the advertised domains and browsing each) gets
// this long in all, however many domains there are: a domain whose questions are never
// answered must not hold up the rest of the find. What is not asked by then is left,
// with one diagnostic naming it.
inline constexpr std::chrono::milliseconds kWideAreaBrowseBudget{2000};
// Finds the advertised domains and hands each, as browse options, to browseDomain, all
// within budget (options.Deadline set from it).
void browseAdvertisedDomains(const tdl::Context& ctx, BrowseOptions options, std::chrono::milliseconds budget,
                             const std::function<void(const BrowseOptions&)>& browseDomain);

// Applies the browse defaults (service type, browse time).
BrowseOptions withBrowseDefaults(BrowseOptions options);
// Fills timestamp, source and backend from the options and passes the event on.
void emitDiscoveryDiagnostic(const BrowseOptions& options, ServiceDiscoveryDiagnosticEvent event);

}  // namespace scanner::mdns
