#include "platform/neighbour_table.hpp"

#include <charconv>
#include <sstream>

#include "evidence/records.hpp"

namespace locator {

namespace {
constexpr unsigned kCompleteEntry = 0x2;  // ATF_COM: the address was resolved
}

std::string neighbourEntryMAC(std::string_view mac) {
    std::string normalised = normalizeMAC(mac);
    if (normalised.empty() || normalised == "00:00:00:00:00:00") return {};
    // The group bit: the lowest bit of the first byte.
    unsigned first = 0;
    std::from_chars(normalised.data(), normalised.data() + 2, first, 16);
    if ((first & 0x01) != 0) return {};
    return normalised;
}

std::string neighbourMACInTable(std::string_view table, std::string_view ip) {
    // "IP address  HW type  Flags  HW address  Mask  Device", a header line first.
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, flags, mac;
        if (!(fields >> address >> type >> flags >> mac) || address != ip) continue;
        std::string_view hex = flags.starts_with("0x") ? std::string_view(flags).substr(2) : std::string_view(flags);
        unsigned bits = 0;
        auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), bits, 16);
        if (ec != std::errc() || end != hex.data() + hex.size() || (bits & kCompleteEntry) == 0) continue;
        if (std::string usable = neighbourEntryMAC(mac); !usable.empty()) return usable;
    }
    return {};
}

}  // namespace locator
