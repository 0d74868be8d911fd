/*
 * Converts IP addresses between text and numbers without keeping any state. Both parsers go
 * through the text once and give no value at the first character that breaks the rules, so there
 * is no partial result. The IPv6 parser hands a dotted tail to the IPv4 parser, and the formatter
 * writes such a tail for the address forms that call for it.
 */
#include "tdl/ip_text.hpp"

#include <algorithm>
#include <charconv>

namespace tdl {

namespace {
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<uint32_t> parseIPv4Text(std::string_view text) {
    uint32_t value = 0;
    uint32_t part = 0;
    int parts = 0;
    bool inPart = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            // A part that is already open and still zero must have begun with "0": "0" alone
            // passes, "01" and "00" do not.
            if (inPart && part == 0) return std::nullopt;  // a leading zero
            part = part * 10 + static_cast<uint32_t>(c - '0');
            if (part > 255) return std::nullopt;
            if (!inPart) {
                if (++parts > 4) return std::nullopt;
                inPart = true;
            }
        } else if (c == '.' && inPart && parts < 4) {
            value = (value << 8) | part;
            part = 0;
            inPart = false;
        } else {
            return std::nullopt;
        }
    }
    if (parts < 4 || !inPart) return std::nullopt;
    return (value << 8) | part;
}

std::optional<IPv6Bytes> parseIPv6Text(std::string_view text) {
    IPv6Bytes out{};
    size_t at = 0;                     // bytes written
    std::optional<size_t> compressed;  // where "::" stands
    if (text.empty()) return std::nullopt;
    // A leading "::" is the only place a colon may start the text.
    if (text.front() == ':') {
        if (text.size() < 2 || text[1] != ':') return std::nullopt;
        // Drops just one of the two colons. The loop then meets the other with no digits before it
        // and records the "::" at byte 0.
        text.remove_prefix(1);
    }
    size_t group = 0;  // where the current group begins
    int digits = 0;
    uint32_t value = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (int d = hexDigit(c); d >= 0) {
            if (digits == 4) return std::nullopt;
            value = (value << 4) | static_cast<uint32_t>(d);
            ++digits;
            continue;
        }
        if (c == ':') {
            group = i + 1;
            if (digits == 0) {
                // A colon without digits before it marks "::", which may occur once; this also
                // refuses ":::".
                if (compressed) return std::nullopt;
                compressed = at;
                continue;
            }
            // A single colon may not end the text: "1:" fails here, while the last colon of "1::"
            // takes the branch above.
            if (i + 1 == text.size() || at + 2 > out.size()) return std::nullopt;
            out[at++] = static_cast<uint8_t>(value >> 8);
            out[at++] = static_cast<uint8_t>(value);
            digits = 0;
            value = 0;
            continue;
        }
        // A dotted quad may end the text in place of the last two groups.
        if (c == '.' && at + 4 <= out.size()) {
            // The quad's first part has already been read as hex digits, so it is parsed again
            // from the start of its group. Clearing digits below stops that hex value from being
            // written as well.
            auto v4 = parseIPv4Text(text.substr(group));
            if (!v4) return std::nullopt;
            for (int shift = 24; shift >= 0; shift -= 8) out[at++] = static_cast<uint8_t>(*v4 >> shift);
            digits = 0;
            break;
        }
        return std::nullopt;
    }
    if (digits > 0) {
        if (at + 2 > out.size()) return std::nullopt;
        out[at++] = static_cast<uint8_t>(value >> 8);
        out[at++] = static_cast<uint8_t>(value);
    }
    if (compressed) {
        // "::" must stand for at least one group.
        if (at == out.size()) return std::nullopt;
        // Moves the bytes after "::" to the end and zeroes the gap. For "2001:db8::1", compressed
        // is 4 and at is 6: two bytes move to 14 and 15, and bytes 4 to 13 become zero. The copy
        // runs backward because the two ranges can overlap.
        std::move_backward(out.begin() + static_cast<ptrdiff_t>(*compressed), out.begin() + static_cast<ptrdiff_t>(at),
                           out.end());
        std::fill(out.begin() + static_cast<ptrdiff_t>(*compressed),
                  out.end() - static_cast<ptrdiff_t>(at - *compressed), 0);
        at = out.size();
    }
    // Without a "::", the groups must fill all 16 bytes exactly.
    if (at != out.size()) return std::nullopt;
    return out;
}

std::optional<uint32_t> mappedIPv4(const IPv6Bytes& a) {
    if (!std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; }) || a[10] != 0xFF || a[11] != 0xFF) {
        return std::nullopt;
    }
    return (uint32_t{a[12]} << 24) | (uint32_t{a[13]} << 16) | (uint32_t{a[14]} << 8) | a[15];
}

std::string formatIPv6(const IPv6Bytes& a) {
    uint32_t words[8];
    for (int i = 0; i < 8; ++i) words[i] = (uint32_t{a[2 * i]} << 8) | a[2 * i + 1];
    // The first longest run of at least two zero groups becomes "::".
    int bestBase = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (words[i] != 0) {
            ++i;
            continue;
        }
        int base = i;
        while (i < 8 && words[i] == 0) ++i;
        // The strict comparison keeps the first of two equally long runs.
        if (i - base > bestLen) {
            bestBase = base;
            bestLen = i - base;
        }
    }
    if (bestLen < 2) bestBase = -1;

    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (bestBase >= 0 && i >= bestBase && i < bestBase + bestLen) {
            // Writes one colon for the run. The second comes from the separator of the next group,
            // or from the end of the function when the run reaches the last group.
            if (i == bestBase) out += ':';
            continue;
        }
        if (i != 0) out += ':';
        // IPv4-compatible and IPv4-mapped addresses end in their dotted quad.
        if (i == 6 && bestBase == 0 && (bestLen == 6 || (bestLen == 5 && words[5] == 0xFFFF))) {
            return out + std::to_string(a[12]) + "." + std::to_string(a[13]) + "." + std::to_string(a[14]) + "." +
                   std::to_string(a[15]);
        }
        // Four characters are enough, since a group is at most ffff and to_chars writes no
        // terminating null.
        char hex[4];
        out.append(hex, std::to_chars(hex, hex + sizeof hex, words[i], 16).ptr);
    }
    if (bestBase >= 0 && bestBase + bestLen == 8) out += ':';
    return out;
}

}  // namespace tdl
