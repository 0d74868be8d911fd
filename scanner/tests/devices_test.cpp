#include "devices/devices.hpp"

#include <gtest/gtest.h>

using namespace scanner;
using devices::DeviceMap;

namespace {
Device arpDevice(const std::string& iface, const std::string& ip, const std::string& mac,
                 const std::string& name = "") {
    Device d;
    d.name = name;
    d.vendor = "Unknown";
    d.interfaceName = iface;
    d.subnet = "192.168.1.0/24";
    d.ip = ip;
    d.mac = mac;
    d.oui = mac.substr(0, 8);
    if (!name.empty()) d.hostnames = {name};
    d.primaryHostname = name;
    d.source = "local_arp";
    d.sources = {"local_arp"};
    d.confidence = "high";
    d.status = "complete";
    return d;
}

Device serviceDevice(const std::string& iface, const std::string& ip, const std::string& host) {
    Device d;
    d.name = "Printer Web";
    d.product = "P100";
    d.vendor = "Unknown";
    d.interfaceName = iface;
    d.ip = ip;
    d.hostnames = {host};
    d.primaryHostname = host;
    d.services = {{"Printer Web", "_http._tcp.", "local.", host, ip, 80, {}, "mdns", "t"}};
    d.source = "mdns";
    d.sources = {"mdns"};
    d.confidence = "high";
    d.status = "partial";
    return d;
}
}  // namespace

TEST(DeviceMap, SameMacOnSameInterfaceMergesAndKeepsFirstIP) {
    DeviceMap map;
    auto [first, created1] = map.Add(arpDevice("en0", "192.168.1.5", "AA:BB:CC:00:00:01"));
    EXPECT_TRUE(created1);
    auto [merged, created2] = map.Add(arpDevice("en0", "192.168.1.9", "AA:BB:CC:00:00:01"));
    EXPECT_FALSE(created2);
    EXPECT_EQ(merged.ip, "192.168.1.5");
    // A different interface is a different device, even with the same MAC.
    EXPECT_TRUE(map.Add(arpDevice("en1", "192.168.1.5", "AA:BB:CC:00:00:01")).second);
    EXPECT_EQ(map.size(), 2u);
}

TEST(DeviceMap, ServiceThenArpJoinsSourcesAndPrefersArpName) {
    DeviceMap map;
    map.Add(serviceDevice("en0", "192.168.1.5", "printer.local"));
    auto [m, created] = map.Add(arpDevice("en0", "192.168.1.5", "AA:BB:CC:00:00:01", "printer-lan"));
    EXPECT_FALSE(created);  // matched by IP: the service record had no MAC
    EXPECT_EQ(m.source, "mdns+local_arp");
    EXPECT_EQ(m.sources, (std::vector<std::string>{"mdns", "local_arp"}));
    EXPECT_EQ(m.mac, "AA:BB:CC:00:00:01");
    EXPECT_EQ(m.primaryHostname, "printer-lan");
    EXPECT_EQ(m.hostnames, (std::vector<std::string>{"printer.local", "printer-lan"}));
    EXPECT_EQ(m.status, "complete");
    EXPECT_EQ(m.name, "Printer Web");
    // Merging the joined source with one of its parts changes nothing.
    auto again = map.Add(arpDevice("en0", "192.168.1.5", "AA:BB:CC:00:00:01")).first;
    EXPECT_EQ(again.source, "mdns+local_arp");
    EXPECT_EQ(again.services.size(), 1u);
}

TEST(DeviceMap, MatchesByHostnameOnlyWithoutConflicts) {
    DeviceMap map;
    Device a = serviceDevice("en0", "", "cam.local");
    map.Add(a);
    Device b = serviceDevice("en0", "192.168.1.7", "cam.local");
    b.services[0].name = "Cam Admin";
    auto [m, created] = map.Add(b);
    EXPECT_FALSE(created);
    EXPECT_EQ(m.ip, "192.168.1.7");
    EXPECT_EQ(m.services.size(), 2u);
    // Same host name but a different IP is another device.
    EXPECT_TRUE(map.Add(serviceDevice("en0", "192.168.1.8", "cam.local")).second);
}

TEST(DeviceMap, MergeFieldRules) {
    Device unknown = arpDevice("en0", "192.168.1.5", "AA:BB:CC:00:00:01");
    unknown.name = "Unknown";
    unknown.confidence = "low";
    unknown.status = "";
    Device other = serviceDevice("en0", "192.168.1.5", "x.local");
    other.confidence = "medium";
    other.status = "";
    auto m = devices::Merge(unknown, other);
    EXPECT_EQ(m.name, "Printer Web");
    EXPECT_EQ(m.confidence, "medium");
    EXPECT_EQ(m.status, "partial");
    EXPECT_EQ(devices::UniqueStrings({" a ", "", "b"}, {"a", "c ", "b"}), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(DeviceMap, KeyFallsBackToNameAndSource) {
    Device d;
    d.name = "n";
    d.source = "mdns";
    EXPECT_EQ(devices::Key(d), "n|mdns");
    d.interfaceName = "en0";
    EXPECT_EQ(devices::Key(d), "n|mdns");
    d.hostnames = {"h.local"};
    EXPECT_EQ(devices::Key(d), "en0|h.local");
    d.ip = "10.0.0.1";
    EXPECT_EQ(devices::Key(d), "en0|10.0.0.1");
}

TEST(DeviceMap, ValuesSortByInterfaceSubnetThenNumericIP) {
    DeviceMap map;
    map.Add(arpDevice("en1", "192.168.1.2", "AA:00:00:00:00:01"));
    map.Add(arpDevice("en0", "192.168.1.10", "AA:00:00:00:00:02"));
    map.Add(arpDevice("en0", "192.168.1.9", "AA:00:00:00:00:03"));
    Device noIP = serviceDevice("en0", "", "z.local");
    noIP.subnet = "192.168.1.0/24";
    map.Add(noIP);
    std::vector<std::string> order;
    for (const auto& d : map.Values()) order.push_back(d.interfaceName + " " + d.ip);
    EXPECT_EQ(order, (std::vector<std::string>{"en0 ", "en0 192.168.1.9", "en0 192.168.1.10", "en1 192.168.1.2"}));
}

TEST(DeviceMap, ManyDevicesMergeByIndexedValues) {
    DeviceMap map;
    for (int i = 0; i < 3000; ++i) {
        std::string ip = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        map.Add(serviceDevice("en0", ip, "host" + std::to_string(i) + ".local"));
    }
    // Each merges into its own record: by IP, then by host name.
    for (int i = 0; i < 3000; i += 7) {
        std::string ip = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        char mac[18];
        snprintf(mac, sizeof mac, "AA:BB:CC:00:%02X:%02X", (i >> 8) & 0xFF, i & 0xFF);
        EXPECT_FALSE(map.Add(arpDevice("en0", ip, mac)).second);
        Device again = serviceDevice("en0", "", "host" + std::to_string(i) + ".local");
        auto [merged, created] = map.Add(again);
        EXPECT_FALSE(created);
        EXPECT_EQ(merged.mac, mac);
    }
    EXPECT_EQ(map.size(), 3000u);
}
