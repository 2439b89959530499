/*
 * Parses host key names into KeySpec values. parse_host_key_name tries three forms in order: a
 * single UTF-8 code point with its case kept, then the named-key table compared without case, then
 * an F-number. The first match wins, so a one-character name such as "f" is always a character and
 * never a function key. single_code_point decodes strict UTF-8 by hand, and the helpers in the
 * anonymous namespace serve only the parser.
 */
#include "platform/key_names.hpp"

#include <array>
#include <cctype>
#include <utility>

namespace ondalume {

namespace {

// Several spellings map to one HostKey. Each spelling appears once and every entry is longer than
// one character, so the order of lookup never changes the result.
constexpr std::array<std::pair<std::string_view, HostKey>, 23> NAMED_KEYS{{
    {"enter", HostKey::enter},
    {"return", HostKey::enter},
    {"esc", HostKey::esc},
    {"escape", HostKey::esc},
    {"backspace", HostKey::backspace},
    {"tab", HostKey::tab},
    {"delete", HostKey::del},
    {"insert", HostKey::insert},
    {"home", HostKey::home},
    {"end", HostKey::end},
    {"pageup", HostKey::page_up},
    {"pagedown", HostKey::page_down},
    {"left", HostKey::left},
    {"right", HostKey::right},
    {"up", HostKey::up},
    {"down", HostKey::down},
    {"space", HostKey::space},
    {"ctrl", HostKey::ctrl},
    {"control", HostKey::ctrl},
    {"shift", HostKey::shift},
    {"alt", HostKey::alt},
    {"win", HostKey::win},
    {"meta", HostKey::win},
}};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto ca = static_cast<unsigned char>(a[i]);
        const auto cb = static_cast<unsigned char>(b[i]);
        // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative
        // values.
        if (std::tolower(ca) != std::tolower(cb)) {
            return false;
        }
    }
    return true;
}

// Accepts "f" or "F" followed only by decimal digits. For example, "F12" gives 12, while "f0",
// "f36" and "fx" give nothing.
std::optional<int> function_number(std::string_view name) {
    if (name.size() < 2 || (name[0] != 'f' && name[0] != 'F')) {
        return std::nullopt;
    }
    int number = 0;
    for (char c : name.substr(1)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        number = number * 10 + (c - '0');
        // The bound is checked after every digit, so a long run of digits stops before int can
        // overflow. Leading zeros pass: "f035" gives 35.
        if (number > MAX_FUNCTION_KEY) {
            return std::nullopt;
        }
    }
    if (number < 1) {
        return std::nullopt;
    }
    return number;
}

}  // namespace

std::optional<char32_t> single_code_point(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // The lead byte fixes the sequence length and its payload bits. For "é" (C3 A9), the lead C3
    // gives length 2 and value 0x03, then (0x03<<6)|0x29 gives 0xE9.
    if (lead < 0x80) {
        length = 1;
        value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    // Any extra byte rejects the text, so "ab" is not a character and falls through to the
    // named-key lookup.
    if (text.size() != length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xC0) != 0x80) {
            return std::nullopt;
        }
        value = (value << 6) | (next & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values past Unicode are not characters.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    return value;
}

std::optional<KeySpec> parse_host_key_name(std::string_view name) {
    if (const auto character = single_code_point(name)) {
        return KeySpec{HostKey::character, 0, *character};
    }
    for (const auto& [spelling, key] : NAMED_KEYS) {
        if (equals_ignoring_case(name, spelling)) {
            return KeySpec{key, 0, 0};
        }
    }
    if (const auto number = function_number(name)) {
        return KeySpec{HostKey::function, *number, 0};
    }
    return std::nullopt;
}

}  // namespace ondalume
