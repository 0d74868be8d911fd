/*
 * Checks how a discovered service becomes a device: its name is parsed for product, label and MAC
 * address, it is matched to one of the local interfaces, and its TXT data is cut to a size limit.
 * The service() helper and the two-network interface table supply the input, and tests vary the
 * name, address and interface. Names in the maker's form get looser matching than others, so many
 * cases come in pairs that differ in the name alone.
 */
#include "mdns/service_device.hpp"

#include <gtest/gtest.h>

#include "tdl/json.hpp"

using namespace scanner;
using namespace scanner::mdns;

namespace {
// The host is padded with spaces so that tests can see it trimmed, and the fixed day gives a
// timestamp that can be compared as text.
Service service(const std::string& name, const std::string& ip, const std::string& iface = "") {
    Service s;
    s.Name = name;
    s.Type = "_http._tcp.";
    s.Domain = "local.";
    s.Host = " cam-1.local. ";
    s.IP = ip;
    s.Port = 80;
    s.TXT = TXTMap{{"path", "/"}};
    s.InterfaceName = iface;
    s.DiscoveredAt = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2};
    return s;
}

// Order matters: lab0 comes first and is where a device lands when its address decides nothing.
const std::vector<InterfaceInfo> kInterfaces{{"lab0", "198.18.1.1", "198.18.1.0/24"},
                                             {"lab1", "198.18.2.1", "198.18.2.0/24"}};
}  // namespace

