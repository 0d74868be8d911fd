#pragma once
// IPv4 parsing and subnet arithmetic. Addresses are host-order 32-bit numbers.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tdl/error.hpp"

namespace scanner::subnet {

// Dotted quad, or the IPv4-mapped IPv6 form reduced to four bytes.
std::optional<uint32_t> parseIPv4(std::string_view text);
// Any IP text (IPv4 or IPv6).
bool isIP(std::string_view text);
std::string formatIPv4(uint32_t addr);

struct IPv4Range {
    uint32_t network = 0;
    uint32_t first = 0;
    uint32_t last = 0;
    int prefix = 0;
    int bits = 32;
    uint32_t count = 0;
};

// An IPv4 CIDR: the address as written and its prefix length.
struct IPv4CIDR {
    uint32_t addr = 0;
    int prefix = 0;
};

// Parses any CIDR text; "CIDR %q is not IPv4" for an IPv6 network.
tdl::Result<IPv4CIDR> parseIPv4CIDR(std::string_view cidr);

tdl::Result<IPv4Range> Range(std::string_view cidr);
// Calls visit for every usable host in ascending order until it returns false.
tdl::Status ForEachHost(std::string_view cidr, const std::function<bool(uint32_t)>& visit);
tdl::Result<std::string> CIDRForIP(std::string_view ip, int prefix);
bool UsableHost(std::string_view cidr, uint32_t addr);
// Network address and prefix of a mask; a non-contiguous mask counts as prefix 0.
std::string NetworkCIDR(uint32_t addr, uint32_t mask);

uint32_t maskForPrefix(int prefix);

}  // namespace scanner::subnet
