// Unicast DNS-SD through the Windows DNS client, against record lists and errors the
// test writes itself.
#include "platform/resolver_windows.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <list>
#include <memory>

using namespace scanner;
using namespace scanner::platform;

namespace {
// A record list laid out as the system returns it; text lives as long as the list.
class Records {
public:
    // A null name or target stays null in the record, and the section defaults to the answer, the
    // one the readers under test take records from.
    Records& srv(const wchar_t* name, const wchar_t* target, WORD port, DWORD section = DnsSectionAnswer) {
        DNS_RECORDW& r = add(name, DNS_TYPE_SRV, section, 0);
        r.Data.SRV.pNameTarget = text(target);
        r.Data.SRV.wPort = port;
        return *this;
    }
    Records& txt(const wchar_t* name, std::vector<const wchar_t*> strings, DWORD section = DnsSectionAnswer) {
        // The strings are counted before the record is made, because its memory cannot grow
        // afterwards.
        DNS_RECORDW& r = add(name, DNS_TYPE_TEXT, section, strings.size());
        r.Data.TXT.dwStringCount = static_cast<DWORD>(strings.size());
        for (size_t i = 0; i < strings.size(); ++i) r.Data.TXT.pStringArray[i] = text(strings[i]);
        return *this;
    }
    Records& ptr(const wchar_t* name, const wchar_t* target) {
        add(name, DNS_TYPE_PTR, DnsSectionAnswer, 0).Data.PTR.pNameHost = text(target);
        return *this;
    }
    Records& a(const wchar_t* name, uint32_t addr, DWORD section = DnsSectionAnswer) {
        add(name, DNS_TYPE_A, section, 0).Data.A.IpAddress = htonl(addr);
        return *this;
    }
    // The address bytes stay zero, since the tests need only the record's type.
    Records& aaaa(const wchar_t* name) {
        add(name, DNS_TYPE_AAAA, DnsSectionAnswer, 0);
        return *this;
    }
    // Null while no record was added. The list belongs to this object, so it must not outlive it
    // or be handed to the real DNS free function.
    DNS_RECORDW* first() const { return first_; }

private:
    // Room behind each record for a TXT record's further strings.
    DNS_RECORDW& add(const wchar_t* name, WORD type, DWORD section, size_t strings) {
        // Counts in 8-byte words to give the record the alignment it needs; the + 1 makes up for
        // the remainder the division drops.
        const size_t words = (sizeof(DNS_RECORDW) + strings * sizeof(PWSTR)) / sizeof(uint64_t) + 1;
        // make_unique zeroes the block, so pNext is null and ends the list until another record is
        // linked behind it.
        auto& memory = records_.emplace_back(std::make_unique<uint64_t[]>(words));
        auto* r = reinterpret_cast<DNS_RECORDW*>(memory.get());
        r->pName = text(name);
        r->wType = type;
        r->Flags.S.Section = section;
        (last_ != nullptr ? last_->pNext : first_) = r;
        // The new record now hangs behind the former last one, or became the head of an empty
        // list, so readers see records in the order they were added.
        last_ = r;
        return *r;
    }
    PWSTR text(const wchar_t* s) { return s == nullptr ? nullptr : strings_.emplace_back(s).data(); }

    DNS_RECORDW* first_ = nullptr;
    DNS_RECORDW* last_ = nullptr;
    std::deque<std::unique_ptr<uint64_t[]>> records_;
    // A std::list never moves its elements. In a vector, growth would move short strings, whose
    // text lies inside the object, and leave the records with dangling pointers.
    std::list<std::wstring> strings_;
};
}  // namespace

