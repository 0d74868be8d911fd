#pragma once
// IPv4 address arithmetic on unsigned 32-bit numbers (a.b.c.d = a·2^24 + b·2^16 + c·2^8 + d).
// Only IPv4 is handled anywhere in target planning; other texts are "not an address".
//
//   bool          isIPv4(std::string_view text);
//   std::uint32_t ipToNumber(std::string_view text);            // 0 when not IPv4
//   std::string   numberToIP(std::uint32_t n);
//   std::uint32_t prefixMask(int prefixLength);                 // 0..32
//   std::string   networkAddress(std::string_view ip, int prefixLength);
//   std::string   broadcastAddress(std::string_view ip, int prefixLength);
//   int           compareIP(std::string_view a, std::string_view b);  // <0, 0, >0
#include <cstdint>
#include <string>
#include <string_view>

namespace locator {

// Trimmed text of four dot-separated decimal parts (an optional sign allowed), each 0..255.
[[nodiscard]] bool isIPv4(std::string_view text);
// An IPv4 address, also written in its IPv4-mapped IPv6 form ("::ffff:10.0.0.5").
[[nodiscard]] bool isIPv4OrMapped(std::string_view text);
[[nodiscard]] std::uint32_t ipToNumber(std::string_view text);
[[nodiscard]] std::string numberToIP(std::uint32_t n);
// Top prefixLength bits set; values outside 0..32 are clamped into that range.
[[nodiscard]] std::uint32_t prefixMask(int prefixLength);
[[nodiscard]] std::string networkAddress(std::string_view ip, int prefixLength);
[[nodiscard]] std::string broadcastAddress(std::string_view ip, int prefixLength);
// IPv4 texts by number and before any other text; two other texts byte by byte.
[[nodiscard]] int compareIP(std::string_view a, std::string_view b);

}  // namespace locator
