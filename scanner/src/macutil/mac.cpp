/*
 * Turns the accepted MAC spellings into six upper-case pairs joined by colons, the one form on
 * which the broadcast test and the vendor prefix rely.
 */
#include "macutil/mac.hpp"

#include "tdl/strings.hpp"

namespace scanner::macutil {

namespace {
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
tdl::Error invalid(std::string_view value) { return tdl::Error("invalid MAC address " + tdl::quote(value)); }
}  // namespace

tdl::Result<std::string> Normalize(std::string_view value) {
    std::string_view v = tdl::trimView(value);
    if (v.empty()) return tdl::fail("empty MAC address");

    std::string pairs[6];
    if (tdl::contains(v, ":") || tdl::contains(v, "-")) {
        // A dash wins when both separators occur, so "AA:BB-CC" splits into two parts and is
        // refused.
        char sep = tdl::contains(v, "-") ? '-' : ':';
        auto parts = tdl::split(v, sep);
        if (parts.size() != 6) return tdl::fail(invalid(value));
        for (size_t i = 0; i < 6; ++i) {
            std::string p = tdl::trim(parts[i]);
            if (p.empty() || p.size() > 2 || !isHex(p[0]) || (p.size() == 2 && !isHex(p[1]))) {
                return tdl::fail(invalid(value));
            }
            // Some tools drop leading zeros: "0:1b:2:3:4:5" becomes "00:1B:02:03:04:05".
            pairs[i] = tdl::toUpper(p.size() == 1 ? "0" + p : p);
        }
    } else {
        std::string digits;
        // Dots and spaces may stand anywhere here: "001b.0203.0405" leaves the twelve digits
        // "001b02030405".
        for (char c : v) {
            if (c != '.' && c != ' ') digits += c;
        }
        if (digits.size() != 12) return tdl::fail(invalid(value));
        for (char c : digits) {
            if (!isHex(c)) return tdl::fail(invalid(value));
        }
        digits = tdl::toUpper(digits);
        for (size_t i = 0; i < 6; ++i) pairs[i] = digits.substr(i * 2, 2);
    }
    std::string out;
    out.reserve(17);
    for (size_t i = 0; i < 6; ++i) {
        if (i) out += ':';
        out += pairs[i];
    }
    return out;
}

bool IsBroadcast(std::string_view mac) {
    auto n = Normalize(mac);
    // Text that does not normalize counts as not broadcast, without an error.
    return n && *n == "FF:FF:FF:FF:FF:FF";
}

tdl::Result<std::string> OUI(std::string_view mac) {
    auto n = Normalize(mac);
    if (!n) return tdl::fail(n.error());
    // The first three pairs with their two colons, such as "00:1B:02".
    return n->substr(0, 8);
}

}  // namespace scanner::macutil
