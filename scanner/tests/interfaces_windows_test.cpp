// The adapter list of the IP Helper API turned into interfaces, against adapters and
// errors the test writes itself.
#include "platform/interfaces_windows.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <list>
#include <string>
#include <vector>

#include "subnet/subnet.hpp"

using namespace scanner;
using namespace scanner::platform;

namespace {
struct Address {
    const char* ip;  // IPv4 dotted quad, or nullptr for an IPv6 address
    UINT8 prefix;
};

struct Adapter {
    std::wstring name;
    IF_OPER_STATUS status = IfOperStatusUp;
    IFTYPE type = IF_TYPE_ETHERNET_CSMACD;
    ULONG index = 7;
    std::vector<Address> addresses;
};

// Adapters laid out as the system returns them: linked structures with pointers into
// storage that lives as long as the builder.
class Adapters {
public:
    explicit Adapters(const std::vector<Adapter>& adapters) {
        IP_ADAPTER_ADDRESSES* previous = nullptr;
        for (const auto& a : adapters) {
            auto& item = adapters_.emplace_back();
            item.IfIndex = a.index;
            item.OperStatus = a.status;
            item.IfType = a.type;
            item.FriendlyName = const_cast<wchar_t*>(names_.emplace_back(a.name).c_str());
            IP_ADAPTER_UNICAST_ADDRESS* last = nullptr;
            for (const auto& addr : a.addresses) {
                auto& u = unicast_.emplace_back();
                u.OnLinkPrefixLength = addr.prefix;
                if (addr.ip != nullptr) {
                    auto& sa = v4_.emplace_back();
                    sa.sin_family = AF_INET;
                    sa.sin_addr.s_addr = htonl(subnet::parseIPv4(addr.ip).value_or(0));
                    u.Address = {reinterpret_cast<sockaddr*>(&sa), sizeof sa};
                } else {
                    auto& sa = v6_.emplace_back();
                    sa.sin6_family = AF_INET6;
                    u.Address = {reinterpret_cast<sockaddr*>(&sa), sizeof sa};
                }
                (last != nullptr ? last->Next : item.FirstUnicastAddress) = &u;
                last = &u;
            }
            (previous != nullptr ? previous->Next : first_) = &item;
            previous = &item;
        }
    }
    const IP_ADAPTER_ADDRESSES* first() const { return first_; }

private:
    IP_ADAPTER_ADDRESSES* first_ = nullptr;
    // Deques: growing them moves nothing the pointers refer to.
    std::deque<IP_ADAPTER_ADDRESSES> adapters_;
    std::deque<IP_ADAPTER_UNICAST_ADDRESS> unicast_;
    std::deque<sockaddr_in> v4_;
    std::deque<sockaddr_in6> v6_;
    std::list<std::wstring> names_;
};
}  // namespace

TEST(WindowsInterfaces, UsableIPv4AddressesOfAdaptersThatAreUp) {
    Adapters adapters({
        {L"Loopback Pseudo-Interface 1", IfOperStatusUp, IF_TYPE_SOFTWARE_LOOPBACK, 1, {{"127.0.0.1", 8}}},
        {L"Wi-Fi", IfOperStatusDown, IF_TYPE_IEEE80211, 12, {{"192.168.5.20", 24}}},
        {L"Ethernet", IfOperStatusUp, IF_TYPE_ETHERNET_CSMACD, 7, {{nullptr, 64}, {"10.0.8.15", 22}, {"10.9.9.9", 32}}},
        {L"VPN", IfOperStatusUp, IF_TYPE_PPP, 30, {{"172.16.0.9", 200}}},
        {L"Ethernet 2", IfOperStatusUp, IF_TYPE_ETHERNET_CSMACD, 9, {{nullptr, 64}}},
        {L"Ethernet 3", IfOperStatusUp, IF_TYPE_ETHERNET_CSMACD, 11, {}},
    });
    const std::vector<InterfaceInfo> want{
        // Two addresses on one adapter: one entry each; a /32 is a network of its own.
        {"Ethernet", "10.0.8.15", "10.0.8.0/22"},
        {"Ethernet", "10.9.9.9", "10.9.9.9/32"},
        // A prefix length past 32 counts the address alone.
        {"VPN", "172.16.0.9", "172.16.0.9/32"},
    };
    EXPECT_EQ(interfacesFromAdapters(adapters.first()), want);
    EXPECT_TRUE(interfacesFromAdapters(nullptr).empty());
}

