#pragma once
// The system resolver for unicast DNS-SD: the DNS client API, behind a table of its calls
// so tests can answer with records and errors of their own. Turning records into ours is
// plain code over the system's structures.
#include <winsock2.h>
// Winsock before the rest of the system headers, which would bring in its old version.
#include <windns.h>
#include <windows.h>
#include <ws2ipdef.h>
// After the Winsock headers, whose types it needs to declare its newer calls.
#include <iphlpapi.h>

#include <string>
#include <vector>

#include "mdns/browse.hpp"

namespace scanner::platform {

struct DnsApi {
    DNS_STATUS(WINAPI* query)(PCWSTR, WORD, DWORD, PIP4_ARRAY, PDNS_RECORD*, PVOID*) = ::DnsQuery_W;
    VOID(WINAPI* free)(PVOID, DNS_FREE_TYPE) = ::DnsFree;
};
// The table the resolver slots call; tests replace its entries.
DnsApi& dnsApi();

// Answer records of the name (any case, with or without the final dot) only: the list
// also holds additional records, for the SRV targets say.
std::vector<mdns::SRVTarget> srvTargetsFromRecords(const DNS_RECORDW* list, const std::string& name);
std::vector<std::string> txtStringsFromRecords(const DNS_RECORDW* list, const std::string& name);
std::vector<std::string> ptrTargetsFromRecords(const DNS_RECORDW* list, const std::string& name);
// Every IPv4 address among the answers, in their order (CNAME chains end in A records of
// another name).
std::vector<std::string> addressesFromRecords(const DNS_RECORDW* list);

tdl::Result<std::vector<mdns::SRVTarget>> lookupSRVRecords(const DnsApi& api, const std::string& name);
tdl::Result<std::vector<std::string>> lookupTXTRecords(const DnsApi& api, const std::string& name);
tdl::Result<std::vector<std::string>> lookupHostAddresses(const DnsApi& api, const std::string& host);
tdl::Result<std::vector<std::string>> lookupPTRRecords(const DnsApi& api, const std::string& name);

// The DNS suffixes of the adapters that are up (each adapter's own, then its search
// list), each once whatever its case.
std::vector<std::string> searchDomainsFromAdapters(const IP_ADAPTER_ADDRESSES* first);

}  // namespace scanner::platform