TEST(WindowsResolver, RecordsOfTheAskedNameInTheAnswerOnly) {
    Records list;
    list.srv(L"_HTTP._tcp.Example.com", L"printer.example.com", 80)
        .srv(L"_http._tcp.example.com.", L"cam.example.com", 8080)
        .srv(L"_ipp._tcp.example.com", L"other.example.com", 631)
        .srv(L"_http._tcp.example.com", L"extra.example.com", 81, DnsSectionAddtional)
        .txt(L"_http._tcp.example.com", {L"path=/", L"model=T\u00e9sk", L"flag"})
        .txt(L"_ipp._tcp.example.com", {L"other=1"})
        .a(L"printer.example.com", 0xC0000207)
        .aaaa(L"printer.example.com")
        .a(L"glue.example.com", 0xC0000208, DnsSectionAddtional);

    // Of the four SRV records two remain, in list order: names match without regard to case or a
    // closing dot, while the other type and the additional section are left out.
    const auto srv = srvTargetsFromRecords(list.first(), "_http._tcp.example.com");
    ASSERT_EQ(srv.size(), 2u);
    EXPECT_EQ(srv[0].target, "printer.example.com");
    EXPECT_EQ(srv[0].port, 80);
    EXPECT_EQ(srv[1].target, "cam.example.com");
    EXPECT_EQ(srv[1].port, 8080);

    EXPECT_EQ(txtStringsFromRecords(list.first(), "_http._tcp.example.com."),
              (std::vector<std::string>{"path=/", "model=T\xc3\xa9sk", "flag"}));
    // This reader takes no name and goes by type and section: the AAAA record and the additional A
    // record drop out.
    EXPECT_EQ(addressesFromRecords(list.first()), (std::vector<std::string>{"192.0.2.7"}));
    EXPECT_TRUE(srvTargetsFromRecords(nullptr, "x").empty());
}

namespace {
// The fakes and the tests share these variables, so they describe one lookup at a time. fakeApi()
// sets the answer and empties freed; the asked name and type keep the values of the latest query.
DNS_STATUS status = ERROR_SUCCESS;
DNS_RECORDW* answered = nullptr;
std::wstring askedName;
WORD askedType = 0;
std::vector<PVOID> freed;

// Notes the question and hands out the prepared list, or null along with an error. The cast is
// there because PDNS_RECORD means the narrow or the wide record depending on whether UNICODE is
// defined.
DNS_STATUS WINAPI fakeQuery(PCWSTR name, WORD type, DWORD, PIP4_ARRAY, PDNS_RECORD* result, PVOID*) {
    askedName = name;
    askedType = type;
    *result = reinterpret_cast<PDNS_RECORD>(answered);
    return status;
}
// Only notes the pointer: the memory belongs to Records, and freeing it here would release it
// twice.
VOID WINAPI fakeFree(PVOID list, DNS_FREE_TYPE) { freed.push_back(list); }

DnsApi fakeApi(DNS_STATUS rc, DNS_RECORDW* list) {
    status = rc;
    answered = list;
    freed.clear();
    DnsApi api;
    api.query = fakeQuery;
    api.free = fakeFree;
    return api;
}
}  // namespace

TEST(WindowsResolver, QueriesAskByTypeAndReturnTheirLists) {
    Records list;
    list.srv(L"_http._tcp.caf\u00e9.test", L"a.caf\u00e9.test", 80).a(L"a.caf\u00e9.test", 0x0A000001);

    // The name goes in as UTF-8, reaches the query as wide text, and the target returns as UTF-8.
    auto srv = lookupSRVRecords(fakeApi(ERROR_SUCCESS, list.first()), "_http._tcp.caf\xc3\xa9.test");
    ASSERT_TRUE(srv) << srv.error().message();
    EXPECT_EQ(askedName, L"_http._tcp.caf\u00e9.test");
    EXPECT_EQ(askedType, DNS_TYPE_SRV);
    ASSERT_EQ(srv->size(), 1u);
    EXPECT_EQ((*srv)[0].target, "a.caf\xc3\xa9.test");
    // The head of the list has to be released exactly once, after the targets were copied out of
    // it.
    EXPECT_EQ(freed, (std::vector<PVOID>{list.first()}));

    // The same list also holds the SRV record, which an address lookup must pass over. 0x0A000001
    // reads as 10.0.0.1.
    auto host = lookupHostAddresses(fakeApi(ERROR_SUCCESS, list.first()), "a.caf\xc3\xa9.test");
    ASSERT_TRUE(host);
    EXPECT_EQ(askedType, DNS_TYPE_A);
    EXPECT_EQ(*host, (std::vector<std::string>{"10.0.0.1"}));

    // No such name, or no server at all: an error naming the lookup; nothing to free.
    for (DNS_STATUS rc : {DNS_ERROR_RCODE_NAME_ERROR, ERROR_TIMEOUT}) {
        auto txt = lookupTXTRecords(fakeApi(rc, nullptr), "_http._tcp.nosuch.test");
        EXPECT_EQ(askedType, DNS_TYPE_TEXT);
        ASSERT_FALSE(txt);
        // A result of 0 from rfind with start 0 means that the message begins with this text.
        EXPECT_EQ(txt.error().message().rfind("lookup _http._tcp.nosuch.test: ", 0), 0u) << txt.error().message();
        EXPECT_NE(txt.error().message().find("error " + std::to_string(rc)), std::string::npos);
        EXPECT_TRUE(freed.empty());
    }
}

