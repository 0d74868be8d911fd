/*
 * Parses IPv4 addresses and CIDR text and does subnet arithmetic on the resulting numbers. Range
 * is the centre: it turns a CIDR into its first and last usable address, and ForEachHost and
 * UsableHost work from those bounds. Malformed CIDR text is an error from these functions, except
 * that UsableHost answers false.
 */
#include "subnet/subnet.hpp"

#include "tdl/ip_text.hpp"
#include "tdl/strings.hpp"

namespace scanner::subnet {

std::optional<uint32_t> parseIPv4(std::string_view text) {
    if (auto v4 = tdl::parseIPv4Text(text)) return v4;
    auto v6 = tdl::parseIPv6Text(text);
    return v6 ? tdl::mappedIPv4(*v6) : std::nullopt;
}

bool isIP(std::string_view text) { return tdl::parseIPv4Text(text) || tdl::parseIPv6Text(text); }

std::string formatIPv4(uint32_t addr) {
    return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 0xFF) + "." +
           std::to_string((addr >> 8) & 0xFF) + "." + std::to_string(addr & 0xFF);
}

uint32_t maskForPrefix(int prefix) {
    // Shifting a 32-bit value by 32 is undefined, so /0 must not reach the last line. There, /24
    // gives 1 << 8 = 0x100, less one 0xFF, inverted 0xFFFFFF00.
    if (prefix <= 0) return 0;
    if (prefix >= 32) return 0xFFFFFFFFu;
    return ~((uint32_t{1} << (32 - prefix)) - 1);
}

tdl::Result<IPv4CIDR> parseIPv4CIDR(std::string_view cidr) {
    auto invalid = [&] { return tdl::fail("invalid CIDR address: " + std::string(cidr)); };
    auto slash = cidr.find('/');
    if (slash == std::string_view::npos) return invalid();
    std::string_view addrText = cidr.substr(0, slash);
    std::string_view prefixText = cidr.substr(slash + 1);
    // Three digits are enough for 128 and keep stoi below from overflowing.
    if (prefixText.empty() || prefixText.size() > 3) return invalid();
    for (char c : prefixText) {
        if (c < '0' || c > '9') return invalid();
    }
    int prefix = std::stoi(std::string(prefixText));
    // A dotted quad has a 32-bit mask; any IPv6 text (the mapped form included) has 128.
    if (auto a4 = tdl::parseIPv4Text(addrText)) {
        if (prefix > 32) return invalid();
        return IPv4CIDR{*a4, prefix};
    }
    if (tdl::parseIPv6Text(addrText)) {
        if (prefix > 128) return invalid();
        return tdl::fail("CIDR " + tdl::quote(cidr) + " is not IPv4");
    }
    return invalid();
}

tdl::Result<IPv4Range> Range(std::string_view cidr) {
    auto parsed = parseIPv4CIDR(cidr);
    if (!parsed) return tdl::fail(parsed.error());
    IPv4Range r;
    r.prefix = parsed->prefix;
    r.network = parsed->addr & maskForPrefix(r.prefix);
    // 2^(32-prefix) in 32 bits: a /0 gives 0, as the arithmetic is defined.
    r.count = r.prefix == 0 ? 0u : static_cast<uint32_t>(uint64_t{1} << (32 - r.prefix));
    if (r.prefix <= 30) {
        r.first = r.network + 1;
        r.last = r.network + r.count - 2;
        r.count -= 2;
    } else {
        r.first = r.network;
        r.last = r.network + r.count - 1;
    }
    return r;
}

tdl::Status ForEachHost(std::string_view cidr, const std::function<bool(uint32_t)>& visit) {
    auto r = Range(cidr);
    if (!r) return tdl::fail(r.error());
    // 64-bit loop variable so that a range ending at 255.255.255.255 terminates.
    for (uint64_t a = r->first; a <= r->last; ++a) {
        // Stopping early is the visitor's choice and still counts as success.
        if (!visit(static_cast<uint32_t>(a))) break;
    }
    return {};
}

tdl::Result<std::string> CIDRForIP(std::string_view ip, int prefix) {
    if (prefix < 1 || prefix > 32) return tdl::fail("invalid IPv4 prefix /" + std::to_string(prefix));
    auto addr = parseIPv4(ip);
    if (!addr) return tdl::fail("IP " + tdl::quote(ip) + " is not IPv4");
    return formatIPv4(*addr & maskForPrefix(prefix)) + "/" + std::to_string(prefix);
}

bool UsableHost(std::string_view cidr, uint32_t addr) {
    auto r = Range(cidr);
    if (!r) return false;
    return r->first <= addr && addr <= r->last;
}

std::string NetworkCIDR(uint32_t addr, uint32_t mask) {
    int prefix = 0;
    uint32_t m = mask;
    while (m & 0x80000000u) {
        ++prefix;
        m <<= 1;
    }
    if (m != 0) prefix = 0;  // not a contiguous run of ones
    return formatIPv4(addr & mask) + "/" + std::to_string(prefix);
}

}  // namespace scanner::subnet
