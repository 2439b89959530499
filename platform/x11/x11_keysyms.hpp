#pragma once
// How host key names become X keysyms and where those keysyms sit on the keyboard. Pure
// functions over values: nothing here talks to an X server, so all of it is tested without one.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/key_names.hpp"

namespace ondalume::x11 {

// Xlib's KeySym, spelled without pulling Xlib's macros into every includer.
using KeySymValue = unsigned long;

// Where Shift has to stand while a key is pressed for it to give its keysym.
enum class ShiftRule {
    keep,   // leave Shift as the user holds it: named keys, and lower-case letters (held Shift
            // gives the capital, which is how the controller sends capitals: Shift + "a")
    level,  // a character with one meaning: Shift pressed for the second level, released for
            // the first
};

struct KeyTarget {
    KeySymValue keysym = 0;
    ShiftRule shift = ShiftRule::keep;
    // For a letter with two cases, its lower and upper keysyms (the pair a spare keycode gets,
    // so a held Shift still gives the capital); otherwise both are keysym.
    KeySymValue lower = 0;
    KeySymValue upper = 0;

    friend bool operator==(const KeyTarget&, const KeyTarget&) = default;
};

// The keysym X uses for a code point: Latin-1 keysyms equal their code point, other
// characters use the Unicode keysym range (0x01000000 + code point). Control characters are the
// Ctrl forms of the keys that produce them (U+0003 is the "c" of Ctrl+C, U+001B the "[") so a
// held Ctrl turns them back into the same control; U+007F is Delete. Nothing for C1 controls.
std::optional<KeySymValue> keysym_for_code_point(char32_t code_point);

// The keysym and Shift rule for a host key; nothing when X has no keysym for it.
std::optional<KeyTarget> key_target(const KeySpec& key);
// The same for a host key name (platform/key_names.hpp); nothing when it names no key.
std::optional<KeyTarget> key_target(std::string_view host_key_name);

// The core keyboard mapping as the server reports it: syms_per_keycode keysyms for each keycode
// from min_keycode on (group 1 level 1, group 1 level 2, group 2 …), 0 meaning no symbol.
struct CoreKeymap {
    int min_keycode = 8;
    int syms_per_keycode = 0;
    std::vector<KeySymValue> syms;

    int max_keycode() const;
    KeySymValue at(int keycode, int index) const;
};

struct KeyLocation {
    int keycode = 0;
    int level = 0;  // 0: without Shift, 1: with Shift (group 1)

    friend bool operator==(const KeyLocation&, const KeyLocation&) = default;
};

// Group 1's two levels of a keycode under the core protocol's rules: a lone letter keysym
// stands for its lower case and upper case, a lone other keysym for itself on both levels.
std::pair<KeySymValue, KeySymValue> group1_levels(const CoreKeymap& keymap, int keycode);

// The keycode and level that produce keysym in group 1, preferring a level-1 (unshifted) place.
// Keysyms reachable only through other groups or AltGr levels count as missing.
std::optional<KeyLocation> find_keysym(const CoreKeymap& keymap, KeySymValue keysym);

// Keycodes with no keysym at all and no modifier role: free to carry a character the keyboard
// lacks for a while. In ascending order.
std::vector<int> spare_keycodes(const CoreKeymap& keymap,
                                const std::vector<int>& modifier_keycodes);

}  // namespace ondalume::x11
