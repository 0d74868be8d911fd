#include "evidence/mac_vendor.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "evidence/identity_rules.hpp"
#include "evidence/records.hpp"

namespace locator {

namespace {

// The 48-bit value of 12 hexadecimal digits among the separators normalizeMAC drops; no
// value for anything else.
std::optional<std::uint64_t> macValue(std::string_view mac) {
    std::uint64_t value = 0;
    int digits = 0;
    for (char c : mac) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (c == ':' || c == '-' || c == '.' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            continue;
        } else {
            return std::nullopt;
        }
        if (++digits > 12) return std::nullopt;
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    if (digits != 12) return std::nullopt;
    return value;
}

constexpr std::size_t kLargeStarts = (std::size_t{1} << 12) + 1;

// The name offset of the block's entry for the mac's first `bits` bits, or null; only
// positions [from, to) are searched.
template <class Prefix>
const std::uint32_t* findEntry(const detail::MacPrefixBlock<Prefix>& block, std::uint64_t mac, int bits,
                               std::size_t from, std::size_t to) {
    const auto prefix = static_cast<Prefix>(mac >> (48 - bits));
    const Prefix* end = block.prefixes + to;
    const Prefix* at = std::lower_bound(block.prefixes + from, end, prefix);
    if (at == end || *at != prefix) return nullptr;
    return block.names + (at - block.prefixes);
}

template <class Prefix>
const std::uint32_t* findEntry(const detail::MacPrefixBlock<Prefix>& block, std::uint64_t mac, int bits) {
    return findEntry(block, mac, bits, 0, block.count);
}

std::string_view nameAt(std::uint32_t offset) {
    const char* name = detail::kMacVendorTable.names + (offset & ~detail::kLongerPrefixesBelow);
    return std::string_view(name, std::strlen(name));
}

// The built-in rules' prefixes as 24-bit values, read once.
bool isMakerPrefix(std::uint64_t mac) {
    static const std::vector<std::uint64_t> prefixes = [] {
        std::vector<std::uint64_t> out;
        for (const auto& oui : defaultTeskIdentityRules().ouiPrefixes) {
            if (auto value = macValue(compactHex(oui) + "000000")) out.push_back(*value >> 24);
        }
        return out;
    }();
    return std::find(prefixes.begin(), prefixes.end(), mac >> 24) != prefixes.end();
}

}  // namespace

std::string_view macVendor(std::string_view mac) {
    auto value = macValue(mac);
    if (!value || *value == 0) return {};
    const auto firstOctet = static_cast<unsigned>(*value >> 40);
    if (firstOctet & 0x01) return {};  // a group address names no device
    if (isMakerPrefix(*value)) return kMakerMacVendor;
    if (firstOctet & 0x02) return kPrivateMacVendor;
    const auto& table = detail::kMacVendorTable;
    const std::size_t top = static_cast<std::size_t>(*value >> 36);
    const std::uint32_t* large = findEntry(table.large, *value, 24, table.largeStarts[top], table.largeStarts[top + 1]);
    if (!large) return {};
    if (*large & detail::kLongerPrefixesBelow) {
        const std::uint32_t* longer = findEntry(table.small, *value, 36);
        if (!longer) longer = findEntry(table.medium, *value, 28);
        if (longer) return nameAt(*longer);
    }
    return nameAt(*large);
}

MacVendorTableSize macVendorTableSize() {
    const auto& t = detail::kMacVendorTable;
    MacVendorTableSize size;
    size.prefixes = t.small.count + t.medium.count + t.large.count;
    size.prefixBytes = t.small.count * (sizeof(std::uint64_t) + sizeof(std::uint32_t)) +
                       (t.medium.count + t.large.count) * (sizeof(std::uint32_t) + sizeof(std::uint32_t)) +
                       kLargeStarts * sizeof(std::uint32_t);
    size.nameBytes = t.namesSize;
    return size;
}

}  // namespace locator
