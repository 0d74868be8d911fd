// Identity pages: a table of realistic and hostile pages with the identities they give.
#include <gtest/gtest.h>

#include <chrono>

#include "probe/http_identity.hpp"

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
        {"title with the model and a description", "<html><title>Tesk 4711&#8212;Lobby Sensor</title>02:7b:3d:00:00:24</html>",
         id("02:7B:3D:00:00:24", "4711", "Lobby Sensor", "Tesk 4711—Lobby Sensor")},
        // White space wins over a dash after the model, as the rule is written.
        {"spaced dash", "<html><title>Tesk 4711 &ndash; Lobby</title>02:7b:3d:00:00:25</html>",
         id("02:7B:3D:00:00:25", "4711", "– Lobby", "Tesk 4711 – Lobby")},
        {"plain text without signs", "hello world", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseHTTPIdentityText(c.page, rules()), c.expected) << c.what;
}

TEST(HTTPIdentityParse, PiecesFollowTheirRules) {
    EXPECT_EQ(identityCandidatePorts({22, 8080, 443}), (std::vector<int>{443, 8080, 22}));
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
