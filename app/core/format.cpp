/*
 * Turns raw identifiers and computer names into display text. Digit strings are filtered and
 * grouped in threes by one shared helper. Names are decoded from UTF-8 to code points, split on
 * separators, cut down to two characters and upper-cased through the utf8 helpers. A compile-time
 * branch picks the platform label.
 */
#include "app/core/format.hpp"

#include <vector>

#include "app/core/utf8.hpp"

namespace ondalume {

namespace {

// Keeps ASCII digits in their order and drops every other byte, so "12-34" gives "1234".
std::string digits_of(std::string_view value) {
    std::string digits;
    for (char c : value) {
        if (c >= '0' && c <= '9') {
            digits.push_back(c);
        }
    }
    return digits;
}

// Splits digits into groups of three joined by single spaces when there are exactly `count`.
std::string grouped_digits(std::string_view value, std::size_t count) {
    const std::string digits = digits_of(value);
    // Only the exact count is grouped, so pretty_id("12345678") returns "12345678" unchanged.
    if (digits.size() != count) {
        return digits;
    }
    std::string result;
    // Both callers pass a multiple of three, so every group is full: "123456789" gives "123", then
    // " 456", then " 789".
    for (std::size_t i = 0; i < digits.size(); i += 3) {
        if (i > 0) {
            result.push_back(' ');
        }
        result.append(digits, i, 3);
    }
    return result;
}

}  // namespace

std::string pretty_id(std::string_view value) {
    return grouped_digits(value, 9);
}

std::string pretty_pin(std::string_view value) {
    return grouped_digits(value, 6);
}

std::string device_initials(std::string_view name) {
    std::vector<std::u32string> pieces;
    std::u32string current;
    // Invalid bytes become U+FFFD instead of being dropped, so a name made only of invalid bytes
    // still yields one piece.
    for (char32_t c : utf8::decode(name, utf8::Invalid::replace)) {
        if (c == U'-' || c == U'_' || c == U'.') {
            if (!current.empty()) {
                pieces.push_back(std::move(current));
                current.clear();
            }
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) {
        pieces.push_back(std::move(current));
    }

    std::u32string chosen;
    if (pieces.empty()) {
        return "PC";
    }
    if (pieces.size() == 1) {
        // substr takes a single character when the piece has only one.
        chosen = pieces[0].substr(0, 2);
    } else {
        // Empty runs are never pushed, so both pieces have a first element: "my-laptop.local"
        // gives 'm' and 'l', which become "ML".
        chosen = {pieces[0][0], pieces[1][0]};
    }
    std::u32string upper;
    for (char32_t c : chosen) {
        // to_upper may return two code points, so "ß" comes out as "SS" and the result can be
        // longer than two characters.
        upper += utf8::to_upper(c);
    }
    return utf8::encode(upper);
}

std::string_view platform_label() noexcept {
#if defined(_WIN32)
    return "Windows";
#elif defined(__APPLE__)
    return "macOS";
#elif defined(__linux__)
    return "linux";
#elif defined(__FreeBSD__)
    return "freebsd";
#else
    return "unknown";
#endif
}

}  // namespace ondalume
