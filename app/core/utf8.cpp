/*
 * Converts between UTF-8 bytes and code points and provides a few code-point helpers. decode walks
 * the text with decode_one, which checks one sequence at a time and, on failure, reports how many
 * bytes to skip; decode then either puts U+FFFD for each bad run or drops it. encode writes one to
 * four bytes per code point and turns surrogates and values above U+10FFFF into U+FFFD. to_upper
 * maps single code points through range tables, and two characters expand to two code points.
 */
#include "app/core/utf8.hpp"

#include <cstdint>

namespace ondalume::utf8 {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

bool is_continuation(unsigned char byte) noexcept {
    // Continuation bytes have the form 10xxxxxx.
    return (byte & 0xC0) == 0x80;
}

// Decodes one sequence starting at text[pos]. On success returns its length and stores the code
// point; on failure returns 0 and stores in `bad` the length of the maximal undecodable run
// (at least 1), so that a following valid byte is never swallowed.
std::size_t decode_one(std::string_view text, std::size_t pos, char32_t& out, std::size_t& bad) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        out = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t value = 0;
    unsigned char low = 0x80;   // allowed range of the second byte, narrowed for the lead bytes
    unsigned char high = 0xBF;  // that would otherwise give overlongs, surrogates or > U+10FFFF
    // Lead bytes C0, C1 and F5 to FF fall through to the else branch with bad = 1: C0 and C1 could
    // only form overlong two-byte sequences, and F5 to FF would exceed U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        // After E0 a second byte below A0 would be overlong; after ED one above 9F would encode a
        // surrogate. F0 and F4 limit the second byte in the same way.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= text.size()) {
            // A sequence cut off at the end counts the bytes seen so far: a trailing "E2 82" gives
            // bad = 2 and one replacement.
            bad = i;
            return 0;
        }
        const auto byte = static_cast<unsigned char>(text[pos + i]);
        const bool in_range = i == 1 ? (byte >= low && byte <= high) : is_continuation(byte);
        if (!in_range) {
            // bad excludes the offending byte, so decoding restarts on it: "E2 41" yields U+FFFD
            // and then 'A'.
            bad = i;
            return 0;
        }
        // For E2 82 AC the value goes 0x2, then 0x82, then 0x20AC.
        value = (value << 6) | (byte & 0x3F);
    }
    out = value;
    return length;
}

}  // namespace

std::u32string decode(std::string_view text, Invalid invalid) {
    std::u32string result;
    // The byte count is an upper bound, because every code point and every replacement consumes at
    // least one byte.
    result.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = 0;
        std::size_t bad = 0;
        const std::size_t used = decode_one(text, pos, c, bad);
        if (used > 0) {
            result.push_back(c);
            pos += used;
        } else {
            if (invalid == Invalid::replace) {
                result.push_back(REPLACEMENT);
            }
            // With any Invalid value other than replace, the bad run is skipped silently.
            pos += bad;
        }
    }
    return result;
}

std::string encode(std::u32string_view code_points) {
    std::string result;
    result.reserve(code_points.size());
    for (char32_t c : code_points) {
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            c = REPLACEMENT;
        }
        // U+20AC is below 0x10000, so it takes the three-byte branch and gives E2 82 AC.
        if (c < 0x80) {
            result.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            result.push_back(static_cast<char>(0xC0 | (c >> 6)));
            result.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            result.push_back(static_cast<char>(0xE0 | (c >> 12)));
            result.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            result.push_back(static_cast<char>(0xF0 | (c >> 18)));
            result.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return result;
}

bool is_space(char32_t c) noexcept {
    // Covers ASCII tab through carriage return, the four separator controls and space, then the
    // Unicode space characters.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims both ends only and keeps inner spaces; input made only of spaces gives an empty view.
std::u32string_view trim(std::u32string_view text) noexcept {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

namespace {

// Upper case inside a block where capitals and small letters alternate.
// `upper_parity` is 0 when the capital has the even code point.
char32_t alternating_upper(char32_t c, char32_t upper_parity) noexcept {
    // With parity 0, U+0101 is odd, so the result is 0x0100; with parity 1, U+013A is even, so the
    // result is 0x013A - 1 + 2 = 0x013B.
    return (c & 1U) == upper_parity ? c : c - 1 + 2 * upper_parity;
}

char32_t simple_upper(char32_t c) noexcept {
    if (c >= U'a' && c <= U'z') return c - 0x20;
    if (c < 0x80) return c;
    // Latin-1
    if (c == 0xB5) return 0x039C;  // micro sign -> Greek capital mu
    // 0xF7 is the division sign, which has no case, so it is excluded.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
    if (c == 0xFF) return 0x0178;
    // Latin Extended-A
    if (c >= 0x0100 && c <= 0x012F) return alternating_upper(c, 0);
    if (c == 0x0131) return U'I';
    if (c >= 0x0132 && c <= 0x0137) return alternating_upper(c, 0);
    if (c >= 0x0139 && c <= 0x0148) return alternating_upper(c, 1);
    if (c >= 0x014A && c <= 0x0177) return alternating_upper(c, 0);
    if (c >= 0x0179 && c <= 0x017E) return alternating_upper(c, 1);
    if (c == 0x017F) return U'S';
    // Greek
    if (c == 0x03AC) return 0x0386;
    if (c >= 0x03AD && c <= 0x03AF) return c - 0x25;
    // Checked before the general Greek range, where 0x03C2 - 0x20 would give 0x03A2 instead of
    // capital sigma.
    if (c == 0x03C2) return 0x03A3;
    if (c >= 0x03B1 && c <= 0x03CB) return c - 0x20;
    if (c == 0x03CC) return 0x038C;
    if (c == 0x03CD || c == 0x03CE) return c - 0x3F;
    // Cyrillic
    if (c >= 0x0430 && c <= 0x044F) return c - 0x20;
    if (c >= 0x0450 && c <= 0x045F) return c - 0x50;
    if (c >= 0x0460 && c <= 0x0481) return alternating_upper(c, 0);
    if (c >= 0x048A && c <= 0x04BF) return alternating_upper(c, 0);
    if (c >= 0x04C1 && c <= 0x04CE) return alternating_upper(c, 1);
    if (c == 0x04CF) return 0x04C0;
    if (c >= 0x04D0 && c <= 0x052F) return alternating_upper(c, 0);
    // Code points not listed, including those already upper case, come back unchanged.
    return c;
}

}  // namespace

std::u32string to_upper(char32_t c) {
    // These two map to two code points each, which is why to_upper returns a string.
    if (c == 0xDF) return U"SS";
    if (c == 0x0149) return U"\u02BCN";
    return std::u32string(1, simple_upper(c));
}

char32_t ascii_lower(char32_t c) noexcept {
    // Only A to Z change; every other code point is returned as it is.
    return (c >= U'A' && c <= U'Z') ? c + 0x20 : c;
}

}  // namespace ondalume::utf8
