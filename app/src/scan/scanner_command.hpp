#pragma once
// The helper's command line. Every flag the application passes is spelled here alone;
// flags follow in the order they are added.
//
//   runScannerStream(ctx, ScannerCommand("stream").interface("eth0").noARP().args(), handler);
#include <string>
#include <string_view>
#include <vector>

namespace locator {

class ScannerCommand {
public:
    explicit ScannerCommand(std::string_view command) : args_{std::string(command)} {}

    ScannerCommand& interface(std::string_view name) { return option("--interface", std::string(name)); }
    ScannerCommand& all() { return flag("--all"); }
    ScannerCommand& noMDNS() { return flag("--no-mdns"); }
    ScannerCommand& noARP() { return flag("--no-arp"); }
    ScannerCommand& activeProbe() { return flag("--active-probe"); }
    ScannerCommand& neighbourDiscovery() { return flag("--neighbour-discovery"); }
    ScannerCommand& neighbourRate(int perSecond) { return option("--neighbour-rate", std::to_string(perSecond)); }
    ScannerCommand& serviceType(std::string_view type) { return option("--service-type", std::string(type)); }
    ScannerCommand& serviceDomain(std::string_view domain) { return option("--service-domain", std::string(domain)); }
    ScannerCommand& browseDomains() { return flag("--browse-domains"); }
    ScannerCommand& mdnsTimeoutMs(int ms) { return option("--mdns-timeout-ms", std::to_string(ms)); }
    ScannerCommand& mdnsListenerMode(std::string_view mode) {
        return option("--mdns-listener-mode", std::string(mode));
    }
    ScannerCommand& prefixLength(int bits) { return option("--prefix-length", std::to_string(bits)); }
    ScannerCommand& targetIP(std::string_view ip) { return option("--target-ip", std::string(ip)); }
    ScannerCommand& timeoutMs(int ms) { return option("--timeout-ms", std::to_string(ms)); }
    ScannerCommand& concurrency(int n) { return option("--concurrency", std::to_string(n)); }
    ScannerCommand& requestsPerSecond(int n) { return option("--requests-per-second", std::to_string(n)); }
    ScannerCommand& activeProbePorts(const std::vector<int>& ports);
    ScannerCommand& excludeIPs(const std::vector<std::string>& ips);

    [[nodiscard]] const std::vector<std::string>& args() const { return args_; }

private:
    ScannerCommand& flag(const char* name) {
        args_.emplace_back(name);
        return *this;
    }
    ScannerCommand& option(const char* name, std::string value) {
        args_.emplace_back(name);
        args_.push_back(std::move(value));
        return *this;
    }

    std::vector<std::string> args_;
};

}  // namespace locator
