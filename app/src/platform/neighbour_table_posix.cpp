#include <fstream>
#include <sstream>

#include "platform/neighbour_table.hpp"

namespace locator {

std::string neighbourMAC(std::string_view ip) {
    std::ifstream in("/proc/net/arp");
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return neighbourMACInTable(text.str(), ip);
}

}  // namespace locator