TEST(ServiceName, MakerFormAndMacInText) {
    // Outer spaces are ignored. The second word is the product, the words up to the bracket are
    // the name, and the MAC is rewritten in capitals with colons. A name not in this form is
    // returned whole, with the other two fields empty.
    auto p = parseServiceName("  Tesk X200 Lobby Sensor (02-7b-3d-aa-bb-cc) ");
    EXPECT_EQ(p.product, "X200");
    EXPECT_EQ(p.name, "Lobby Sensor");
    EXPECT_EQ(p.mac, "02:7B:3D:AA:BB:CC");
    auto plain = parseServiceName("Office Printer");
    EXPECT_EQ(plain.product, "");
    EXPECT_EQ(plain.name, "Office Printer");
    EXPECT_EQ(plain.mac, "");

    // The finder accepts addresses that start with 02:7B:3D, in any of three spellings, which is
    // why the last row gives nothing. Twelve digits count only if no further hex digit touches
    // them; otherwise part of a longer number would pass as an address.
    struct Case {
        const char* text;
        const char* mac;
    } cases[] = {
        {"Camera 027b3d112233 admin", "02:7B:3D:11:22:33"},
        {"cam-02:7B:3D:11:22:33", "02:7B:3D:11:22:33"},
        {"x 02-7b-3d-11-22-33", "02:7B:3D:11:22:33"},
        {"ab027b3d112233", ""},  // inside a longer run of hex digits
        {"027b3d11223344", ""},
        {"Camera 00:11:22:33:44:55", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(teskMACFromText(c.text), c.mac) << c.text;

    // Either sign is enough: the maker's name as a whole word in any case, or one of its MAC
    // addresses in the text. An unreadable MAC does not undo the first.
    EXPECT_TRUE(isTeskService("tesk sensor"));
    EXPECT_FALSE(isTeskService("Teskomat"));
    EXPECT_TRUE(isTeskService("Tesk X1 A (bad mac)"));
    EXPECT_TRUE(isTeskService("box 027b3d112233"));
}

TEST(ServiceDevice, CompleteMakerDevice) {
    auto r =
        deviceFromServiceDetailed(kInterfaces, service("Tesk X200 Lobby (02-7b-3d-aa-bb-cc)", "198.18.1.20"), false);
    ASSERT_TRUE(r.device);
    const Device& d = *r.device;
    EXPECT_EQ(d.name, "Lobby");
    EXPECT_EQ(d.product, "X200");
    EXPECT_EQ(d.vendor, "Unknown");
    EXPECT_EQ(d.interfaceName, "lab0");
    EXPECT_EQ(d.subnet, "198.18.1.0/24");
    EXPECT_EQ(d.mac, "02:7B:3D:AA:BB:CC");
    EXPECT_EQ(d.oui, "02:7B:3D");
    EXPECT_EQ(d.hostnames, std::vector<std::string>{"cam-1.local."});
    EXPECT_EQ(d.primaryHostname, "cam-1.local.");
    EXPECT_EQ(d.status, "complete");
    EXPECT_EQ(d.confidence, "high");
    EXPECT_EQ(d.source, "mdns");
    ASSERT_EQ(d.services.size(), 1u);
    EXPECT_EQ(d.services[0].timestamp, "2026-01-02T00:00:00Z");
    EXPECT_EQ(d.services[0].hostname, "cam-1.local.");
    EXPECT_EQ(d.services[0].txt.at("path"), "/");
}

TEST(ServiceDevice, TXTBoundCountsWrittenBytes) {
    // 30,000 letters write as themselves; 6,000 control bytes write as 36,000 (\u0001 each).
    std::map<std::string, std::string> txt{
        {"a", std::string(30000, 'x')}, {"b", std::string(6000, '\x01')}, {"c", "small"}};
    // boundTXT() edits the map in place and returns how many entries it removed. Entry "b" goes
    // although "a" holds five times as many characters, because "b" takes 36,000 bytes once
    // written against 30,000.
    EXPECT_EQ(boundTXT(txt), 1u);
    EXPECT_EQ(txt.count("b"), 0u);
    EXPECT_EQ(txt.at("c"), "small");
    // The limit applies to the whole JSON object, including keys, quotes and braces.
    EXPECT_LE(tdl::dumpCompact(tdl::Json(txt)).size(), kMaxServiceTXTBytes);

    Service s = service("Tesk X200 Lobby (02-7b-3d-aa-bb-cc)", "198.18.1.20");
    s.TXT = TXTMap{{"path", "/"}, {"blob", std::string(40000, '<')}};
    auto r = deviceFromServiceDetailed(kInterfaces, s, false);
    ASSERT_TRUE(r.device);
    // An oversized entry costs the service that entry alone: the device is still made and the
    // number dropped is reported beside it.
    EXPECT_EQ(r.txtAttributesDropped, 1u);
    EXPECT_EQ(r.device->services[0].txt, (std::map<std::string, std::string>{{"path", "/"}}));
}

TEST(ServiceDevice, MatchingAndRejectionRules) {
    struct Case {
        Service svc;
        bool allowRemote;
        const char* iface;  // expected interface, or nullptr when rejected
        const char* reason;
    } cases[] = {
        {service("Office Printer", "198.18.2.40"), false, "lab1", ""},
        {service("Office Printer", ""), false, nullptr, "missing_ipv4_for_local_non_tesk_service"},
        {service("Tesk X1 A (02-7b-3d-00-00-01)", ""), false, "lab0", ""},
        {service("Tesk X1 A (02-7b-3d-00-00-01)", "", "lab1"), false, "lab1", ""},
        {service("Office Printer", "198.18.1.1"), false, nullptr, "no_matching_interface"},  // our own address
        {service("Office Printer", "10.9.9.9"), false, nullptr, "no_matching_interface"},
        {service("Tesk X1 A (02-7b-3d-00-00-01)", "10.9.9.9"), false, "lab0", ""},
        {service("Tesk X1 A (02-7b-3d-00-00-01)", "198.18.1.1"), false, "lab1", ""},  // skips own address
        {service("Office Printer", "198.18.1.40", "lab1"), false, nullptr, "no_matching_interface"},
        {service("Office Printer", "10.9.9.9"), true, "lab0", ""},
        // A maker device on the second network is filed under that network, not the first.
        {service("Tesk X1 A (02-7b-3d-00-00-01)", "198.18.2.10"), false, "lab1", ""},
        {service("Office Printer", ""), true, "lab0", ""},
    };
    for (const auto& c : cases) {
        auto r = deviceFromServiceDetailed(kInterfaces, c.svc, c.allowRemote);
        if (c.iface == nullptr) {
            EXPECT_FALSE(r.device) << c.svc.Name << " " << c.svc.IP;
            EXPECT_EQ(r.reason, c.reason);
        } else {
            // Must be an ASSERT, since the next line dereferences the device.
            ASSERT_TRUE(r.device) << c.svc.Name << " " << c.svc.IP << " " << r.reason;
            EXPECT_EQ(r.device->interfaceName, c.iface) << c.svc.Name << " " << c.svc.IP;
        }
    }
    EXPECT_FALSE(deviceFromServiceDetailed({}, service("Office Printer", "198.18.1.9"), false).device);

    // The MAC alone is enough to keep the device, but with no IP address it is marked partial and
    // of low confidence.
    auto partial = deviceFromServiceDetailed(kInterfaces, service("Tesk X1 A (02-7b-3d-00-00-01)", ""), false);
    EXPECT_EQ(partial.device->status, "partial");
    EXPECT_EQ(partial.device->confidence, "low");
    auto remote = deviceFromServiceDetailed(kInterfaces, service("host1.lab.test", "10.9.9.9"), true);
    // The source is set on the device and on its service entry, and the two must agree.
    EXPECT_EQ(remote.device->source, "dns_sd");
    EXPECT_EQ(remote.device->services[0].source, "dns_sd");
}
