#include <gtest/gtest.h>

#include <chrono>

#include "tdl/json.hpp"
#include "tdl/strings.hpp"
#include "tdl/time.hpp"

TEST(Strings, QuoteEscapesLikeErrorMessagesNeed) {
    EXPECT_EQ(tdl::quote("en0"), "\"en0\"");
    EXPECT_EQ(tdl::quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(tdl::quote("tab\there\n"), "\"tab\\there\\n\"");
    EXPECT_EQ(tdl::quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
    EXPECT_EQ(tdl::quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");  // valid UTF-8 stays
    EXPECT_EQ(tdl::quote("\xff\xc3"), "\"\\xff\\xc3\"");     // invalid bytes escaped
}

TEST(Strings, ParseIntIsStrictDecimal) {
    EXPECT_EQ(tdl::parseInt("42"), 42);
    EXPECT_EQ(tdl::parseInt("-7"), -7);
    EXPECT_EQ(tdl::parseInt("+7"), 7);
    for (const char* bad : {"", " 1", "1 ", "0x10", "1e3", "+-1", "+", "-", "99999999999999999999"}) {
        EXPECT_FALSE(tdl::parseInt(bad)) << bad;
    }
}

TEST(Strings, SplitTrimCase) {
    EXPECT_EQ(tdl::split("", ','), std::vector<std::string>{""});
    EXPECT_EQ(tdl::split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(tdl::trim(" \t x y \r\n"), "x y");
    EXPECT_EQ(tdl::toLower("AbC"), "abc");
    EXPECT_EQ(tdl::toUpper("aBc"), "ABC");
}

TEST(Json, DumpEscapesMarkupAndSurvivesBadUtf8) {
    tdl::Json j = tdl::Json::object();
    j["t"] = "<a href='x'>&</a>";
    j["bad"] = std::string("\xff", 1);
    j["empty"] = tdl::Json::array();
    EXPECT_EQ(tdl::dumpCompact(j),
              "{\"t\":\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\",\"bad\":\"\xef\xbf\xbd\",\"empty\":[]}");
    EXPECT_EQ(tdl::dumpIndented(tdl::Json{{"k", tdl::Json::array()}}), "{\n  \"k\": []\n}");
}

TEST(Json, ParseRejectsDeepNestingAndGarbage) {
    EXPECT_TRUE(tdl::parseJson("{\"a\":[1,2,{\"b\":\"[[[[\"}]}"));
    std::string deep(100000, '[');
    auto r = tdl::parseJson(deep);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("nesting"), std::string::npos);
    EXPECT_FALSE(tdl::parseJson("{\"a\":"));
    EXPECT_FALSE(tdl::parseJson(std::string("\"\xff\"", 3)));
}

TEST(Time, FormatAndParseRFC3339) {
    using namespace std::chrono;
    sys_seconds t = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
    EXPECT_EQ(tdl::formatRFC3339(t + milliseconds(900)), "2026-01-02T03:04:05Z");
    EXPECT_EQ(tdl::parseRFC3339("2026-01-02T03:04:05Z"), system_clock::time_point(t));
    EXPECT_EQ(tdl::parseRFC3339("2026-01-02T05:04:05+02:00"), system_clock::time_point(t));
    EXPECT_EQ(tdl::parseRFC3339("2026-01-02T03:04:05.123456Z"), system_clock::time_point(t) + microseconds(123456));
    for (const char* bad : {"", "yesterday", "2026-01-02", "2026-01-02T03:04:05Zjunk", "1500-01-01T00:00:00Z",
                            "9999-12-31T23:59:59Z"}) {
        EXPECT_FALSE(tdl::parseRFC3339(bad)) << bad;
    }
    EXPECT_EQ(tdl::nowRFC3339().size(), 20u);
}
