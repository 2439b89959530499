#pragma once
// Small UTF-8 helpers for texts that come from the system or from files (host names, markers):
// decoding that never fails, encoding, and the white-space and case rules the formatters need.

#include <string>
#include <string_view>

namespace ondalume::utf8 {

enum class Invalid {
    drop,     // undecodable bytes are left out
    replace,  // each maximal undecodable run becomes U+FFFD
};

// Decodes UTF-8 into code points. Overlong forms, surrogates and values above U+10FFFF are
// undecodable; how they are treated is chosen by `invalid`.
std::u32string decode(std::string_view text, Invalid invalid);

// Encodes code points as UTF-8; surrogates and values above U+10FFFF become U+FFFD.
std::string encode(std::u32string_view code_points);

// White space as Unicode defines it for trimming (tabs, line ends, spaces of every width,
// information separators U+001C..U+001F, NEL, no-break spaces).
bool is_space(char32_t c) noexcept;

// Removes leading and trailing white space.
std::u32string_view trim(std::u32string_view text) noexcept;

// Upper-case form of one code point for the scripts a computer name is usually written in:
// ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic. Some letters grow ("ß" becomes "SS"),
// so the result is a string. Anything else is returned unchanged.
std::u32string to_upper(char32_t c);

// ASCII-only lower case; other code points are unchanged.
char32_t ascii_lower(char32_t c) noexcept;

}  // namespace ondalume::utf8
