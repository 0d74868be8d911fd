/*
 * Checks the text, JSON and time helpers against literal results, with no state shared between
 * tests. Most cases sit at the edges: empty input, broken UTF-8, numbers and dates out of range.
 * JSON is produced in two ways, by dumping a tree and by a writer that is called piece by piece,
 * and the writer is held to the tree dump's exact bytes. Parsing functions are expected to return
 * a failure for bad input.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "tdl/json.hpp"
#include "tdl/strings.hpp"
#include "tdl/time.hpp"

TEST(Strings, QuoteEscapesLikeErrorMessagesNeed) {
    EXPECT_EQ(tdl::quote("en0"), "\"en0\"");
    EXPECT_EQ(tdl::quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(tdl::quote("tab\there\n"), "\"tab\\there\\n\"");
    EXPECT_EQ(tdl::quote(std::string("\x01\x7f", 2)), "\"\\x01\\x7f\"");
    EXPECT_EQ(tdl::quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");  // valid UTF-8 stays
    EXPECT_EQ(tdl::quote("\xff\xc3"), "\"\\xff\\xc3\"");      // invalid bytes escaped
}

TEST(Strings, ParseIntIsStrictDecimal) {
    EXPECT_EQ(tdl::parseInt("42"), 42);
    EXPECT_EQ(tdl::parseInt("-7"), -7);
    EXPECT_EQ(tdl::parseInt("+7"), 7);
    // Blanks, other notations and doubled or lone signs all fail. The last number has 20 digits,
    // more than 64 bits can hold, and must be refused, not clamped or wrapped.
    for (const char* bad : {"", " 1", "1 ", "0x10", "1e3", "+-1", "+", "-", "99999999999999999999"}) {
        EXPECT_FALSE(tdl::parseInt(bad)) << bad;
    }
}

TEST(Strings, SplitTrimCase) {
    // There is always one more field than there are separators, so empty text gives one empty
    // field, and the two commas below give three fields.
    EXPECT_EQ(tdl::split("", ','), std::vector<std::string>{""});
    EXPECT_EQ(tdl::split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(tdl::trim(" \t x y \r\n"), "x y");
    EXPECT_EQ(tdl::toLower("AbC"), "abc");
    EXPECT_EQ(tdl::toUpper("aBc"), "ABC");
}

TEST(Strings, UnicodeWhiteSpace) {
    struct Case {
        std::string text, trimmed;
        bool inside;  // white space left after trimming
    } cases[] = {
        {"\u00a0lobby\u3000", "lobby", false},
        {" \t\u2003\u202f a b \u2029", "a b", true},
        {"a\u00a0b", "a\u00a0b", true},
        {"\u0085x\u205f", "x", false},
        {"\u1680\u2028", "", false},
        // Look-alikes that are no white space: a zero-width space, a lone continuation byte,
        // a no-break space cut short.
        {"\u200bx", "\u200bx", false},
        {"x\xa0", "x\xa0", false},
        {"\xc2", "\xc2", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        // The result is a view into c.text, which lives as long as the table does.
        std::string_view t = tdl::trimUnicodeView(c.text);
        EXPECT_EQ(t, c.trimmed) << tdl::quote(c.text);
        // Asks about the trimmed view, so white space at the ends no longer counts.
        EXPECT_EQ(tdl::hasUnicodeWhiteSpace(t), c.inside) << tdl::quote(c.text);
    }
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

// The writer must give dumpCompact's bytes for any text, broken UTF-8 included.
TEST(JsonWriter, StringsMatchTheTreeDumpByteForByte) {
    // The text with a NUL needs its explicit length of 10, or it would end after "nul". The broken
    // forms include overlong encodings (c0 af, e0 80 af), a surrogate (ed a0 80) and a value above
    // U+10FFFF (f4 90 80 80).
    std::vector<std::string> texts = {
        "",
        "plain",
        "quote \" back \\ slash",
        "<b>&amp;</b>",
        std::string("nul\0ctl\x01\x1f\x7f", 10),
        "\b\f\n\r\t",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",  // valid 2-, 3- and 4-byte forms
        "\xff",
        "x\xc3",
        "\xc0\xaf",
        "\xe0\x80\xaf",
        "\xed\xa0\x80",
        "\xf4\x90\x80\x80",  // broken
        "ok\xe2\x82 then <tag>",
    };
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        std::string t(rng() % 12, '\0');
        // About one byte in four is 0x80 or above and the rest are ASCII, control characters
        // included, which mixes valid, cut and stray sequences in up to 11 bytes.
        for (auto& c : t) c = static_cast<char>(rng() % 4 == 0 ? 0x80 + rng() % 0x80 : rng() % 0x80);
        texts.push_back(t);
    }
    for (const auto& t : texts) {
        tdl::JsonWriter w;
        w.string(t);
        ASSERT_EQ(std::move(w).take(), tdl::dumpCompact(tdl::Json(t))) << tdl::quote(t);
    }
}

TEST(JsonWriter, PlacesCommasInNestedContainers) {
    tdl::JsonWriter w;
    w.beginObject();
    w.key("a<");
    w.integer(-12);
    w.key("list");
    w.beginArray();
    w.beginObject();
    w.endObject();
    w.boolean(true);
    w.beginArray();
    w.endArray();
    // Text passed to raw goes in unchanged, but still counts as an element and gets its comma.
    w.raw("{\"x\":1}");
    w.endArray();
    w.key("b");
    w.boolean(false);
    w.endObject();
    EXPECT_EQ(std::move(w).take(), R"({"a\u003c":-12,"list":[{},true,[],{"x":1}],"b":false})");
}

TEST(Json, ParseRejectsDeepNestingAndGarbage) {
    EXPECT_TRUE(tdl::parseJson("{\"a\":[1,2,{\"b\":\"[[[[\"}]}"));
    // Without a depth limit, a recursive parser could exhaust the stack here. The message must
    // name the nesting, not just the missing end.
    std::string deep(100000, '[');
    auto r = tdl::parseJson(deep);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("nesting"), std::string::npos);
    EXPECT_FALSE(tdl::parseJson("{\"a\":"));
    // Broken UTF-8 is an error when parsing, although dumping replaces it.
    EXPECT_FALSE(tdl::parseJson(std::string("\"\xff\"", 3)));
}

TEST(Time, FormatAndParseRFC3339) {
    using namespace std::chrono;
    sys_seconds t = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5};
    // The 900 ms are dropped, not rounded up to the next second.
    EXPECT_EQ(tdl::formatRFC3339(t + milliseconds(900)), "2026-01-02T03:04:05Z");
    // Before the epoch a time rounds down to its second, as after it.
    EXPECT_EQ(tdl::formatRFC3339(sys_days{year{1970} / 1 / 1} - milliseconds(1)), "1969-12-31T23:59:59Z");
    EXPECT_EQ(tdl::formatRFC3339(sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59}),
              "2024-02-29T23:59:59Z");
    // The ends of a 64-bit nanosecond clock. The minimum lies about 9223372036.85 s before the
    // epoch; rounding down gives second 43, where cutting towards zero would give 44.
    EXPECT_EQ(tdl::formatRFC3339(system_clock::time_point::min()), "1677-09-21T00:12:43Z");
    EXPECT_EQ(tdl::formatRFC3339(system_clock::time_point::max()), "2262-04-11T23:47:16Z");
    EXPECT_EQ(tdl::parseRFC3339("2026-01-02T03:04:05Z"), system_clock::time_point(t));
    // The offset is subtracted: 05:04:05 at +02:00 is 03:04:05 in UTC.
    EXPECT_EQ(tdl::parseRFC3339("2026-01-02T05:04:05+02:00"), system_clock::time_point(t));
    EXPECT_EQ(tdl::parseRFC3339("2026-01-02T03:04:05.123456Z"), system_clock::time_point(t) + microseconds(123456));
    // The years 1500 and 9999 are well formed but lie outside the clock's range of 1677 to 2262,
    // so they must fail instead of overflowing.
    for (const char* bad :
         {"", "yesterday", "2026-01-02", "2026-01-02T03:04:05Zjunk", "1500-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
        EXPECT_FALSE(tdl::parseRFC3339(bad)) << bad;
    }
    EXPECT_EQ(tdl::nowRFC3339().size(), 20u);
}
