#include "evidence/identity_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tdl/json.hpp"

using namespace locator;
using Strings = std::vector<std::string>;

namespace {
Device deviceNamed(std::string hostname) {
    Device d;
    d.name = hostname;
    d.primaryHostname = hostname;
    d.hostnames = {hostname};
    return d;
}
}  // namespace

TEST(IdentityRules, BuiltInDocumentLoadsAsTheShippedSet) {
    TeskIdentityRules rules = loadTeskIdentityRules();
    TeskIdentityRules expected = defaultTeskIdentityRules();
    expected.version = "2026-06-05";
    EXPECT_EQ(rules, expected);
    EXPECT_EQ(rules.serviceNamePatterns, Strings{"\\btesk\\b"});
    EXPECT_EQ(rules.httpIdentityPaths,
              (Strings{"/ajax-status.json", "/", "/index.html", "/status.html", "/status", "/api/status"}));
    EXPECT_EQ(rules.httpIdentityFields.product.size(), 12u);
    EXPECT_EQ(rules.httpIdentityFields.hostname.back(), "UnitName");

    // The document itself is the source of the loaded set, not a copy of the defaults.
    auto doc = tdl::parseJson(builtInTeskIdentityRulesDocument());
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->get<TeskIdentityRules>(), rules);
}

TEST(IdentityRules, UnusableDocumentsFallBackToTheDefaults) {
    const char* documents[] = {
        "", "not json", "[1,2]", "null", "{}", R"({"version":"  ","ouiPrefixes":"02:7B:3D","httpIdentityFields":7})",
    };
    for (const char* doc : documents) {
        EXPECT_EQ(loadTeskIdentityRulesFromDocument(doc), defaultTeskIdentityRules()) << doc;
    }
}

