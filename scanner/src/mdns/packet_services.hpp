#pragma once
// What the datagrams of one browse session say about the instances of one service type:
// collects PTR/SRV/TXT/A/AAAA answers, decides the follow-up questions and hands out
// every instance once it has a name, a target host and an IPv4 address.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mdns/dns_codec.hpp"
#include "models/models.hpp"
#include "tdl/error.hpp"

namespace scanner::mdns {

using SteadyTime = std::chrono::steady_clock::time_point;
using DiagnosticFn = std::function<tdl::Status(const ServiceDiscoveryDiagnosticEvent&)>;

inline constexpr std::chrono::milliseconds mdnsFollowUpRetryWindow{350};
// Instances one session tracks at most: a responder flooding new names must not make
// the session's memory, or its follow-up questions, grow without end.
inline constexpr size_t kMaxSessionInstances = 10000;

struct Service {
    std::string Name;
    std::string Type;
    std::string Domain;
    std::string Host;
    std::string IP;
    int Port = 0;
    std::optional<TXTMap> TXT;
    int InterfaceIndex = 0;
    std::string InterfaceName;
    std::chrono::system_clock::time_point DiscoveredAt{};
};

struct PacketService {
    std::string instance;
    std::vector<std::string> instanceLabels;  // wire labels when known (they may hold dots)
    std::string host;
    std::string ip;
    int port = 0;
    std::optional<TXTMap> txt;
    bool txtResolved = false;
    std::string ipv6;
    std::string hostnameOutcome;
    SteadyTime lastSRVQueryAt{}, lastTXTQueryAt{}, lastAQueryAt{}, lastAAAAQueryAt{};
};

std::string serviceQueryName(std::string_view serviceType, std::string_view domain);
std::string instanceDisplayName(std::string_view instance, std::string_view serviceType, std::string_view domain);

class PacketServiceSet {
public:
    PacketServiceSet(std::string_view queryName, std::string_view serviceType, std::string_view domain);

    // Session fields, filled by the browser after construction.
    std::string interfaceName;
    std::string interfaceIP;
    int interfaceIndex = 0;
    long long timeoutMS = 0;
    std::string source = "mdns";
    std::string backend = "packet_mdns";
    DiagnosticFn diagnostic;

    std::vector<Service> addPacket(Bytes packet);
    std::vector<std::vector<uint8_t>> pendingQueriesAt(SteadyTime now);
    void emitPendingResolutionFailures();
    std::vector<Service> services() const;

    // Fills the timestamp, source, backend and session fields, then passes it on.
    void emitDiagnostic(ServiceDiscoveryDiagnosticEvent event) const;

    bool matchesInstance(std::string_view name) const;
    size_t instanceCount() const { return instances_.size(); }

private:
    PacketService* ensure(std::string_view name, std::vector<std::string>* labels = nullptr);
    void setHost(const std::string& key, PacketService& s, std::string host);
    std::optional<Service> convert(const PacketService& s) const;

    std::string queryName_;
    std::string serviceType_;
    std::string domain_;
    std::unordered_map<std::string, PacketService> instances_;
    std::unordered_set<std::string> emitted_;
    // Instances by canonical host name: a datagram's addresses only concern these, so a
    // datagram costs work in proportion to what it says, not to the whole session.
    std::unordered_map<std::string, std::unordered_set<std::string>> byHost_;
};

// Appends the query unless the same question went out less than the retry window ago.
void appendPendingDNSQuery(std::vector<std::vector<uint8_t>>& list, std::string_view name, uint16_t qtype,
                           SteadyTime& lastSent, SteadyTime now);

}  // namespace scanner::mdns
