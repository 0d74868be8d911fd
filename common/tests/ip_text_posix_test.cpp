// Our address text against the C library's inet_pton and inet_ntop, which it replaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "tdl/ip_text.hpp"

namespace tdl {
namespace {

std::optional<uint32_t> systemIPv4(const std::string& text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
    return ntohl(a.s_addr);
}

std::optional<IPv6Bytes> systemIPv6(const std::string& text) {
    IPv6Bytes a{};
    if (inet_pton(AF_INET6, text.c_str(), a.data()) != 1) return std::nullopt;
    return a;
}

std::string systemText(const IPv6Bytes& a) {
    char text[INET6_ADDRSTRLEN] = {};
    return inet_ntop(AF_INET6, a.data(), text, sizeof text);
}

// Addresses with many zero groups, so that every compression and dotted-tail case comes up.
IPv6Bytes randomAddress(std::mt19937& rng) {
    IPv6Bytes a{};
    for (size_t i = 0; i < a.size(); i += 2) {
        uint32_t word = rng() % 3 == 0 ? rng() : 0;
        if (i == 10 && rng() % 4 == 0) word = 0xFFFF;
        a[i] = static_cast<uint8_t>(word >> 8);
        a[i + 1] = static_cast<uint8_t>(rng() % 2 == 0 ? word : 0);
    }
    return a;
}

TEST(IPTextPosix, WritesIPv6AsTheCLibraryDoes) {
    std::mt19937 rng(7);
    for (int i = 0; i < 100000; ++i) {
        IPv6Bytes a = randomAddress(rng);
        ASSERT_EQ(formatIPv6(a), systemText(a));
    }
}

// Valid texts broken by a few edits: both parsers must agree on every one.
TEST(IPTextPosix, ReadsWhatTheCLibraryReads) {
    static constexpr std::string_view alphabet = "0123456789abcdefABCDEF:.%x -";
    std::mt19937 rng(11);
    int valid4 = 0, valid6 = 0;
    for (int i = 0; i < 200000; ++i) {
        std::string text;
        if (rng() % 2 == 0) {
            text = systemText(randomAddress(rng));
        } else {
            text = std::to_string(rng() % 300) + "." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) +
                   "." + std::to_string(rng() % 260);
        }
        for (int edits = static_cast<int>(rng() % 4); edits > 0; --edits) {
            size_t at = rng() % (text.size() + 1);
            char c = alphabet[rng() % alphabet.size()];
            switch (rng() % 3) {
                case 0:
                    text.insert(at, 1, c);
                    break;
                case 1:
                    if (at < text.size()) text.erase(at, 1);
                    break;
                default:
                    if (at < text.size()) text[at] = c;
            }
        }
        auto v4 = parseIPv4Text(text);
        ASSERT_EQ(v4, systemIPv4(text)) << text;
        auto v6 = parseIPv6Text(text);
        ASSERT_EQ(v6, systemIPv6(text)) << text;
        valid4 += v4.has_value();
        valid6 += v6.has_value();
    }
    // Both kinds of text were read often enough to mean something.
    EXPECT_GT(valid4, 10000);
    EXPECT_GT(valid6, 10000);
}

}  // namespace
}  // namespace tdl
