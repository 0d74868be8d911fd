#pragma once
// The organisation the IEEE registered a MAC address's prefix to, from a table compiled
// into the program (cmake/mac_vendor_table.py writes it from Debian's ieee-data
// listings at build time): nothing is read at run time, and a look-up is a binary search
// or three over static arrays, without allocating.
//
//   std::string_view vendor = macVendor(device.mac);
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace locator {

// What a locally administered address shows instead of a vendor: the owner chose (or
// randomised) it, so its prefix names nobody.
inline constexpr std::string_view kPrivateMacVendor = "Private address";
// What the maker's own prefixes show: the maker assigns them itself, from the locally
// administered range, so the registry cannot name them and "Private address" would be
// wrong for the very devices this tool looks for.
inline constexpr std::string_view kMakerMacVendor = "TESK";

// The longest registered prefix's organisation (36-bit MA-S and IAB blocks, 28-bit MA-M,
// 24-bit MA-L); kMakerMacVendor for a prefix of the built-in identity rules' ouiPrefixes;
// else kPrivateMacVendor when the locally administered bit is set;
// empty for an unknown prefix, a group (multicast) or all-zero address, and for text
// that is not 12 hexadecimal digits (":", "-", ".", blanks and either case are fine).
[[nodiscard]] std::string_view macVendor(std::string_view mac);

// What the table costs in the executable.
struct MacVendorTableSize {
    std::size_t prefixes = 0;     // registered prefixes, all lengths
    std::size_t prefixBytes = 0;  // the sorted prefixes, their name offsets and the 12-bit index
    std::size_t nameBytes = 0;    // the pool of distinct names
};
[[nodiscard]] MacVendorTableSize macVendorTableSize();

namespace detail {

// One prefix length's assignments: prefixes ascending, each with the offset of its
// organisation's NUL-ended name in MacVendorTable::names. A 24-bit entry's offset also
// carries kLongerPrefixesBelow when 28- or 36-bit assignments lie inside it (its name may
// then be empty: the block itself is not listed), so most look-ups search once.
inline constexpr std::uint32_t kLongerPrefixesBelow = 0x80000000;

template <class Prefix>
struct MacPrefixBlock {
    const Prefix* prefixes;
    const std::uint32_t* names;
    std::size_t count;
};

struct MacVendorTable {
    MacPrefixBlock<std::uint64_t> small;   // 36 bits
    MacPrefixBlock<std::uint32_t> medium;  // 28 bits
    MacPrefixBlock<std::uint32_t> large;   // 24 bits
    // Where the 24-bit prefixes of each value of their first 12 bits start in
    // large.prefixes; 4097 entries, the last one large.count.
    const std::uint32_t* largeStarts;
    const char* names;
    std::size_t namesSize;
};

// Defined by the generated source.
extern const MacVendorTable kMacVendorTable;

}  // namespace detail

}  // namespace locator