TEST(WindowsInterfaces, FriendlyNamesBecomeUTF8AndNameTheAdapter) {
    Adapters adapters({
        {L"Ethernet", IfOperStatusUp, IF_TYPE_ETHERNET_CSMACD, 7, {{nullptr, 64}}},
        {L"R\u00e9seau \u4e2d", IfOperStatusUp, IF_TYPE_ETHERNET_CSMACD, 14, {{nullptr, 64}, {"192.0.2.4", 24}}},
    });
    const auto list = interfacesFromAdapters(adapters.first());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "R\xc3\xa9seau \xe4\xb8\xad");

    // The mDNS sockets choose an interface by its first IPv4 address.
    auto found = findAdapter(adapters.first(), "R\xc3\xa9seau \xe4\xb8\xad");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->index, 14);
    EXPECT_EQ(found->address, 0xC0000204u);
    auto noIPv4 = findAdapter(adapters.first(), "Ethernet");
    ASSERT_TRUE(noIPv4);
    EXPECT_EQ(noIPv4->index, 7);
    EXPECT_FALSE(noIPv4->address);
    EXPECT_FALSE(findAdapter(adapters.first(), "ethernet"));
}

namespace {
// What the fake adapter call answers, call after call.
struct Answer {
    ULONG rc;
    ULONG size;  // the size it asks for (on overflow) or that the list takes
};
std::deque<Answer> answers;
std::vector<ULONG> offered;  // the buffer size of each call
const Adapters* listed = nullptr;

ULONG WINAPI fakeGetAdaptersAddresses(ULONG family, ULONG, PVOID, PIP_ADAPTER_ADDRESSES buffer, PULONG size) {
    EXPECT_EQ(family, static_cast<ULONG>(AF_INET));
    offered.push_back(*size);
    if (answers.empty()) return ERROR_INVALID_PARAMETER;
    Answer a = answers.front();
    answers.pop_front();
    if (a.rc == ERROR_BUFFER_OVERFLOW) *size = a.size;
    // The real call copies the list into the buffer; a pointer to the test's list is
    // enough here.
    if (a.rc == ERROR_SUCCESS && listed != nullptr) *buffer = *listed->first();
    return a.rc;
}

tdl::Result<std::vector<InterfaceInfo>> discoverWith(std::vector<Answer> script) {
    answers.assign(script.begin(), script.end());
    offered.clear();
    AdapterApi api;
    api.getAdaptersAddresses = fakeGetAdaptersAddresses;
    auto list = readAdapters(api);
    if (!list) return tdl::fail(list.error());
    return interfacesFromAdapters(list->first());
}
}  // namespace

TEST(WindowsInterfaces, AdapterCallErrors) {
    Adapters adapters({{L"Ethernet", IfOperStatusUp, IF_TYPE_ETHERNET_CSMACD, 7, {{"10.1.2.3", 24}}}});
    listed = &adapters;

    // Too small a buffer: asked again with the size the system named.
    auto grown = discoverWith({{ERROR_BUFFER_OVERFLOW, 40000}, {ERROR_SUCCESS, 0}});
    ASSERT_TRUE(grown) << grown.error().message();
    EXPECT_EQ(*grown, (std::vector<InterfaceInfo>{{"Ethernet", "10.1.2.3", "10.1.2.0/24"}}));
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_GE(offered[1], 40000u);

    // No adapters at all is no error.
    auto none = discoverWith({{ERROR_NO_DATA, 0}});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    auto failed = discoverWith({{ERROR_NOT_ENOUGH_MEMORY, 0}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message().rfind("list interfaces: ", 0), 0u) << failed.error().message();
    EXPECT_NE(failed.error().message().find("(error 8)"), std::string::npos) << failed.error().message();

    // A list that keeps growing ends in an error, not in a loop.
    auto growing = discoverWith({{ERROR_BUFFER_OVERFLOW, 20000},
                                 {ERROR_BUFFER_OVERFLOW, 30000},
                                 {ERROR_BUFFER_OVERFLOW, 40000},
                                 {ERROR_BUFFER_OVERFLOW, 50000},
                                 {ERROR_BUFFER_OVERFLOW, 60000}});
    ASSERT_FALSE(growing);
    EXPECT_LE(offered.size(), 4u);
    listed = nullptr;
}
