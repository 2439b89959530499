/*
 * Computes HOTP and TOTP codes with OpenSSL's HMAC-SHA-1, checks a submitted code against a window
 * of time steps, and builds the otpauth URI that an authenticator app reads. totp_code turns a
 * Unix time into its step and passes that step to hotp as the counter. totp_match does the same
 * for every step in the window and compares each result with same_text. The URI puts the secret in
 * base32 and fixes digits and period at the values of TOTP_DIGITS and TOTP_STEP_SECONDS.
 */
#include "server/totp.hpp"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "server/secrets.hpp"

namespace ondalume {

namespace {

// Percent-encodes every byte outside A–Z, a–z, 0–9 and - . _ ~ in upper-case hex. A space becomes
// %20, and each byte of a multi-byte UTF-8 character is escaped on its own.
std::string uri_escape(std::string_view text) {
    constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                           byte == '_' || byte == '~';
        if (plain) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 15]);
        }
    }
    return out;
}

}  // namespace

std::string hotp(ByteView secret, std::uint64_t counter, int digits) {
    // 10^9 is the largest power of ten that fits the uint32_t modulus; 10^10 would overflow it.
    if (digits < 1 || digits > 9) {
        throw std::invalid_argument("HOTP digits must be 1 to 9");
    }
    std::uint8_t message[8];
    // The counter is laid out big-endian over 8 bytes, so counter 1 becomes seven zero bytes
    // followed by 01.
    for (int i = 7; i >= 0; --i) {
        message[i] = static_cast<std::uint8_t>(counter & 0xFFU);
        counter >>= 8;
    }
    std::uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int mac_length = 0;
    if (HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), message, sizeof message,
             mac, &mac_length) == nullptr ||
        mac_length != 20) {
        throw std::runtime_error("HMAC-SHA-1 failed");
    }
    // Dynamic truncation: the low nibble of the last byte picks an offset from 0 to 15, so
    // offset+3 is at most 18. The top bit is masked so the value fits in 31 bits.
    const unsigned offset = mac[19] & 0x0FU;
    const std::uint32_t binary = ((static_cast<std::uint32_t>(mac[offset]) & 0x7FU) << 24) |
                                 (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                                 (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                                 static_cast<std::uint32_t>(mac[offset + 3]);
    std::uint32_t modulus = 1;
    for (int i = 0; i < digits; ++i) {
        modulus *= 10;
    }
    std::string code = std::to_string(binary % modulus);
    // Pads to the full width. With digits 6, a remainder of 4321 becomes "004321".
    return std::string(static_cast<std::size_t>(digits) - code.size(), '0') + code;
}

std::int64_t totp_step(std::int64_t unix_time) noexcept {
    // Times before the epoch give -1, a step that totp_match skips.
    return unix_time >= 0 ? unix_time / TOTP_STEP_SECONDS : -1;
}

std::string totp_code(ByteView secret, std::int64_t unix_time, int digits) {
    return hotp(secret, static_cast<std::uint64_t>(totp_step(unix_time)), digits);
}

std::optional<std::int64_t> totp_match(ByteView secret, std::string_view code, std::int64_t now,
                                       int tolerance) {
    // A malformed code is turned away before any HMAC is computed.
    if (!is_otp_code(code)) {
        return std::nullopt;
    }
    const std::int64_t current = totp_step(now);
    std::optional<std::int64_t> found;
    // Every candidate is computed and compared, so the time taken does not depend on which
    // step (if any) matched.
    for (std::int64_t step = current - tolerance; step <= current + tolerance; ++step) {
        // Near the epoch, for example now=10, current is 0 and the window is -1..1; step -1 is
        // skipped.
        if (step < 0) {
            continue;
        }
        if (same_text(hotp(secret, static_cast<std::uint64_t>(step), TOTP_DIGITS), code)) {
            // Later matches overwrite earlier ones, which is why the later step wins when two
            // steps match.
            found = step;
        }
    }
    return found;
}

std::string otpauth_uri(std::string_view issuer, std::string_view account, ByteView secret) {
    // The issuer appears twice: once as the label prefix and once as the issuer parameter.
    return "otpauth://totp/" + uri_escape(issuer) + ":" + uri_escape(account) +
           "?secret=" + base32_encode(secret) + "&issuer=" + uri_escape(issuer) +
           "&algorithm=SHA1&digits=6&period=30";
}

}  // namespace ondalume
