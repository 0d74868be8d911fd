// Which ARP-only devices the later passes enrich, and when, on a controllable clock.
#include "probe/arp_enrichment.hpp"

#include <gtest/gtest.h>

using namespace locator;
using namespace std::chrono_literals;

namespace {

Device arpOnly(std::string iface, std::string ip) {
    Device d;
    d.interfaceName = std::move(iface);
    d.ip = std::move(ip);
    d.mac = "3C:00:00:00:00:01";
    d.source = "arp_cache";
    d.sources = {"arp_cache"};
    return d;
}

std::vector<std::string> ips(const std::vector<ArpEnrichmentTarget>& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t.interfaceName + "|" + t.ip);
    return out;
}

TEST(ArpEnrichment, WhichDevicesQualify) {
    Device both = arpOnly("eth0", "10.0.0.2");
    both.sources = {"arp_cache", "passive_service"};
    Device unknownProduct = arpOnly("eth0", "10.0.0.3");
    unknownProduct.product = " Unknown ";
    Device withPorts = arpOnly("eth0", "10.0.0.4");
    withPorts.openPorts = {80};
    Device named = arpOnly("eth0", "10.0.0.5");
    named.product = "4711";
    EXPECT_FALSE(isUnresolvedARPDevice(both));
    EXPECT_TRUE(isUnresolvedARPDevice(unknownProduct));
    EXPECT_FALSE(isUnresolvedARPDevice(withPorts));
    EXPECT_FALSE(isUnresolvedARPDevice(named));
    // A name from the network leaves the device as unknown as before.
    Device nameOnly = arpOnly("eth0", "10.0.0.9");
    nameOnly.sources = {"arp_cache", "reverse_dns", "netbios", "llmnr"};
    nameOnly.hostnames = {"desk-9.lab.test"};
    EXPECT_TRUE(isUnresolvedARPDevice(nameOnly));

    auto start = ArpClock::now();
    auto s = newARPEnrichmentScheduler(start);
    std::vector<Device> devices = {arpOnly("eth0 & eth1", "10.0.0.6"), arpOnly("eth9", "10.0.0.7"),
                                   arpOnly(" eth0 ", " ::ffff:10.0.0.8 "), arpOnly("eth0", "fe80::1"), unknownProduct};
    std::vector<InterfaceInfo> ifaces = {{"eth0", "10.0.0.1", "10.0.0.0/24"}, {"eth1", "10.1.0.1", "10.1.0.0/24"}};
    EXPECT_EQ(ips(targets(&s, devices, ifaces, start + 45s)),
              (std::vector<std::string>{"eth0|10.0.0.3", "eth0|::ffff:10.0.0.8"}));
    EXPECT_TRUE(targets(nullptr, devices, ifaces, start + 45s).empty());
}

TEST(ArpEnrichment, BatchesOfEightSpacedByTwoMinutes) {
    std::vector<Device> devices;
    for (int i = 20; i >= 1; --i) devices.push_back(arpOnly(i % 2 ? "eth1" : "eth0", "10.0.0." + std::to_string(i)));
    std::vector<InterfaceInfo> ifaces = {{"eth1", "", ""}, {"eth0", "", ""}};
    auto start = ArpClock::now();
    auto s = newARPEnrichmentScheduler(start);
    EXPECT_TRUE(targets(&s, devices, ifaces, start + 30s).empty());
    auto first = targets(&s, devices, ifaces, start + 45s);
    EXPECT_EQ(ips(first),
              (std::vector<std::string>{"eth0|10.0.0.2", "eth0|10.0.0.4", "eth0|10.0.0.6", "eth0|10.0.0.8",
                                        "eth0|10.0.0.10", "eth0|10.0.0.12", "eth0|10.0.0.14", "eth0|10.0.0.16"}));
    auto second = targets(&s, devices, ifaces, start + 55s);
    EXPECT_EQ(second.front().ip, "10.0.0.18");
    EXPECT_EQ(second.size(), 8u);
    auto third = targets(&s, devices, ifaces, start + 65s);
    EXPECT_EQ(third.size(), 4u);  // the rest of eth1
    EXPECT_TRUE(targets(&s, devices, ifaces, start + 100s).empty());
    EXPECT_EQ(ips(targets(&s, devices, ifaces, start + 165s)), ips(first));  // 120 s after their selection
}

}  // namespace
