#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "interfaces/interfaces.hpp"
#include "subnet/subnet.hpp"

namespace scanner::interfaces {

namespace {
// IPv4 address (and mask) of one ifaddrs entry; IPv4-mapped IPv6 addresses count.
bool ipv4Of(const sockaddr* sa, uint32_t& out) {
    if (sa == nullptr) return false;
    if (sa->sa_family == AF_INET) {
        out = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        if (!IN6_IS_ADDR_V4MAPPED(a6)) return false;
        uint32_t v;
        std::memcpy(&v, &a6->s6_addr[12], 4);
        out = ntohl(v);
        return true;
    }
    return false;
}
}  // namespace

// A device name never holds a colon, and an address label is by convention the device's
// name, a colon and a suffix; the kernel's interface ioctls cut a label at the colon too.
std::string_view deviceOf(std::string_view name) { return name.substr(0, name.find(':')); }

tdl::Result<std::vector<InterfaceInfo>> Discover() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return tdl::fail(std::string("list interfaces: ") + std::strerror(errno));
    }
    std::vector<InterfaceInfo> out;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
        uint32_t addr = 0;
        if (!ipv4Of(it->ifa_addr, addr)) continue;
        uint32_t mask = 0xFFFFFFFFu;  // an address without a mask counts as a /32
        uint32_t m = 0;
        if (it->ifa_netmask != nullptr && it->ifa_netmask->sa_family == AF_INET && ipv4Of(it->ifa_netmask, m)) {
            mask = m;
        }
        out.push_back({it->ifa_name, subnet::formatIPv4(addr), subnet::NetworkCIDR(addr, mask)});
    }
    freeifaddrs(list);
    sortInterfaces(out);
    return out;
}

}  // namespace scanner::interfaces
