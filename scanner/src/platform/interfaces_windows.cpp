/*
 * Reads the system's IPv4 adapter list into an owned buffer and derives from it either interface
 * records or a single adapter looked up by name. Pointers taken from the list lead into that
 * buffer, so an AdapterList must outlive any walk over it.
 */
#include "platform/interfaces_windows.hpp"

#include "interfaces/interfaces.hpp"
#include "subnet/subnet.hpp"
#include "tdl/platform/windows_text.hpp"

namespace scanner::platform {

namespace {
// What the documentation advises for a first try: enough for most machines in one call.
constexpr ULONG kFirstBufferSize = 15 * 1024;
// The list may grow between two calls; a few tries are enough for any real change.
constexpr int kTries = 4;

std::optional<uint32_t> ipv4Of(const SOCKET_ADDRESS& a) {
    if (a.lpSockaddr == nullptr || a.lpSockaddr->sa_family != AF_INET) return std::nullopt;
    return ntohl(reinterpret_cast<const sockaddr_in*>(a.lpSockaddr)->sin_addr.s_addr);
}
}  // namespace

AdapterApi& adapterApi() {
    static AdapterApi api;
    return api;
}

// An empty buffer means no adapters, and the null returned here ends a caller's loop before its
// first step.
const IP_ADAPTER_ADDRESSES* AdapterList::first() const {
    return buffer_.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer_.data());
}

tdl::Result<AdapterList> readAdapters(const AdapterApi& api) {
    constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    AdapterList list;
    ULONG size = kFirstBufferSize;
    for (int i = 0; i < kTries; ++i) {
        // Rounds up to whole 8-byte units: 15360 bytes give 1920 elements, and 15361 would give
        // 1921. The buffer may thus be slightly larger than size says, never smaller.
        list.buffer_.assign((size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
        auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(list.buffer_.data());
        // On overflow the call stores the needed length in size, which the next round allocates.
        const ULONG rc = api.getAdaptersAddresses(AF_INET, flags, nullptr, first, &size);
        // The structures link to each other by absolute address. Returning the local list moves
        // the vector and keeps its storage, so the links stay valid; a copy's links would still
        // point into the old buffer.
        if (rc == ERROR_SUCCESS) return list;
        // The buffer is already allocated here, so a fresh list is returned: first() would
        // otherwise point at a zeroed structure instead of giving null.
        if (rc == ERROR_NO_DATA) return AdapterList{};
        if (rc != ERROR_BUFFER_OVERFLOW) return tdl::fail("list interfaces: " + tdl::platform::systemMessage(rc));
    }
    return tdl::fail("list interfaces: the adapter list kept growing");
}

std::vector<InterfaceInfo> interfacesFromAdapters(const IP_ADAPTER_ADDRESSES* first) {
    std::vector<InterfaceInfo> out;
    for (auto* a = first; a != nullptr; a = a->Next) {
        if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
        const std::string name = a->FriendlyName != nullptr ? tdl::platform::utf8(a->FriendlyName) : std::string();
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            auto addr = ipv4Of(u->Address);
            if (!addr) continue;
            // A length past 32 is no IPv4 prefix: count the address alone, as a /32.
            const int prefix = u->OnLinkPrefixLength <= 32 ? u->OnLinkPrefixLength : 32;
            out.push_back({name, subnet::formatIPv4(*addr), subnet::NetworkCIDR(*addr, subnet::maskForPrefix(prefix))});
        }
    }
    interfaces::sortInterfaces(out);
    return out;
}

// The first adapter with the name decides, even if it has no IPv4 address; its address is then
// left empty. No match at all gives nullopt.
std::optional<AdapterRef> findAdapter(const IP_ADAPTER_ADDRESSES* first, std::string_view name) {
    for (auto* a = first; a != nullptr; a = a->Next) {
        if (a->FriendlyName == nullptr || tdl::platform::utf8(a->FriendlyName) != name) continue;
        AdapterRef ref{static_cast<int>(a->IfIndex), std::nullopt};
        for (auto* u = a->FirstUnicastAddress; u != nullptr && !ref.address; u = u->Next)
            ref.address = ipv4Of(u->Address);
        return ref;
    }
    return std::nullopt;
}

}  // namespace scanner::platform

namespace scanner::interfaces {

// Windows names adapters, not address labels: the name is the device already.
std::string_view deviceOf(std::string_view name) { return name; }

tdl::Result<std::vector<InterfaceInfo>> Discover() {
    auto list = platform::readAdapters(platform::adapterApi());
    if (!list) return tdl::fail(list.error());
    // The records hold their own strings, so they remain usable once the list is gone.
    return platform::interfacesFromAdapters(list->first());
}

}  // namespace scanner::interfaces
