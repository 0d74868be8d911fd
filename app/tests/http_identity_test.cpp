// Identity pages: a table of realistic and hostile pages with the identities they give.
#include "probe/http_identity.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "evidence/device_builder.hpp"
#include "platform/neighbour_table.hpp"

using namespace locator;

namespace locator {
void PrintTo(const HTTPIdentity& i, std::ostream* os) {
    *os << "{mac=" << i.mac << " product=" << i.product << " description=" << i.productDescription
        << " host=" << i.hostname << " " << i.confidence << "}";
}
}  // namespace locator

namespace {

const TeskIdentityRules& rules() {
    static const TeskIdentityRules r = defaultTeskIdentityRules();
    return r;
}

std::optional<HTTPIdentity> id(std::string mac, std::string product, std::string description, std::string host) {
    std::string confidence = mac.empty() ? "medium" : "high";
    return HTTPIdentity{std::move(mac), std::move(product), std::move(description), std::move(host), confidence};
}

TEST(HTTPIdentityParse, PagesAndTheirIdentities) {
    struct Case {
        const char* what;
        std::string page;
        std::optional<HTTPIdentity> expected;
    } cases[] = {
        {"JSON status document",
         R"(HTTP headers
{"MAC":"02:7b:3d:0a:1b:2c","prodname":"4711 Lobby Unit","Hostname":"lobby-unit","uptime":12})",
         id("02:7B:3D:0A:1B:2C", "4711", "Lobby Unit", "lobby-unit")},
        {"error page", "<html><title>404 Not Found</title><body>MAC 02:7b:3d:00:00:01</body></html>", std::nullopt},
        {"login title gives no host name", "<html><head><title>Login</title></head><body>Tesk 4711</body></html>",
         id("", "4711", "", "")},
        {"maker word and model without MAC", "<html><title>Tesk X200 panel</title><p>Tesk X200</p></html>",
         id("", "TESK Device", "", "Tesk X200 panel")},
        {"foreign MAC without maker signs", "<html><title>Printer</title><p>MAC 3c:11:22:33:44:55</p></html>",
         std::nullopt},
        {"foreign MAC on a maker page", "<html><title>Status</title><p>Tesk unit, MAC 3c:11:22:33:44:55</p></html>",
         id("3C:11:22:33:44:55", "TESK Device", "", "")},
        {"maker MAC preferred over an earlier foreign one",
         "<html><body>gw 3c-11-22-33-44-55, self 027B3D010203</body></html>",
         id("02:7B:3D:01:02:03", "TESK Device", "", "")},
        {"keyed script assignment",
         R"(<html><script>var d = {}; d["MAC Address"] = "02-7B-3D-AA-BB-CC"; d['Model'] = 'Tesk 4712b';</script></html>)",
         id("02:7B:3D:AA:BB:CC", "4712B", "", "")},
        {"plain script assignment", R"(<html><script>Hostname = "hall-3"; MAC="027b3d000011";</script></html>)",
         id("02:7B:3D:00:00:11", "TESK Device", "", "hall-3")},
        {"elements by id and by name",
         R"(<html><span id="MACAddress">02:7b:3d:12:34:56</span><input name="Device Name" value="x"><td name="DeviceName">Annex &amp; Hall</td><div id="Model">4713</div></html>)",
         id("02:7B:3D:12:34:56", "4713", "", "Annex & Hall")},
        {"JSON array read as pairs", R"({"info":[["Model","4712"],["MAC","02:7b:3d:00:00:22"]]})",
         id("02:7B:3D:00:00:22", "4712", "", "")},
        {"numbers printed as floating point", R"({"MAC":"02:7b:3d:00:00:23","Model":4711,"Name":1234567})",
         id("02:7B:3D:00:00:23", "4711", "", "1.234567e+06")},
        {"title with the model and a description",
         "<html><title>Tesk 4711&#8212;Lobby Sensor</title>02:7b:3d:00:00:24</html>",
         id("02:7B:3D:00:00:24", "4711", "Lobby Sensor", "Tesk 4711—Lobby Sensor")},
        // White space wins over a dash after the model, as the rule is written.
        {"spaced dash", "<html><title>Tesk 4711 &ndash; Lobby</title>02:7b:3d:00:00:25</html>",
         id("02:7B:3D:00:00:25", "4711", "– Lobby", "Tesk 4711 – Lobby")},
        {"plain text without signs", "hello world", std::nullopt},
        // Unicode white space is white space: a no-break space after the model, an
        // ideographic space and a narrow no-break space inside the title.
        {"no-break space after the model", R"({"MAC":"02:7b:3d:00:00:26","prodname":"4711&nbsp;Lobby Unit"})",
         id("02:7B:3D:00:00:26", "4711", "Lobby Unit", "")},
        {"no-break space in a JSON string",
         "{\"MAC\":\"02:7b:3d:00:00:27\",\"prodname\":\"4711\u00a0Lobby\u00a0Unit\"}",
         id("02:7B:3D:00:00:27", "4711", "Lobby Unit", "")},
        {"title of words joined by Unicode spaces", "<html><title>Lobby&nbsp;Unit</title><p>Tesk 4711</p></html>",
         id("", "4711", "", "Lobby Unit")},
        {"ideographic and narrow spaces in a title",
         "<html><title>\u3000Hall\u202fPanel\u2003</title><p>Tesk 4711</p></html>", id("", "4711", "", "Hall Panel")},
    };
    for (const auto& c : cases) EXPECT_EQ(parseHTTPIdentityText(c.page, rules()), c.expected) << c.what;
}

