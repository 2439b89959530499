/*
 * Turns host key specs into X keysyms with a Shift rule, and finds where a keysym sits in a
 * snapshot of the core keyboard mapping. key_target sends function keys, named keys and characters
 * down separate paths. Characters go through keysym_for_code_point and then XConvertCase, whose
 * lower and upper pair decides the Shift rule. CoreKeymap is a flat array read through at(), which
 * answers 0 outside it, so the lookups below need no bounds checks of their own.
 */
#include "platform/x11/x11_keysyms.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>

namespace ondalume::x11 {

namespace {

constexpr KeySymValue NO_SYMBOL = 0;
constexpr KeySymValue UNICODE_KEYSYM_BASE = 0x01000000;

// Function keys and characters take their own paths in key_target, so here they yield nothing.
std::optional<KeySymValue> named_keysym(HostKey key) {
    switch (key) {
        case HostKey::enter:
            return XK_Return;
        case HostKey::esc:
            return XK_Escape;
        case HostKey::backspace:
            return XK_BackSpace;
        case HostKey::tab:
            return XK_Tab;
        case HostKey::del:
            return XK_Delete;
        case HostKey::insert:
            return XK_Insert;
        case HostKey::home:
            return XK_Home;
        case HostKey::end:
            return XK_End;
        case HostKey::page_up:
            return XK_Prior;
        case HostKey::page_down:
            return XK_Next;
        case HostKey::left:
            return XK_Left;
        case HostKey::right:
            return XK_Right;
        case HostKey::up:
            return XK_Up;
        case HostKey::down:
            return XK_Down;
        case HostKey::space:
            return XK_space;
        case HostKey::ctrl:
            return XK_Control_L;
        case HostKey::shift:
            return XK_Shift_L;
        case HostKey::alt:
            return XK_Alt_L;
        case HostKey::win:
            return XK_Super_L;
        case HostKey::function:
        case HostKey::character:
            break;
    }
    return std::nullopt;
}

// For a keysym without case XConvertCase gives the keysym itself in both slots, so lower == upper
// is the test for a caseless keysym used below.
std::pair<KeySymValue, KeySymValue> convert_case(KeySymValue keysym) {
    KeySym lower = NO_SYMBOL;
    KeySym upper = NO_SYMBOL;
    XConvertCase(keysym, &lower, &upper);
    return {lower, upper};
}

}  // namespace

std::optional<KeySymValue> keysym_for_code_point(char32_t code_point) {
    if (code_point < 0x20) {
        // The Ctrl form of '@', 'A' … 'Z', '[', '\', ']', '^', '_'; letters in lower case.
        const char32_t base = code_point + 0x40;
        // Adding 0x40 gives the key that produces the control with Ctrl: U+0003 becomes 'C'
        // (0x43), returned as 'c' (0x63); U+001B becomes '[' (0x5B), returned as is.
        if (base >= 'A' && base <= 'Z') {
            return base - 'A' + 'a';
        }
        return base;
    }
    if (code_point == 0x7F) {
        return XK_Delete;
    }
    // Printable ASCII 0x20 to 0x7E and Latin-1 0xA0 to 0xFF are their own keysyms.
    if (code_point < 0x7F || (code_point >= 0xA0 && code_point <= 0xFF)) {
        return code_point;
    }
    // What is left below 0xA0 is the C1 range 0x80 to 0x9F; above 0x10FFFF there is no code point.
    if (code_point < 0xA0 || code_point > 0x10FFFF) {
        return std::nullopt;
    }
    return UNICODE_KEYSYM_BASE + code_point;
}

std::optional<KeyTarget> key_target(const KeySpec& key) {
    if (key.key == HostKey::function) {
        if (key.function_number < 1 || key.function_number > MAX_FUNCTION_KEY) {
            return std::nullopt;
        }
        // Keysyms from F1 on are consecutive, so function_number 13 gives XK_F1 + 12, which is
        // F13.
        const KeySymValue keysym = XK_F1 + static_cast<KeySymValue>(key.function_number - 1);
        return KeyTarget{keysym, ShiftRule::keep, keysym, keysym};
    }
    if (key.key != HostKey::character) {
        const auto keysym = named_keysym(key.key);
        if (!keysym) {
            return std::nullopt;
        }
        return KeyTarget{*keysym, ShiftRule::keep, *keysym, *keysym};
    }
    const auto keysym = keysym_for_code_point(key.character);
    if (!keysym) {
        return std::nullopt;
    }
    const auto [lower, upper] = convert_case(*keysym);
    // A caseless character such as '1' must be typed on the level where it sits, hence level.
    if (lower == upper) {
        return KeyTarget{*keysym, ShiftRule::level, *keysym, *keysym};
    }
    // 'a' gives lower 'a' and upper 'A', so keep, and a held Shift yields 'A'. 'A' gives the same
    // pair but differs from lower, so level, and Shift is pressed for it.
    const ShiftRule rule = *keysym == lower ? ShiftRule::keep : ShiftRule::level;
    return KeyTarget{*keysym, rule, lower, upper};
}

std::optional<KeyTarget> key_target(std::string_view host_key_name) {
    const auto spec = parse_host_key_name(host_key_name);
    if (!spec) {
        return std::nullopt;
    }
    return key_target(*spec);
}

int CoreKeymap::max_keycode() const {
    // With no keysyms per keycode the range is empty (max below min), so every keycode loop runs
    // zero times.
    if (syms_per_keycode <= 0) {
        return min_keycode - 1;
    }
    // For example min 8, 4 per keycode and 992 keysyms give 248 keycodes, the last being 255; the
    // integer division drops a trailing partial row.
    return min_keycode + static_cast<int>(syms.size()) / syms_per_keycode - 1;
}

KeySymValue CoreKeymap::at(int keycode, int index) const {
    if (keycode < min_keycode || keycode > max_keycode() || index < 0 ||
        index >= syms_per_keycode) {
        return NO_SYMBOL;
    }
    return syms[static_cast<std::size_t>((keycode - min_keycode) * syms_per_keycode + index)];
}

std::pair<KeySymValue, KeySymValue> group1_levels(const CoreKeymap& keymap, int keycode) {
    const KeySymValue first = keymap.at(keycode, 0);
    const KeySymValue second = keymap.at(keycode, 1);
    if (second != NO_SYMBOL || first == NO_SYMBOL) {
        return {first, second};
    }
    const auto [lower, upper] = convert_case(first);
    // Only 'a' listed gives ('a', 'A'); only '1' listed gives ('1', '1').
    if (lower != upper) {
        return {lower, upper};
    }
    return {first, first};
}

std::optional<KeyLocation> find_keysym(const CoreKeymap& keymap, KeySymValue keysym) {
    // Refused because empty entries are 0 and would otherwise match every blank keycode.
    if (keysym == NO_SYMBOL) {
        return std::nullopt;
    }
    std::optional<KeyLocation> shifted;
    for (int keycode = keymap.min_keycode; keycode <= keymap.max_keycode(); ++keycode) {
        const auto [level0, level1] = group1_levels(keymap, keycode);
        // A level-0 match wins at once; for level 1 only the lowest keycode is kept, and it is
        // used when no keycode has the keysym unshifted.
        if (level0 == keysym) {
            return KeyLocation{keycode, 0};
        }
        if (level1 == keysym && !shifted) {
            shifted = KeyLocation{keycode, 1};
        }
    }
    return shifted;
}

std::vector<int> spare_keycodes(const CoreKeymap& keymap,
                                const std::vector<int>& modifier_keycodes) {
    std::vector<int> spare;
    for (int keycode = keymap.min_keycode; keycode <= keymap.max_keycode(); ++keycode) {
        bool empty = true;
        // Every group and level is checked, not only group 1, so a keycode used only in another
        // layout is not spare.
        for (int index = 0; index < keymap.syms_per_keycode && empty; ++index) {
            empty = keymap.at(keycode, index) == NO_SYMBOL;
        }
        if (empty && std::find(modifier_keycodes.begin(), modifier_keycodes.end(), keycode) ==
                         modifier_keycodes.end()) {
            spare.push_back(keycode);
        }
    }
    return spare;
}

}  // namespace ondalume::x11
