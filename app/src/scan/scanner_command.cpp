#include "scan/scanner_command.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace locator {

ScannerCommand& ScannerCommand::activeProbePorts(const std::vector<int>& ports) {
    return option("--active-probe-ports", fmt::format("{}", fmt::join(ports, ",")));
}

ScannerCommand& ScannerCommand::excludeIPs(const std::vector<std::string>& ips) {
    return option("--exclude-ips", fmt::format("{}", fmt::join(ips, ",")));
}

}  // namespace locator