TEST(IdentityRules, NormalisationReplacesOnlyFieldsWithUsableValues) {
    struct Case {
        const char* name;
        const char* document;
        void (*check)(const TeskIdentityRules&);
    } cases[] = {
        {"unusable OUI keeps the default list", R"({"ouiPrefixes":["zz", "", 5]})",
         [](const TeskIdentityRules& r) { EXPECT_EQ(r.ouiPrefixes, Strings{"02:7B:3D"}); }},
        {"OUIs normalised and de-duplicated", R"({"ouiPrefixes":[" 0a-1b-2c ", "0A:1B:2C:3D:4E:5F", "zz", "aabbcc"]})",
         [](const TeskIdentityRules& r) {
             EXPECT_EQ(r.ouiPrefixes, (Strings{"0A:1B:2C", "AA:BB:CC"}));
         }},
        {"paths need a leading slash and no blanks",
         R"({"httpIdentityPaths":["status", "/a b", "/x\ry", "/y\nz", "/info", " /info ", "/"]})",
         [](const TeskIdentityRules& r) {
             EXPECT_EQ(r.httpIdentityPaths, (Strings{"/info", "/"}));
         }},
        {"only bad paths keep the defaults", R"({"httpIdentityPaths":["status"]})",
         [](const TeskIdentityRules& r) { EXPECT_EQ(r.httpIdentityPaths.size(), 6u); }},
        {"invalid patterns dropped", R"({"serviceNamePatterns":["(unclosed", "^lobby-\\d+$", "[z-a]"]})",
         [](const TeskIdentityRules& r) { EXPECT_EQ(r.serviceNamePatterns, Strings{"^lobby-\\d+$"}); }},
        {"only invalid patterns keep the default", R"({"serviceNamePatterns":["(unclosed"]})",
         [](const TeskIdentityRules& r) { EXPECT_EQ(r.serviceNamePatterns, Strings{"\\btesk\\b"}); }},
        {"tokens compacted", R"({"compactTextTokens":["02:7b:3d", "027B3D", " - ", "ab.cd"]})",
         [](const TeskIdentityRules& r) {
             EXPECT_EQ(r.compactTextTokens, (Strings{"027B3D", "ABCD"}));
         }},
        {"field lists replaced one by one", R"({"httpIdentityFields":{"mac":[" Hardware "], "product":[]}})",
         [](const TeskIdentityRules& r) {
             EXPECT_EQ(r.httpIdentityFields.mac, Strings{"Hardware"});
             EXPECT_EQ(r.httpIdentityFields.product, defaultTeskIdentityRules().httpIdentityFields.product);
         }},
        {"version trimmed", R"({"version":" v2 ","acceptKnownProduct":false})",
         [](const TeskIdentityRules& r) {
             EXPECT_EQ(r.version, "v2");
             EXPECT_TRUE(r.acceptKnownProduct);  // a known model is always accepted
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(loadTeskIdentityRulesFromDocument(c.document));
    }
}

TEST(IdentityRules, SpecificProducts) {
    struct Case {
        const char* product;
        bool specific;
    } cases[] = {{"4711", true},         {" 4711G2 ", true},     {"", false},
                 {"  ", false},          {"Unknown", false},     {"UNKNOWN ", false},
                 {"TESK Device", false}, {"tesk device", false}, {"TESK Device 2", true}};
    for (const auto& c : cases) EXPECT_EQ(isSpecificTeskProduct(c.product), c.specific) << c.product;
}

TEST(IdentityRules, DecidesWhichDevicesAreTesk) {
    TeskIdentityRules rules = loadTeskIdentityRules();
    struct Case {
        const char* name;
        Device device;
        bool tesk;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, bool tesk, auto&& edit) {
        Device d;
        edit(d);
        cases.push_back({name, d, tesk});
    };
    add("known model alone", true, [](Device& d) { d.product = "4711"; });
    add("product Unknown alone", false, [](Device& d) { d.product = "Unknown"; });
    add("maker OUI in lower case", true, [](Device& d) { d.oui = "02:7b:3d"; });
    add("MAC with hyphens", true, [](Device& d) { d.mac = "02-7b-3d-0a-1b-2c"; });
    add("other maker's OUI", false, [](Device& d) { d.oui = "AA:BB:CC"; });
    add("generic label, other OUI, brand host name", false, [](Device& d) {
        d = deviceNamed("tesk-lobby.local");
        d.product = "TESK Device";
        d.oui = "AA:BB:CC";
    });
    add("generic label, other MAC, token in name", false, [](Device& d) {
        d = deviceNamed("4711-027b3d0a1b2c");
        d.product = " tesk device ";
        d.mac = "AA:BB:CC:00:11:22";
    });
    add("generic label without OUI or MAC, brand host name", true, [](Device& d) {
        d = deviceNamed("tesk-lobby.local");
        d.product = "TESK Device";
    });
    add("generic label without OUI or MAC, plain name", false, [](Device& d) {
        d = deviceNamed("lobby.local");
        d.product = "TESK Device";
    });
    add("brand word in host name", true, [](Device& d) { d = deviceNamed("tesk-lobby.local"); });
    add("brand word in upper case", true, [](Device& d) { d = deviceNamed("Lobby TESK"); });
    add("brand word inside a longer word", false, [](Device& d) { d = deviceNamed("teskina.local"); });
    add("brand word after a digit", false, [](Device& d) { d = deviceNamed("4tesk.local"); });
    add("compact token in host name", true, [](Device& d) { d = deviceNamed("4711-027b3d0a1b2c"); });
    add("token split by separators", true, [](Device& d) { d = deviceNamed("unit 02:7B:3D:01"); });
    add("brand word only in a service name", true, [](Device& d) {
        d = deviceNamed("lobby.local");
        d.services.push_back(ServiceRecord{});
        d.services.back().name = "TESK Room Display";
    });
    add("token only in a service host name", true, [](Device& d) {
        d.services.push_back(ServiceRecord{});
        d.services.back().hostname = "u-027b3d.local";
    });
    add("nothing at all", false, [](Device&) {});
    add("invalid UTF-8 name", false, [](Device& d) { d = deviceNamed("\xff\xfe lobby \xc3"); });

    for (const auto& c : cases) EXPECT_EQ(isTeskDevice(c.device, rules), c.tesk) << c.name;
}

TEST(IdentityRules, RawRuleSetsAreMatchedSafely) {
    // A rule set that was never normalised may hold empty or broken entries; none of them
    // may turn every device into a match or stop the others from working.
    TeskIdentityRules raw;
    raw.ouiPrefixes = {""};
    raw.compactTextTokens = {"", "-:"};
    raw.serviceNamePatterns = {"(unclosed", "lobby"};
    EXPECT_FALSE(isTeskDevice(deviceNamed("office"), raw));
    EXPECT_TRUE(isTeskDevice(deviceNamed("Lobby-2"), raw));
    Device known;
    known.product = "4711";
    EXPECT_FALSE(isTeskDevice(known, raw));  // acceptKnownProduct is off in a raw set
}

TEST(IdentityRules, JsonForm) {
    tdl::Json j = loadTeskIdentityRules();
    Strings keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (Strings{"version", "acceptKnownProduct", "ouiPrefixes", "serviceNamePatterns", "compactTextTokens",
                             "httpIdentityPaths", "httpIdentityFields"}));
    EXPECT_EQ(tdl::dumpCompact(j["serviceNamePatterns"]), R"(["\\btesk\\b"])");
    EXPECT_EQ(tdl::dumpCompact(j["httpIdentityFields"]["mac"]), R"(["MAC","MAC Address","MACAddress"])");
    EXPECT_EQ(j.get<TeskIdentityRules>(), loadTeskIdentityRules());
}
