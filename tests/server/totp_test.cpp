/*
 * Checks the TOTP helpers against the RFC 6238 SHA-1 vectors and checks how totp_match handles
 * codes one and two steps away and malformed codes. It also round-trips unpadded base32 on the RFC
 * 4648 vectors and fixes the exact layout of the otpauth URI.
 */
#include <string>

#include <gtest/gtest.h>

#include "server/secrets.hpp"
#include "server/totp.hpp"

namespace ondalume {
namespace {

// RFC 6238, appendix B: SHA-1, the 20-byte ASCII secret "12345678901234567890", 8 digits.
struct RfcVector {
    std::int64_t time;
    const char* code;
};
// Times are in seconds, and 20000000000 does not fit in 32 bits, so time is 64-bit.
constexpr RfcVector RFC6238_SHA1[] = {
    {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
    {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
};

ByteView rfc_secret() {
    static const std::string secret = "12345678901234567890";
    return as_bytes(secret);
}

TEST(Totp, matches_rfc6238_sha1_vectors_and_truncates_to_their_last_six_digits) {
    for (const auto& vector : RFC6238_SHA1) {
        const auto step = static_cast<std::uint64_t>(totp_step(vector.time));
        EXPECT_EQ(hotp(rfc_secret(), step, 8), vector.code) << vector.time;
        // totp_code gives six digits, the last six of the eight-digit HOTP value: "94287082" gives
        // "287082".
        EXPECT_EQ(totp_code(rfc_secret(), vector.time), std::string(vector.code).substr(2))
            << vector.time;
    }
}

TEST(Totp, accepts_one_step_either_side_and_reports_the_matching_step) {
    const std::int64_t now = 1111111111;
    // totp_match returns the step it matched, expected here as step plus offset. Codes two steps
    // away give a false result.
    const std::int64_t step = totp_step(now);
    for (int offset : {-1, 0, 1}) {
        const auto code = totp_code(rfc_secret(), now + offset * TOTP_STEP_SECONDS);
        EXPECT_EQ(totp_match(rfc_secret(), code, now), step + offset) << offset;
    }
    for (int offset : {-2, 2}) {
        const auto code = totp_code(rfc_secret(), now + offset * TOTP_STEP_SECONDS);
        EXPECT_FALSE(totp_match(rfc_secret(), code, now)) << offset;
    }
    const auto good = totp_code(rfc_secret(), now);
    for (const std::string& bad :
         {good.substr(0, 5), good + "0", std::string("12a456"), std::string("")}) {
        EXPECT_FALSE(totp_match(rfc_secret(), bad, now)) << bad;
    }
}

TEST(Base32, encodes_rfc4648_vectors_without_padding_and_decodes_them_back) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "MY"},
        {"fo", "MZXQ"},
        {"foo", "MZXW6"},
        {"foob", "MZXW6YQ"},
        {"fooba", "MZXW6YTB"},
        {"foobar", "MZXW6YTBOI"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base32_encode(as_bytes(plain)), encoded);
        // Decoding the lower-case form checks that base32_decode accepts either case.
        const auto decoded = base32_decode(lower_ascii(encoded));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(as_text(*decoded), plain);
    }
    EXPECT_FALSE(base32_decode("MZXW1"));  // '1' is not in the alphabet
}

TEST(Totp, otpauth_uri_carries_the_base32_secret_and_escaped_names) {
    // The space and the @ in the account name are percent-escaped. The 20-byte secret is 160 bits,
    // which encodes to 32 base32 characters with no padding.
    const std::string uri = otpauth_uri("Ondalume", "ana maria@x", rfc_secret());
    EXPECT_EQ(uri,
              "otpauth://totp/Ondalume:ana%20maria%40x?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"
              "&issuer=Ondalume&algorithm=SHA1&digits=6&period=30");
}

}  // namespace
}  // namespace ondalume
