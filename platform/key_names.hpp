#pragma once
// Host key names: the names the input injector accepts, independent of any backend.
//
// The host turns the controller's key names into these names before injecting. Accepted:
//   "enter", "esc", "backspace", "tab", "delete", "insert", "home", "end", "pageup",
//   "pagedown", "left", "right", "up", "down", "space", "ctrl", "shift", "alt", "win",
//   "f1" … "f35" (an "f" followed only by digits, numbered 1 to MAX_FUNCTION_KEY),
//   and any single character (one UTF-8 code point), case kept: "a" and "A" differ.
// The controller's own spellings "return", "escape", "control" and "meta" name the same keys
// as "enter", "esc", "ctrl" and "win". Multi-letter names are matched without regard to case.
// Anything else names no key.

#include <optional>
#include <string_view>

namespace ondalume {

constexpr int MAX_FUNCTION_KEY = 35;

enum class HostKey {
    enter,
    esc,
    backspace,
    tab,
    del,
    insert,
    home,
    end,
    page_up,
    page_down,
    left,
    right,
    up,
    down,
    space,
    ctrl,
    shift,
    alt,
    win,
    function,   // function_number holds 1 … MAX_FUNCTION_KEY
    character,  // character holds the code point
};

struct KeySpec {
    HostKey key = HostKey::character;
    int function_number = 0;
    char32_t character = 0;

    friend bool operator==(const KeySpec&, const KeySpec&) = default;
};

std::optional<KeySpec> parse_host_key_name(std::string_view name);

// The single code point that text encodes as strict UTF-8, or nothing when text is empty, holds
// more than one code point or is not valid UTF-8.
std::optional<char32_t> single_code_point(std::string_view text);

}  // namespace ondalume
