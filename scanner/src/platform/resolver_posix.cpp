// The system resolver for unicast DNS-SD: SRV, TXT and PTR through libresolv (answers read
// with our own codec), host addresses through getaddrinfo, search domains from res_ninit.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <cstring>

#include "mdns/browse.hpp"

namespace scanner::mdns {

namespace {
// Answers of many services exceed one datagram: room for the largest TCP answer.
constexpr int kAnswerBufferSize = 65535;

tdl::Result<std::vector<DnsRecord>> query(const std::string& name, int type, std::vector<uint8_t>& answer) {
    struct __res_state state {};
    if (res_ninit(&state) != 0) return tdl::fail("resolver unavailable");
    state.options |= RES_USE_EDNS0;
    answer.assign(kAnswerBufferSize, 0);
    int n = res_nquery(&state, name.c_str(), ns_c_in, type, answer.data(), kAnswerBufferSize);
    res_nclose(&state);
    if (n < 0) return tdl::fail("lookup " + name + ": no answer");
    answer.resize(static_cast<size_t>(std::min(n, kAnswerBufferSize)));
    return parseDNSRecords(Bytes(answer.data(), answer.size()));
}

// Each answer record of the asked type at the asked name, handed to read with the
// datagram it stands in; read appends what it makes of it to the list.
template <typename T, typename Read>
tdl::Result<std::vector<T>> answers(const std::string& name, uint16_t type, Read read) {
    std::vector<uint8_t> answer;
    auto records = query(name, type, answer);
    if (!records) return tdl::fail(records.error());
    std::vector<T> out;
    const std::string want = unescapedCanonicalName(name);
    const Bytes packet(answer.data(), answer.size());
    for (const auto& r : *records) {
        if (r.type == type && canonicalDNSName(r.name) == want) read(packet, r, out);
    }
    return out;
}

tdl::Result<std::vector<SRVTarget>> lookupSRVRecords(const std::string& name) {
    return answers<SRVTarget>(name, dnsTypeSRV, [](Bytes packet, const DnsRecord& r, std::vector<SRVTarget>& out) {
        if (auto srv = dnsRecordSRV(packet, r)) out.push_back({std::move(srv->first), srv->second});
    });
}

tdl::Result<std::vector<std::string>> lookupTXTRecords(const std::string& name) {
    return answers<std::string>(name, dnsTypeTXT, [](Bytes, const DnsRecord& r, std::vector<std::string>& out) {
        if (auto strings = dnsTXTStrings(r.data)) out.insert(out.end(), strings->begin(), strings->end());
    });
}

// Targets in text form: a label may hold a dot or a byte that needs an escape.
tdl::Result<std::vector<std::string>> lookupPTRRecords(const std::string& name) {
    return answers<std::string>(name, dnsTypePTR, [](Bytes packet, const DnsRecord& r, std::vector<std::string>& out) {
        std::vector<std::string> labels;
        if (!dnsRecordName(packet, r, &labels) || labels.empty()) return;
        std::string text;
        for (const auto& l : labels) text += escapeDNSLabel(l) + ".";
        out.push_back(std::move(text));
    });
}

std::vector<std::string> resolverSearchDomains() {
    struct __res_state state {};
    if (res_ninit(&state) != 0) return {};
    std::vector<std::string> out;
    for (int i = 0; i < MAXDNSRCH && state.dnsrch[i] != nullptr; ++i) out.emplace_back(state.dnsrch[i]);
    if (out.empty() && state.defdname[0] != '\0') out.emplace_back(state.defdname);
    res_nclose(&state);
    return out;
}

tdl::Result<std::vector<std::string>> lookupHostAddresses(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) return tdl::fail(std::string("lookup ") + host + ": " + gai_strerror(rc));
    std::vector<std::string> out;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ai_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
        } else if (a->ai_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
        } else {
            continue;
        }
        out.emplace_back(text);
    }
    freeaddrinfo(list);
    return out;
}
}  // namespace

const char* unicastBackend() { return "libresolv"; }

BrowseSlots& browseSlots() {
    static BrowseSlots slots = [] {
        BrowseSlots s = BrowseSlots::defaults();
        s.lookupSRV = lookupSRVRecords;
        s.lookupTXTStrings = lookupTXTRecords;
        s.lookupHost = lookupHostAddresses;
        s.lookupPTR = lookupPTRRecords;
        s.searchDomains = resolverSearchDomains;
        return s;
    }();
    return slots;
}

}  // namespace scanner::mdns
