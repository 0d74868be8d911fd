// Vendors from the compiled IEEE registry table, and the device member that carries one.
// The expected names are rows of Debian's ieee-data listings.
#include "evidence/mac_vendor.hpp"

#include <gtest/gtest.h>

#include "evidence/device_builder.hpp"
#include "tdl/json.hpp"

namespace locator {
namespace {

TEST(MacVendor, LongestRegisteredPrefixWins) {
    const std::pair<const char*, const char*> cases[] = {
        {"00:D0:EF:01:02:03", "IGT"},                          // MA-L
        {"20:85:93:B1:22:33", "IOG Products LLC"},             // MA-M inside an MA-L block
        {"70:B3:D5:F2:F1:23", "TELEPLATFORMS"},                // MA-S inside an MA-L block
        {"70:B3:D5:1E:C0:00", "IEEE Registration Authority"},  // a gap among its MA-S entries
        {"00:50:C2:7D:5A:BC", "DEUTA-WERKE GmbH"},             // the older 36-bit IAB listing
        // MA-M blocks whose 24 bits are not listed themselves.
        {"40:A3:6B:90:00:01", "PH Technical Labs"},
        {"40:A3:6B:F0:00:01", ""},
        // Names as listed with no-break spaces, doubled blanks and a trailing tab.
        {"44:B2:95:00:00:01", "Sichuan AI-Link Technology Co., Ltd."},
        {"44:28:A3:00:00:01", "Jiangsu fulian Communication Technology Co., Ltd."},
        {"90:12:34:00:00:01", "Shenzhen YOUHUA Technology Co., Ltd"},
        // The registry writes some names with HTML character references.
        {"00:26:BD:00:00:01", "JTEC Card & Communication Co., Ltd"},
        {"40:D8:55:13:40:01", "digitech GmbH & Co. KG"},
        // Listed three times: the first entry stays.
        {"08:00:30:00:00:01", "NETWORK RESEARCH CORPORATION"},
        {"FC:00:00:00:00:01", ""},  // no registry lists it
    };
    for (const auto& [mac, vendor] : cases) EXPECT_EQ(macVendor(mac), vendor) << mac;
}

TEST(MacVendor, AddressKindsAndSpellings) {
    const std::pair<const char*, std::string_view> cases[] = {
        // The maker's own prefix is locally administered but names the maker.
        {"02:7B:3D:11:22:33", kMakerMacVendor},
        {"02:7B:3E:11:22:33", kPrivateMacVendor},
        // Locally administered, randomised.
        {"da:a1:19:00:00:01", kPrivateMacVendor},
        // Group addresses and the all-zero address name no device.
        {"01:00:5E:00:00:FB", ""},
        {"FF:FF:FF:FF:FF:FF", ""},
        {"00:00:00:00:00:00", ""},
        // Not a MAC.
        {"", ""},
        {"00:D0:EF", ""},
        {"00:D0:EF:01:02", ""},
        {"00:D0:EF:01:02:03:04", ""},
        {"00:D0:EG:01:02:03", ""},
        {"00:D0:EF:01:02:03/AA", ""},
        // Every spelling normalizeMAC accepts.
        {"00d0ef010203", "IGT"},
        {"00-d0-ef-01-02-03", "IGT"},
        {"00d0.ef01.0203", "IGT"},
        {" 00:D0:ef:01:02:03\n", "IGT"},
    };
    for (const auto& [mac, vendor] : cases) EXPECT_EQ(macVendor(mac), vendor) << '"' << mac << '"';
}

TEST(MacVendor, MergedDevicesCarryTheVendorOfTheirFinalMac) {
    EvidenceRecord service;
    service.source = kSourcePassiveService;
    service.ip = "10.0.0.5";
    service.hostname = "box.local";
    EvidenceRecord arp = service;
    arp.source = kSourceArpCache;
    arp.hostname.clear();
    arp.mac = "00-d0-ef-01-02-03";
    EvidenceRecord randomised = arp;
    randomised.ip = "10.0.0.6";
    randomised.mac = "da:a1:19:00:00:01";

    // The MAC arrives with a later record than the one that made the device.
    auto devices = mergeEvidenceRecords(std::vector<EvidenceRecord>{service, arp, randomised});
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].macVendor, "IGT");
    EXPECT_EQ(devices[1].macVendor, kPrivateMacVendor);
    EXPECT_EQ(mergeEvidenceRecords(std::vector<EvidenceRecord>{service})[0].macVendor, "");
    // finalizeDevice derives it again instead of trusting what the device held.
    Device stale = devices[0];
    stale.mac = "20:85:93:B1:22:33";
    EXPECT_EQ(finalizeDevice(stale).macVendor, "IOG Products LLC");
}

TEST(MacVendor, DeviceJsonWritesItAfterTheOuiOnlyWhenKnown) {
    Device d;
    d.mac = "00:D0:EF:01:02:03";
    d.oui = "00:D0:EF";
    d.macVendor = "IGT";
    for (const Device& device : {d, Device{}}) {
        tdl::Json j = device;
        tdl::JsonWriter w;
        writeJson(w, device);
        EXPECT_EQ(std::move(w).take(), tdl::dumpCompact(j));
        EXPECT_EQ(j.get<Device>(), device);
    }
    const std::string text = tdl::dumpCompact(tdl::Json(d));
    EXPECT_NE(text.find(R"("oui":"00:D0:EF","macVendor":"IGT",)"), std::string::npos) << text;
    EXPECT_EQ(tdl::dumpCompact(tdl::Json(Device{})).find("macVendor"), std::string::npos);
}

}  // namespace
}  // namespace locator
