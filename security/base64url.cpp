/*
 * Converts bytes to unpadded base64url text and back. A 256-entry reverse table, built at compile
 * time from ALPHABET, maps each byte value to its 6-bit index or to NOT_IN_ALPHABET. Encoding
 * packs three bytes into 24 bits and emits four 6-bit indices, with a shorter tail for one or two
 * leftover bytes. Decoding shifts six bits per alphabet character into an accumulator, flushes
 * three bytes every fourth character, and then turns any remainder into one or two bytes.
 */
#include "security/base64url.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

namespace ondalume {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t NOT_IN_ALPHABET = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) entry = NOT_IN_ALPHABET;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = i;
    return table;
}

constexpr auto DECODE = make_decode_table();

}  // namespace

std::string base64url_encode(ByteView data) {
    std::string out;
    // Exact unpadded length: 5 bytes give (20 + 2) / 3 = 7 characters, four for the full group and
    // three for the tail.
    out.reserve((data.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out.push_back(ALPHABET[(v >> 18) & 63]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
        out.push_back(ALPHABET[(v >> 6) & 63]);
        out.push_back(ALPHABET[v & 63]);
    }
    const std::size_t rest = data.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{data[i]} << 16;
        out.push_back(ALPHABET[(v >> 18) & 63]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out.push_back(ALPHABET[(v >> 18) & 63]);
        out.push_back(ALPHABET[(v >> 12) & 63]);
        out.push_back(ALPHABET[(v >> 6) & 63]);
    }
    return out;
}

Bytes base64url_decode(std::string_view text) {
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    std::size_t count = 0;  // alphabet characters seen
    for (char c : text) {
        const std::uint8_t value = DECODE[static_cast<unsigned char>(c)];
        // "=", whitespace and any other stray byte end up here and are skipped without advancing
        // count.
        if (value == NOT_IN_ALPHABET) continue;
        acc = (acc << 6) | value;
        if (++count % 4 == 0) {
            out.push_back(static_cast<std::uint8_t>(acc >> 16));
            out.push_back(static_cast<std::uint8_t>(acc >> 8));
            out.push_back(static_cast<std::uint8_t>(acc));
            acc = 0;
        }
    }
    switch (count % 4) {
        case 1:
            throw std::invalid_argument("base64url: invalid length");
        case 2:  // 12 bits: one byte
            // Example: "QQ" gives acc = 16 << 6 | 16 = 1040, and 1040 >> 4 = 65; the low four bits
            // are dropped.
            out.push_back(static_cast<std::uint8_t>(acc >> 4));
            break;
        case 3:  // 18 bits: two bytes
            out.push_back(static_cast<std::uint8_t>(acc >> 10));
            out.push_back(static_cast<std::uint8_t>(acc >> 2));
            break;
        default:
            break;
    }
    return out;
}

}  // namespace ondalume
