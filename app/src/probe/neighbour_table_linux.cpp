#include <fstream>
#include <sstream>

#include "evidence/records.hpp"
#include "probe/neighbour_table.hpp"

namespace locator {

namespace {
constexpr unsigned kCompleteEntry = 0x2;  // ATF_COM: the address was resolved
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
        unsigned long bits = 0;
        try {
            bits = std::stoul(flags, nullptr, 16);
        } catch (...) {
            continue;
        }
        if ((bits & kCompleteEntry) == 0) continue;
        std::string normalised = normalizeMAC(mac);
        if (normalised == "00:00:00:00:00:00") continue;
        return normalised;
    }
    return {};
}

std::string neighbourMAC(std::string_view ip) {
    std::ifstream in("/proc/net/arp");
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return neighbourMACInTable(text.str(), ip);
}

}  // namespace locator