TEST(HTTPIdentityParse, PiecesFollowTheirRules) {
    // Web ports first, each group in the order the ports were found.
    EXPECT_EQ(identityCandidatePorts({22, 8080, 443}), (std::vector<int>{8080, 443, 22}));
    EXPECT_EQ(identityCandidatePorts({8443, 22, 80, 21, 80}), (std::vector<int>{8443, 80, 22, 21}));
    EXPECT_EQ(identityCandidatePorts({1, 2, 3, 4, 5, 6, 7, 8, 9, 80, 0, 70000, 80}).size(), 8u);
    EXPECT_EQ(identityCandidatePorts({1, 2, 3, 4, 5, 6, 7, 8, 9, 80}).front(), 80);
    EXPECT_EQ(protocolCandidatesForPort(8081), (std::vector<std::string>{"http", "https"}));
    EXPECT_EQ(protocolCandidatesForPort(22), (std::vector<std::string>{"https", "http"}));
    EXPECT_EQ(normalizeHTTPFieldName("MAC Address"), normalizeHTTPFieldName("mac_address"));
    EXPECT_EQ(productDescriptionFromProdname("4711"), "");
    EXPECT_EQ(productDescriptionFromProdname("TESK 4711: Hall Panel"), "Hall Panel");
    EXPECT_EQ(htmlUnescape("&lt;a&gt; &amp;amp; &#65;&#x42; &eacute; &bogus; &#;"), "<a> &amp; AB é &bogus; &#;");
    EXPECT_EQ(fallbackHTTPHostname("<title>192.168.1.5</title>", true), "");
    EXPECT_EQ(fallbackHTTPHostname("<title>Tesk</title>", true), "Tesk");
    EXPECT_EQ(fallbackHTTPHostname("<title>Tesk</title>", false), "");
    auto a = HTTPIdentity{"", "TESK Device", "", "lobby-unit", "medium"};
    auto b = HTTPIdentity{"02:7B:3D:00:00:01", "4711", "Hall", "lobby-unit-2", "high"};
    EXPECT_EQ(mergeHTTPIdentity(a, b), (HTTPIdentity{"02:7B:3D:00:00:01", "4711", "Hall", "lobby-unit-2", "high"}));
    // A better grade replaces only a weak name (grade 2 or less).
    EXPECT_EQ(mergeHTTPIdentity(HTTPIdentity{"", "4711", "", "lobby", "medium"}, b)->hostname, "lobby");
    EXPECT_EQ(mergeHTTPIdentity(std::nullopt, b), b);
}

