// Base64url text form and key fingerprints.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <string>

#include "security/base64url.hpp"
#include "security/crypto.hpp"
#include "security/fingerprint.hpp"

namespace ondalume {
namespace {

struct Base64Case {
    const char* bytes;
    const char* text;
};

// RFC 4648 section 10 examples, with the padding removed.
const Base64Case ENCODE_CASES[] = {
    {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
    {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64url, encodes_without_padding_and_round_trips) {
    for (const auto& c : ENCODE_CASES) {
        EXPECT_EQ(base64url_encode(as_bytes(c.bytes)), c.text) << c.bytes;
        EXPECT_EQ(base64url_decode(c.text), to_bytes(c.bytes)) << c.text;
    }
    // Every length up to two blocks, every byte value: the encoded length never carries "=".
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
    for (std::size_t n = 0; n <= all.size(); ++n) {
        const ByteView data = ByteView(all).first(n);
        const std::string text = base64url_encode(data);
        EXPECT_EQ(text.size(), (n * 4 + 2) / 3);
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789-_"),
                  std::string::npos);
        EXPECT_EQ(base64url_decode(text), Bytes(data.begin(), data.end()));
    }
}

TEST(Base64url, uses_the_url_safe_alphabet) {
    const Bytes high{0xFB, 0xFF, 0xBF};
    EXPECT_EQ(base64url_encode(high), "-_-_");
    EXPECT_EQ(base64url_decode("-_-_"), high);
    // "+" and "/" are outside the URL-safe alphabet and are skipped like any other character.
    EXPECT_EQ(base64url_decode("+/-_-_"), high);
}

struct DecodeCase {
    const char* text;
    const char* bytes;  // nullptr: refused
};

const DecodeCase DECODE_CASES[] = {
    {"Zm9vYg==", "foob"},      // padding already present
    {"Zm9vYg=", "foob"},       // partial padding
    {"Zm9v\nYmFy", "foobar"},  // line break skipped
    {" Z m 9 v ", "foo"},      // spaces skipped
    {"Zm9vY!!!g", "foob"},     // other characters skipped wherever they stand
    {"Zh", "f"},               // unused low bits are ignored
    {"", ""},
    {"====", ""},
    {"Z", nullptr},  // one character left over cannot make a byte
    {"Zm9vY", nullptr},
    {"Zm9vY===", nullptr},  // the count of alphabet characters decides, not the length
    {"Zm9v!Y", nullptr},
};

TEST(Base64url, decodes_leniently_and_refuses_a_single_leftover_character) {
    for (const auto& c : DECODE_CASES) {
        if (c.bytes == nullptr) {
            EXPECT_THROW(base64url_decode(c.text), std::invalid_argument) << c.text;
        } else {
            EXPECT_EQ(base64url_decode(c.text), to_bytes(c.bytes)) << c.text;
        }
    }
}

TEST(Fingerprint, is_the_first_twenty_upper_hex_digits_of_sha256_in_groups) {
    const std::regex shape("^[0-9A-F]{4}(-[0-9A-F]{4}){4}$");
    for (int i = 0; i < 20; ++i) {
        const Key32 key = Ed25519PrivateKey::generate().public_raw();
        const std::string fp = fingerprint(key);
        ASSERT_EQ(fp.size(), FINGERPRINT_LENGTH);
        EXPECT_TRUE(std::regex_match(fp, shape)) << fp;

        std::string digits = hex_lower(sha256(key)).substr(0, 20);
        std::transform(digits.begin(), digits.end(), digits.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        std::string joined = fp;
        std::erase(joined, '-');
        EXPECT_EQ(joined, digits);

        EXPECT_EQ(fingerprint_of_text(base64url_encode(key)), fp);
    }
    EXPECT_THROW(fingerprint_of_text("A"), std::invalid_argument);
}

}  // namespace
}  // namespace ondalume
