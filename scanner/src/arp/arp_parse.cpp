/*
 * Turns textual ARP tables into Entry values and picks entries out of a table by address. Both
 * parsers skip a line they cannot read instead of failing. They format addresses through subnet
 * and macutil, and Lookup compares that formatted text with what its caller asks for.
 */
#include <re2/re2.h>

#include <unordered_set>

#include "arp/arp.hpp"
#include "macutil/mac.hpp"
#include "subnet/subnet.hpp"
#include "tdl/strings.hpp"

namespace scanner::arp {

// The "?" that arp prints for an unknown host becomes an empty name, and one trailing dot goes:
// "nas.local." gives "nas.local".
std::string cleanName(std::string_view name) {
    std::string n = tdl::trim(name);
    if (n == "?") return "";
    if (!n.empty() && n.back() == '.') n.pop_back();
    return n;
}

std::vector<Entry> Parse(std::string_view output) {
    static const RE2 windowsHeader(R"(^Interface:\s+([0-9.]+)\s+---)");
    static const RE2 bsdLine(R"(^(.+?)\s+\(([^)]+)\)\s+at\s+(\(incomplete\)|[0-9A-Fa-f:.-]+)(?:\s+on\s+(\S+))?)");
    static const RE2 windowsLine(R"(^([0-9.]+)\s+([0-9A-Fa-f-]{17})\s+\S+)");

    std::vector<Entry> entries;
    std::string currentInterfaceIP;
    for (const auto& raw : tdl::split(output, '\n')) {
        std::string line = tdl::trim(raw);
        if (line.empty()) continue;
        std::string a, b, c, d;
        // The address holds for all Windows rows that follow, until the next header replaces it.
        if (RE2::PartialMatch(line, windowsHeader, &a)) {
            currentInterfaceIP = a;
            continue;
        }
        if (RE2::PartialMatch(line, bsdLine, &a, &b, &c, &d)) {
            auto ip = subnet::parseIPv4(b);
            if (!ip || c == "(incomplete)") continue;
            auto mac = macutil::Normalize(c);
            if (!mac) continue;
            entries.push_back({cleanName(a), subnet::formatIPv4(*ip), *mac, d, ""});
            continue;
        }
        if (RE2::PartialMatch(line, windowsLine, &a, &b)) {
            auto ip = subnet::parseIPv4(a);
            auto mac = macutil::Normalize(b);
            if (!ip || !mac) continue;
            entries.push_back({"", subnet::formatIPv4(*ip), *mac, "", currentInterfaceIP});
        }
    }
    return entries;
}

std::vector<Entry> parseProcNetArp(std::string_view text) {
    // Columns: IP address, HW type, Flags, HW address, Mask, Device.
    constexpr unsigned kComplete = 0x2;  // ATF_COM: the neighbour has answered
    std::vector<Entry> entries;
    bool header = true;
    for (const auto& line : tdl::split(text, '\n')) {
        if (header) {
            header = false;
            continue;
        }
        std::vector<std::string> cols;
        for (const auto& f : tdl::split(line, ' ')) {
            if (!f.empty()) cols.push_back(f);
        }
        if (cols.size() < 6) continue;
        auto ip = subnet::parseIPv4(cols[0]);
        unsigned long flags = 0;
        // stoul throws on text that is not a number and on overflow; either costs this row, not
        // the whole table.
        try {
            flags = std::stoul(cols[2], nullptr, 16);
        } catch (...) {
            continue;
        }
        // Tests one bit, not the whole value: 0x6 passes, 0x0 does not.
        if (!ip || !(flags & kComplete)) continue;
        auto mac = macutil::Normalize(cols[3]);
        if (!mac || *mac == "00:00:00:00:00:00") continue;
        entries.push_back({"", subnet::formatIPv4(*ip), *mac, cols[5], ""});
    }
    return entries;
}

tdl::Result<std::vector<Entry>> Lookup(const tdl::Context& ctx, std::span<const std::string> ips) {
    auto all = Table(ctx);
    if (!all) {
        if (ctx.cancelled()) return tdl::fail(tdl::Error::cancelled());
        return std::vector<Entry>{};
    }
    // The views point into ips, which outlives the set. Matching is by exact text, repeated
    // addresses count once, and results keep the table's order.
    std::unordered_set<std::string_view> wanted(ips.begin(), ips.end());
    std::vector<Entry> out;
    for (auto& e : *all) {
        if (wanted.contains(e.ip)) out.push_back(std::move(e));
    }
    return out;
}

}  // namespace scanner::arp