TEST(WindowsResolver, PTRTargetsAndSearchDomains) {
    // Answers of the asked name only; an escaped name matches its answers either way.
    Records list;
    list.ptr(L"_http._tcp.wide.test", L"Office Printer._http._tcp.wide.test")
        .ptr(L"_HTTP._tcp.Wide.test.", L"Floor 2\\. Cam._http._tcp.wide.test")
        .ptr(L"_ipp._tcp.wide.test", L"Other._ipp._tcp.wide.test")
        .ptr(L"_http._tcp.wide.test", nullptr);
    // Two of four remain: the other type and the record without a target are skipped. The
    // backslash in "Floor 2\. Cam" is returned as it came.
    EXPECT_EQ(ptrTargetsFromRecords(list.first(), "_http._tcp.wide.test."),
              (std::vector<std::string>{"Office Printer._http._tcp.wide.test", "Floor 2\\. Cam._http._tcp.wide.test"}));
    // Here the record's owner has a plain dot while the asked name has an escaped one, and the two
    // must still match.
    Records instance;
    instance.srv(L"Floor 2. Cam._http._tcp.wide.test", L"cam.wide.test", 80);
    EXPECT_EQ(srvTargetsFromRecords(instance.first(), "Floor 2\\. Cam._http._tcp.wide.test").size(), 1u);

    // Each adapter that is up: its own suffix, then its search list, each name once.
    IP_ADAPTER_DNS_SUFFIX corp{}, home{}, again{};
    wcscpy(corp.String, L"corp.test");
    wcscpy(home.String, L"home.test");
    wcscpy(again.String, L"Corp.Test");
    corp.Next = &home;
    IP_ADAPTER_ADDRESSES up{}, down{}, loopback{};
    wchar_t lab[] = L"lab.test", none[] = L"";
    up.OperStatus = IfOperStatusUp;
    up.IfType = IF_TYPE_ETHERNET_CSMACD;
    up.DnsSuffix = lab;
    up.FirstDnsSuffix = &corp;
    // The copies are made before up.Next is set. Copied later, loopback would point back to down
    // and the adapter list would never end.
    down = up;
    down.OperStatus = IfOperStatusDown;
    down.DnsSuffix = none;
    loopback = up;
    loopback.IfType = IF_TYPE_SOFTWARE_LOOPBACK;
    up.Next = &down;
    down.Next = &loopback;
    EXPECT_EQ(searchDomainsFromAdapters(&up), (std::vector<std::string>{"lab.test", "corp.test", "home.test"}));
    // This check proves that the other two adapters are skipped. They still lead to corp and home,
    // names that duplicate removal would have hidden in the check above; now home.test would show
    // up. The spelling of the suffix is kept as the adapter gives it.
    up.FirstDnsSuffix = &again;
    up.DnsSuffix = none;
    EXPECT_EQ(searchDomainsFromAdapters(&up), (std::vector<std::string>{"Corp.Test"}));
    EXPECT_TRUE(searchDomainsFromAdapters(nullptr).empty());
}