TEST(HTTPIdentityParse, ChallengesOfAWWWAuthenticateValue) {
    using C = std::vector<HTTPChallenge>;
    struct Case {
        const char* value;
        C expected;
    } cases[] = {
        {R"(Basic realm="Tesk 4711 Lobby Unit")", C{{"Basic", "Tesk 4711 Lobby Unit"}}},
        {R"(Basic realm="a \"quoted\" \\ name", charset="UTF-8")", C{{"Basic", R"(a "quoted" \ name)"}}},
        {R"(Basic charset="UTF-8", REALM = "late")", C{{"Basic", "late"}}},
        // Commas inside quoted strings, and a second challenge after the first one's parameters.
        {R"(Digest realm="hall", nonce="a, b", qop="auth", Basic realm="lobby")",
         C{{"Digest", "hall"}, {"Basic", "lobby"}}},
        {"Negotiate, Basic realm=lobby", C{{"Negotiate", ""}, {"Basic", "lobby"}}},
        {"Negotiate YIIB+a/b==, NTLM abc=, Basic realm=x", C{{"Negotiate", ""}, {"NTLM", ""}, {"Basic", "x"}}},
        {"Bearer", C{{"Bearer", ""}}},
        {R"(Basic realm="unterminated)", C{{"Basic", "unterminated"}}},
        {R"(Basic realm="", realm="second")", C{{"Basic", "second"}}},
        {R"(realm="before any scheme", Basic)", C{{"Basic", ""}}},
        {"", C{}},
        {R"(,, = "x" ,"y", ()", C{}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseHTTPChallenges(c.value), c.expected) << c.value;
    // Hostile values end without a crash: unbalanced quotes, stray escapes and separators.
    std::string junk;
    while (junk.size() < 64 * 1024) junk += "a=\",\\=,= \"b c, =d";
    for (const auto& value : {junk, std::string(64 * 1024, '\\'), std::string(64 * 1024, '"'), "B " + junk})
        EXPECT_LE(parseHTTPChallenges(value).size(), value.size());
}

TEST(HTTPIdentityParse, RefusalsAreKnownByTheirRealmThenTheirServer) {
    using V = std::vector<std::string>;
    auto product = [](std::string p) { return HTTPIdentity{"", std::move(p), "", "", "medium"}; };
    struct Case {
        const char* what;
        V authenticate, server;
        std::optional<HTTPIdentity> expected;
    } cases[] = {
        {"realm with the model", V{R"(Basic realm="Tesk 4711 Lobby Unit")"}, V{}, product("4711")},
        {"realm before the Server header", V{R"(Basic realm="Tesk 4711")"}, V{"Tesk 4716 web"}, product("4711")},
        {"a model beats the maker's name alone", V{R"(Basic realm="Tesk login")"}, V{"Tesk 4716"}, product("4716")},
        {"maker's name only", V{R"(Digest realm="tesk", nonce="1")"}, V{}, product("TESK Device")},
        {"maker's MAC prefix in the realm", V{R"(Basic realm="unit 02-7B-3D-00-00-01")"}, V{}, product("TESK Device")},
        {"Server header alone", V{}, V{"Tesk 4712 httpd"}, product("4712")},
        {"a foreign realm with a number", V{R"(Basic realm="Router 4711")"}, V{"lighttpd/1.4.59"}, std::nullopt},
        {"no headers", V{}, V{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(httpRefusalIdentity(c.authenticate, c.server, rules()), c.expected) << c.what;
}

// Hostile pages: deep brackets, endless script tags, broken UTF-8, huge numbers. Each must
// end quickly without crashing.
TEST(HTTPIdentityParse, HostilePagesEndQuickly) {
    std::string deep(64 * 1024, '[');
    std::string scripts;
    while (scripts.size() < 64 * 1024) scripts += "<script>";
    std::string broken = "<title>\xff\xfe Tesk \xc3</title>" + std::string(60000, '\x80');
    std::string overflow = R"({"Model":1e999999,"MAC":"02:7b:3d:00:00:01"})";
    std::string huge = R"({"MAC":"02:7b:3d:00:00:01","Name":123456789012345678901234567890})";
    std::string macs;
    while (macs.size() < 64 * 1024) macs += "02:7b:3d:00:00:01 ";
    for (const auto& page : {deep, scripts, broken, overflow, huge, macs}) {
        auto start = std::chrono::steady_clock::now();
        (void)parseHTTPIdentityText(page, rules());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    auto r = parseHTTPIdentityText(huge, rules());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->hostname, "1.2345678901234568e+29");
}

}  // namespace

namespace {

// A device printing its base MAC on its page (wire MAC minus one, as many do) while its
// interface answers ARP with the wire MAC.
TEST(HTTPIdentityEvidence, TheWireMACNamesTheDeviceAndThePageMACIsKeptBeside) {
    const std::string wire = "02:7B:3D:12:01:17", base = "02:7b:3d:12:01:16";
    struct Case {
        const char* what;
        std::string pageMAC, wireMAC;
        std::string mac, reported, status;
    } cases[] = {
        {"page prints another MAC", base, wire, wire, "02:7B:3D:12:01:16", "complete"},
        {"page prints the wire MAC", "02-7b-3d-12-01-17", wire, wire, "", "complete"},
        {"page prints no MAC", "", wire, wire, "", "complete"},
        {"no wire MAC known (routed)", base, "", base, "", "complete"},
        {"neither", "", "", "", "", "partial"},
    };
    for (const auto& c : cases) {
        HTTPIdentity page{c.pageMAC, "4711", "Lobby Unit", "lobby-unit", c.pageMAC.empty() ? "medium" : "high"};
        EvidenceRecord r = httpIdentityEvidence("198.18.1.22", {80}, page, c.wireMAC);
        EXPECT_EQ(r.mac, c.mac) << c.what;
        EXPECT_EQ(r.reportedMac, c.reported) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
    }

    // Merged with what ARP and service discovery said of the same address: one device,
    // the wire MAC, the page's MAC beside it, and both in its JSON.
    EvidenceRecord arp;
    arp.source = "local_arp";
    arp.ip = "198.18.1.22";
    arp.mac = "02-7b-3d-12-01-17";
    EvidenceRecord page =
        httpIdentityEvidence("198.18.1.22", {80}, *id(base, "4711", "Lobby Unit", "lobby-unit"), wire);
    for (const auto& order : {std::vector<EvidenceRecord>{arp, page}, std::vector<EvidenceRecord>{page, arp}}) {
        auto devices = mergeEvidenceRecords(order);
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].mac, wire);
        EXPECT_EQ(devices[0].reportedMac, "02:7B:3D:12:01:16");
        EXPECT_EQ(devices[0].product, "4711");
        tdl::Json j = devices[0];
        EXPECT_EQ(j.value("reportedMac", ""), "02:7B:3D:12:01:16");
        EXPECT_EQ(j["evidence"].size(), 2u);
    }

    // Without the wire MAC (the old record), the two MACs on one address stay two
    // devices: that is how a reassigned address is told apart.
    EvidenceRecord unresolved = httpIdentityEvidence("198.18.1.22", {80}, *id(base, "4711", "", ""));
    EXPECT_EQ(mergeEvidenceRecords({arp, unresolved}).size(), 2u);
}

TEST(NeighbourTable, OnlyCompleteEntriesOfTheAddressCount) {
    const std::string table =
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "198.18.1.10      0x1         0x2         02:7b:3d:12:01:0a     *        lab0\n"
        "198.18.1.11      0x1         0x0         00:00:00:00:00:00     *        lab0\n"
        "198.18.1.12      0x1         0x6         02:7b:3d:12:01:0c     *        lab0\n"
        "198.18.1.13      0x1         0x2         00:00:00:00:00:00     *        lab0\n"
        "198.18.1.14      0x1         zz          02:7b:3d:12:01:0e     *        lab0\n"
        "198.18.1.16      0x1         0x2         ff:ff:ff:ff:ff:ff     *        lab0\n"
        "198.18.1.17      0x1         0x6         01:00:5e:00:00:fb     *        lab0\n"
        "198.18.1.150     0x1         0x2         02:7b:3d:12:01:96     *        lab0\n";
    struct Case {
        const char* ip;
        const char* mac;
    } cases[] = {
        {"198.18.1.10", "02:7B:3D:12:01:0A"},  // complete
        {"198.18.1.11", ""},                   // incomplete (failed) entry
        {"198.18.1.12", "02:7B:3D:12:01:0C"},  // complete and permanent
        {"198.18.1.13", ""},                   // all-zero MAC
        {"198.18.1.14", ""},                   // unreadable flags
        {"198.18.1.15", ""},                   // no entry; .150 must not match by prefix
        {"198.18.1.16", ""},                   // broadcast: a hostile answer, nobody's MAC
        {"198.18.1.17", ""},                   // multicast, set by hand
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(neighbourMACInTable(table, c.ip), c.mac) << c.ip;
    EXPECT_EQ(neighbourMACInTable("", "198.18.1.10"), "");
    EXPECT_EQ(neighbourMACInTable("198.18.1.10 0x1 0x2 02:7b:3d:12:01:0a * lab0\n", "198.18.1.10"), "")
        << "the first line is the header";
}

}  // namespace
