// The reader of Linux's neighbour table file, and the address labels only Linux has.
#include <gtest/gtest.h>

#include <filesystem>

#include "arp/arp.hpp"
#include "engine/engine.hpp"

using namespace scanner;

TEST(ArpProcTable, UnreadableTableIsAnError) {
    auto missing = scanner::arp::readProcNetArp("/nonexistent/arp");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "read ARP table /nonexistent/arp: No such file or directory");
    auto dir = scanner::arp::readProcNetArp(std::filesystem::temp_directory_path().string());
    ASSERT_FALSE(dir);
    EXPECT_NE(dir.error().message().find("Is a directory"), std::string::npos);
}

TEST(ArpCorrelation, AddressLabelsTakeTheNeighboursOfTheirDevice) {
    // A secondary address is listed under its label; the neighbour table names the device.
    InterfaceInfo alias{"eth0:1", "10.9.0.5", "10.9.0.0/24"};
    struct Case {
        const char* entryInterface;
        bool accepted;
    } cases[] = {{"eth0", true}, {"eth0:1", true}, {"", true}, {"eth1", false}, {"eth", false}};
    for (const auto& c : cases) {
        arp::Entry e{"", "10.9.0.20", "AA:BB:CC:00:00:01", c.entryInterface, ""};
        auto d = deviceFromARPEntry(alias, e);
        ASSERT_EQ(d.has_value(), c.accepted) << c.entryInterface;
        if (d) {
            EXPECT_EQ(d->interfaceName, "eth0:1");
        }
    }

    // Both addresses of the device selected: each neighbour belongs to its own range.
    std::vector<InterfaceInfo> both{{"eth0", "192.168.1.5", "192.168.1.0/24"}, alias};
    auto devices = correlateARP(both, {{"", "10.9.0.20", "AA:BB:CC:00:00:01", "eth0", ""},
                                       {"", "192.168.1.20", "AA:BB:CC:00:00:02", "eth0", ""}});
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].interfaceName, "eth0");
    EXPECT_EQ(devices[0].ip, "192.168.1.20");
    EXPECT_EQ(devices[1].interfaceName, "eth0:1");
    EXPECT_EQ(devices[1].subnet, "10.9.0.0/24");
}
