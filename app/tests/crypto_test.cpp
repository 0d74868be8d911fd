/*
 * Checks the SHA-256 digest against fixed vectors and the random source for failures, repeats and
 * all-zero output, comparing bytes as hex text.
 */
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "scan/scanner_payload.hpp"

using namespace locator;

namespace {
// A failed digest is recorded as a test failure and returned as an empty string, so the caller's
// comparison fails as well and no missing digest is read.
std::string hexSha256(std::string_view bytes) {
    auto digest = sha256(bytes);
    EXPECT_TRUE(digest) << digest.error().message();
    return digest ? hexDigits(*digest) : std::string();
}
}  // namespace

TEST(Crypto, Sha256KnownVectors) {
    struct Case {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // Bytes that are not text, the NUL among them.
        {std::string("\0\xff\x80", 3), "f742b965f156c10374bc23aea96e3a8aff8facd6fc079defeaa30219ad86f211"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // The length labels a failure because the inputs hold a NUL and a million characters, which
    // would print badly.
    for (const auto& c : cases) EXPECT_EQ(hexSha256(c.input), c.digest) << c.input.size() << " bytes";
    // The helper's cache folder is named by the first eight bytes.
    EXPECT_EQ(payloadDigest("abc"), "ba7816bf8f01cfea");
}

TEST(Crypto, RandomBytesDiffer) {
    std::set<std::string> drawn;
    for (int i = 0; i < 8; ++i) {
        std::uint8_t bytes[32] = {};
        ASSERT_TRUE(randomBytes(bytes));
        drawn.insert(hexDigits(bytes));
    }
    EXPECT_EQ(drawn.size(), 8u);
    // 32 bytes give 64 hex digits, so this is the text an unfilled buffer would produce.
    EXPECT_EQ(drawn.count(std::string(64, '0')), 0u);
    ASSERT_TRUE(randomBytes({}));  // nothing asked, nothing to fail
}
