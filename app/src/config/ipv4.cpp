#include "config/ipv4.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <optional>

#include "tdl/strings.hpp"

namespace locator {

namespace {
std::optional<std::uint32_t> parseIPv4(std::string_view text) {
    std::string_view t = tdl::trimView(text);
    std::array<std::uint32_t, 4> parts{};
    size_t count = 0;
    size_t start = 0;
    for (;;) {
        size_t dot = t.find('.', start);
        std::string_view part = t.substr(start, dot == std::string_view::npos ? t.npos : dot - start);
        // Tested before the write, so a fifth part cannot run past the array. "10.0.0.5." also
        // ends here, on its empty fifth part.
        if (count == parts.size()) return std::nullopt;
        auto v = tdl::parseInt(part);
        if (!v || *v < 0 || *v > 255) return std::nullopt;
        parts[count++] = static_cast<std::uint32_t>(*v);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count != parts.size()) return std::nullopt;
    return (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
}
}  // namespace

bool isIPv4(std::string_view text) { return parseIPv4(text).has_value(); }

bool isIPv4OrMapped(std::string_view text) {
    if (isIPv4(text)) return true;
    constexpr std::string_view prefix = "::ffff:";
    if (text.size() <= prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return isIPv4(text.substr(prefix.size()));
}

std::uint32_t ipToNumber(std::string_view text) { return parseIPv4(text).value_or(0); }

std::string numberToIP(std::uint32_t n) {
    return fmt::format("{}.{}.{}.{}", n >> 24, (n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF);
}

std::uint32_t prefixMask(int prefixLength) {
    // The ends are handled apart because shifting a 32-bit value by 32 is undefined. Prefix 24
    // shifts by 8 and gives 0xFFFFFF00.
    if (prefixLength <= 0) return 0;
    if (prefixLength >= 32) return 0xFFFFFFFFu;
    return ~std::uint32_t{0} << (32 - prefixLength);
}

std::string networkAddress(std::string_view ip, int prefixLength) {
    return numberToIP(ipToNumber(ip) & prefixMask(prefixLength));
}

std::string broadcastAddress(std::string_view ip, int prefixLength) {
    std::uint32_t mask = prefixMask(prefixLength);
    return numberToIP((ipToNumber(ip) & mask) | ~mask);
}

int compareIP(std::string_view a, std::string_view b) {
    auto na = parseIPv4(a);
    auto nb = parseIPv4(b);
    if (na && nb) return *na < *nb ? -1 : (*na > *nb ? 1 : 0);
    if (na) return -1;
    if (nb) return 1;
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace locator
