/*
 * Answers SRV, TXT, PTR and IPv4 address lookups through a table of DNS client calls and plugs
 * them into the browse slots. Each lookup goes through query, which owns the record list the
 * system returns and hands it to a reader that copies the wanted records into our own types before
 * the list is freed. Search domains come from the network adapters instead, read anew on each
 * call. A successful query without matching records gives an empty list, while a failed one gives
 * an error.
 */
#include "platform/resolver_windows.hpp"

#include <set>

#include "mdns/dns_codec.hpp"
#include "platform/interfaces_windows.hpp"
#include "subnet/subnet.hpp"
#include "tdl/platform/windows_text.hpp"

namespace scanner::platform {

namespace {
// want must already be in unescapedCanonicalName form; the callers compute it once per list, not
// once per record.
bool answerOf(const DNS_RECORDW& r, WORD type, const std::string& want) {
    return r.wType == type && r.Flags.S.Section == DnsSectionAnswer && r.pName != nullptr &&
           mdns::unescapedCanonicalName(tdl::platform::utf8(r.pName)) == want;
}

// One query's records, freed with the table's own call.
template <typename T, typename Read>
tdl::Result<T> query(const DnsApi& api, const std::string& name, WORD type, Read read) {
    // Stays null if the call hands back no records, which is why both exits test it before
    // freeing.
    PDNS_RECORD list = nullptr;
    const DNS_STATUS rc =
        api.query(tdl::platform::wide(name).c_str(), type, DNS_QUERY_STANDARD, nullptr, &list, nullptr);
    if (rc != ERROR_SUCCESS) {
        if (list != nullptr) api.free(list, DnsFreeRecordList);
        return tdl::fail("lookup " + name + ": " + tdl::platform::systemMessage(rc));
    }
    // PDNS_RECORD means the narrow or the wide record depending on UNICODE, but DnsQuery_W fills
    // in wide ones, hence the cast. The result must not keep pointers into the list, which is
    // freed on the next line.
    T out = read(reinterpret_cast<const DNS_RECORDW*>(list));
    if (list != nullptr) api.free(list, DnsFreeRecordList);
    return out;
}
}  // namespace

DnsApi& dnsApi() {
    static DnsApi api;
    return api;
}

std::vector<mdns::SRVTarget> srvTargetsFromRecords(const DNS_RECORDW* list, const std::string& name) {
    const std::string want = mdns::unescapedCanonicalName(name);
    std::vector<mdns::SRVTarget> out;
    for (auto* r = list; r != nullptr; r = r->pNext) {
        // The record type has to match before Data.SRV is read, since Data is a union of the
        // layouts of all types.
        if (!answerOf(*r, DNS_TYPE_SRV, want) || r->Data.SRV.pNameTarget == nullptr) continue;
        out.push_back({tdl::platform::utf8(r->Data.SRV.pNameTarget), r->Data.SRV.wPort});
    }
    return out;
}

std::vector<std::string> txtStringsFromRecords(const DNS_RECORDW* list, const std::string& name) {
    const std::string want = mdns::unescapedCanonicalName(name);
    std::vector<std::string> out;
    for (auto* r = list; r != nullptr; r = r->pNext) {
        if (!answerOf(*r, DNS_TYPE_TEXT, want)) continue;
        // One TXT record holds several strings; those of all matching records end up in one flat
        // list, in order.
        for (DWORD i = 0; i < r->Data.TXT.dwStringCount; ++i) {
            if (r->Data.TXT.pStringArray[i] != nullptr) out.push_back(tdl::platform::utf8(r->Data.TXT.pStringArray[i]));
        }
    }
    return out;
}

std::vector<std::string> ptrTargetsFromRecords(const DNS_RECORDW* list, const std::string& name) {
    const std::string want = mdns::unescapedCanonicalName(name);
    std::vector<std::string> out;
    for (auto* r = list; r != nullptr; r = r->pNext) {
        if (!answerOf(*r, DNS_TYPE_PTR, want) || r->Data.PTR.pNameHost == nullptr) continue;
        out.push_back(tdl::platform::utf8(r->Data.PTR.pNameHost));
    }
    return out;
}

std::vector<std::string> addressesFromRecords(const DNS_RECORDW* list) {
    std::vector<std::string> out;
    for (auto* r = list; r != nullptr; r = r->pNext) {
        // The owner name is not compared here, unlike in the other readers, because the address
        // may stand under the name a CNAME leads to.
        if (r->wType != DNS_TYPE_A || r->Flags.S.Section != DnsSectionAnswer) continue;
        out.push_back(subnet::formatIPv4(ntohl(r->Data.A.IpAddress)));
    }
    return out;
}

tdl::Result<std::vector<mdns::SRVTarget>> lookupSRVRecords(const DnsApi& api, const std::string& name) {
    return query<std::vector<mdns::SRVTarget>>(api, name, DNS_TYPE_SRV,
                                               [&](const DNS_RECORDW* l) { return srvTargetsFromRecords(l, name); });
}

tdl::Result<std::vector<std::string>> lookupTXTRecords(const DnsApi& api, const std::string& name) {
    return query<std::vector<std::string>>(api, name, DNS_TYPE_TEXT,
                                           [&](const DNS_RECORDW* l) { return txtStringsFromRecords(l, name); });
}

tdl::Result<std::vector<std::string>> lookupHostAddresses(const DnsApi& api, const std::string& host) {
    return query<std::vector<std::string>>(api, host, DNS_TYPE_A, addressesFromRecords);
}

tdl::Result<std::vector<std::string>> lookupPTRRecords(const DnsApi& api, const std::string& name) {
    return query<std::vector<std::string>>(api, name, DNS_TYPE_PTR,
                                           [&](const DNS_RECORDW* l) { return ptrTargetsFromRecords(l, name); });
}

std::vector<std::string> searchDomainsFromAdapters(const IP_ADAPTER_ADDRESSES* first) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    auto add = [&](const wchar_t* suffix) {
        if (suffix == nullptr || *suffix == L'\0') return;
        std::string d = tdl::platform::utf8(suffix);
        // The canonical form serves only as the key for duplicates; the list keeps the spelling
        // met first, so "Lab.example" followed by "lab.example" leaves "Lab.example".
        if (seen.insert(mdns::canonicalDNSName(d)).second) out.push_back(std::move(d));
    };
    for (auto* a = first; a != nullptr; a = a->Next) {
        // An adapter that is down or is the loopback adds nothing, not even the suffixes
        // configured for it.
        if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
        add(a->DnsSuffix);
        for (auto* s = a->FirstDnsSuffix; s != nullptr; s = s->Next) add(s->String);
    }
    return out;
}

}  // namespace scanner::platform

namespace scanner::mdns {

const char* unicastBackend() { return "dnsapi"; }

BrowseSlots& browseSlots() {
    static BrowseSlots slots = [] {
        BrowseSlots s = BrowseSlots::defaults();
        // dnsApi() is called on each lookup, not once while the slots are built, so entries
        // replaced in the table later still take effect.
        s.lookupSRV = [](const std::string& name) { return platform::lookupSRVRecords(platform::dnsApi(), name); };
        s.lookupTXTStrings = [](const std::string& name) {
            return platform::lookupTXTRecords(platform::dnsApi(), name);
        };
        s.lookupHost = [](const std::string& host) { return platform::lookupHostAddresses(platform::dnsApi(), host); };
        s.lookupPTR = [](const std::string& name) { return platform::lookupPTRRecords(platform::dnsApi(), name); };
        s.searchDomains = [] {
            // The local keeps the adapter list alive while the suffixes are copied out of it. If
            // the adapters cannot be read, the caller sees no search domains, not an error.
            auto adapters = platform::readAdapters(platform::adapterApi());
            return adapters ? platform::searchDomainsFromAdapters(adapters->first()) : std::vector<std::string>{};
        };
        return s;
    }();
    return slots;
}

}  // namespace scanner::mdns
