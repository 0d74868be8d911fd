#pragma once
// IP addresses as text, read and written by the rules of the C library's inet_pton and
// inet_ntop: dotted quads of four decimal parts without leading zeros, IPv6 in RFC 4291
// text with the longest zero run compressed. Our own code, so that parsing an address
// needs no socket headers and reads the same on every system (Windows' own parser also
// takes forms such as "127.1").
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tdl {

using IPv6Bytes = std::array<uint8_t, 16>;

// A dotted quad, in host byte order.
[[nodiscard]] std::optional<uint32_t> parseIPv4Text(std::string_view text);
[[nodiscard]] std::optional<IPv6Bytes> parseIPv6Text(std::string_view text);

// The IPv4 address inside an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
[[nodiscard]] std::optional<uint32_t> mappedIPv4(const IPv6Bytes& address);

// As inet_ntop writes it: "2001:db8::1", "::ffff:192.0.2.1", "::192.0.2.1" but "::1".
[[nodiscard]] std::string formatIPv6(const IPv6Bytes& address);

}  // namespace tdl
