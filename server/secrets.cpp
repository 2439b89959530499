/*
 * Wraps libsodium and OpenSSL into the relay's secret helpers: random bytes and tokens, SHA-256
 * token digests, constant-time comparison and wiping, base64url and base32 coding, and the checks
 * applied to identifiers, keys and codes from the wire. init_secrets must succeed before anything
 * that draws randomness or decodes through libsodium. The raw random bytes behind tokens and
 * enrollment codes are wiped once encoded, so only the encoded text leaves these functions.
 */
#include "server/secrets.hpp"

#include <algorithm>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sodium.h>

namespace ondalume {

namespace {

constexpr char BASE32_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char PASSWORD_ALPHABET[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

}  // namespace

void init_secrets() {
    // sodium_init returns 0 on first success and 1 when already initialised, so only a negative
    // result is a failure, which keeps repeated calls harmless.
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium não pôde ser iniciada.");
    }
}

Bytes random_secret(std::size_t size) {
    Bytes out(size);
    randombytes_buf(out.data(), out.size());
    return out;
}

std::string random_token(std::size_t bytes) {
    Bytes raw = random_secret(bytes);
    std::string token = base64url_encode(raw);
    // The raw bytes are wiped as soon as they are encoded; only the token text is returned.
    sodium_memzero(raw.data(), raw.size());
    return token;
}

TokenDigest digest_token(std::string_view token) {
    TokenDigest digest{};
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
    return digest;
}

bool same_digest(const TokenDigest& a, const TokenDigest& b) noexcept {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool same_text(std::string_view a, std::string_view b) noexcept {
    // Lengths are compared openly first, so CRYPTO_memcmp, whose time does not depend on where
    // bytes differ, only ever sees equal lengths.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe_text(std::string& text) noexcept {
    if (!text.empty()) {
        OPENSSL_cleanse(text.data(), text.size());
    }
    text.clear();
}

std::optional<Bytes> parse_base64url(std::string_view text) {
    // Four characters carry three bytes, so size*3/4 plus slack bounds the output; given an end
    // pointer, libsodium stops at the first character it cannot use, and the end check refuses any
    // text not consumed to its last character.
    Bytes out(text.size() * 3 / 4 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

std::string base32_encode(ByteView data) {
    std::string out;
    // Five bits per character, rounded up: 20 bytes are 160 bits and give exactly 32 characters.
    out.reserve((data.size() * 8 + 4) / 5);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t byte : data) {
        // bits is below 5 between bytes, so at most 12 bits are pending and the 32-bit buffer
        // keeps them even as older bits shift out the top.
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            out.push_back(BASE32_ALPHABET[(buffer >> (bits - 5)) & 31U]);
            bits -= 5;
        }
    }
    if (bits > 0) {
        // Leftover bits go to the top of one last character with zero fill: one byte gives 5 bits,
        // then 3 bits plus two zeros, so two characters.
        out.push_back(BASE32_ALPHABET[(buffer << (5 - bits)) & 31U]);
    }
    return out;
}

std::optional<Bytes> base32_decode(std::string_view text) {
    Bytes out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        if (c == ' ' || c == '=' || c == '-') {
            continue;
        }
        int value = -1;
        if (c >= 'A' && c <= 'Z') {
            value = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            value = c - 'a';
        } else if (c >= '2' && c <= '7') {
            value = c - '2' + 26;
        }
        if (value < 0) {
            return std::nullopt;
        }
        buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
        bits += 5;
        // Bits short of a whole byte at the end are dropped, which discards the encoder's zero
        // fill; empty text gives empty bytes, not nullopt.
        if (bits >= 8) {
            out.push_back(static_cast<std::uint8_t>((buffer >> (bits - 8)) & 0xFFU));
            bits -= 8;
        }
    }
    return out;
}

std::string make_enrollment_code() {
    Bytes raw = random_secret(ENROLLMENT_CODE_BYTES);
    std::string code = base32_encode(raw);
    sodium_memzero(raw.data(), raw.size());
    return code;
}

std::string normalize_enrollment_code(std::string_view code) {
    std::string out;
    out.reserve(code.size());
    for (char c : code) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '-') {
            continue;
        }
        // Only ASCII lower case is raised; every other character passes through unchanged and is
        // not refused here.
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return out;
}

std::string make_provisional_password() {
    constexpr std::size_t alphabet = sizeof PASSWORD_ALPHABET - 1;
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // randombytes_uniform draws an index below the alphabet size without modulo bias, so every
        // character is equally likely.
        out.push_back(PASSWORD_ALPHABET[randombytes_uniform(static_cast<std::uint32_t>(alphabet))]);
    }
    return out;
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    // first is a non-blank position, so last exists and is at or after it; empty or all-blank text
    // already returned empty.
    return std::string(text.substr(first, last - first + 1));
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

bool is_device_id(std::string_view text) noexcept {
    return text.size() == 9 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_public_key(std::string_view text) {
    // 43 unpadded characters carry 258 bits, just enough for 32 bytes; the size test spares
    // decoding oversized input, and the byte count is still checked after decoding.
    if (text.size() != 43) {
        return false;
    }
    const auto raw = parse_base64url(text);
    return raw && raw->size() == 32;
}

bool is_otp_code(std::string_view text) noexcept {
    return text.size() == 6 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace ondalume
