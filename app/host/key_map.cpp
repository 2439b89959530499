/*
 * Turns a controller's key name, compared without regard to ASCII case, into the host's key name,
 * or into no value when it names no key.
 */
#include "app/host/key_map.hpp"

#include <array>
#include <string_view>

#include "protocol/text.hpp"

namespace ondalume {

std::optional<std::string> map_key_name(const std::string& controller_name) {
    std::string name = controller_name;
    for (char& c : name) {
        // Only ASCII letters are lowered; bytes of multibyte UTF-8 characters pass through
        // unchanged.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (name == "return") {
        return "enter";
    }
    if (name == "escape") {
        return "esc";
    }
    if (name == "control" || name == "ctrl") {
        return "ctrl";
    }
    if (name == "meta") {
        return "win";
    }
    static constexpr std::array<std::string_view, 15> SAME{
        "shift",  "alt",      "backspace", "tab",   "delete", "insert", "home", "end",
        "pageup", "pagedown", "left",      "right", "up",     "down",   "space"};
    for (auto known : SAME) {
        if (name == known) {
            return name;
        }
    }
    // A name that utf8_length counts as one character, such as "a" or "/", maps to itself.
    if (utf8_length(name) == 1) {
        return name;
    }
    // "f12" passes because only digits follow index 0, while "f1x" fails on the 'x'. A lone "f"
    // never gets here, because it already returned as a single character.
    if (name.size() > 1 && name[0] == 'f' &&
        name.find_first_not_of("0123456789", 1) == std::string::npos) {
        return name;
    }
    return std::nullopt;
}

}  // namespace ondalume
