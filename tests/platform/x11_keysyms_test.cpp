#include "platform/x11/x11_keysyms.hpp"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <string>

namespace ondalume::x11 {
namespace {

constexpr KeySymValue EURO_UNICODE = 0x010020AC;

struct TargetCase {
    std::string name;
    std::optional<KeyTarget> expected;
};

KeyTarget keep(KeySymValue keysym) {
    return {keysym, ShiftRule::keep, keysym, keysym};
}
KeyTarget level(KeySymValue keysym) {
    return {keysym, ShiftRule::level, keysym, keysym};
}

TEST(X11KeyTargets, give_each_host_key_its_keysym_and_shift_rule) {
    const TargetCase cases[] = {
        {"enter", keep(XK_Return)},
        {"esc", keep(XK_Escape)},
        {"backspace", keep(XK_BackSpace)},
        {"tab", keep(XK_Tab)},
        {"delete", keep(XK_Delete)},
        {"insert", keep(XK_Insert)},
        {"home", keep(XK_Home)},
        {"end", keep(XK_End)},
        {"pageup", keep(XK_Prior)},
        {"pagedown", keep(XK_Next)},
        {"left", keep(XK_Left)},
        {"right", keep(XK_Right)},
        {"up", keep(XK_Up)},
        {"down", keep(XK_Down)},
        {"space", keep(XK_space)},
        {"ctrl", keep(XK_Control_L)},
        {"shift", keep(XK_Shift_L)},
        {"alt", keep(XK_Alt_L)},
        {"win", keep(XK_Super_L)},
        {"f1", keep(XK_F1)},
        {"f12", keep(XK_F12)},
        {"f13", keep(XK_F13)},
        {"f35", keep(XK_F35)},
        // Lower-case letters leave Shift alone (a held Shift gives the capital); capitals and
        // symbols need their own level.
        {"a", KeyTarget{XK_a, ShiftRule::keep, XK_a, XK_A}},
        {"A", KeyTarget{XK_A, ShiftRule::level, XK_a, XK_A}},
        {"\xc3\xa7", KeyTarget{XK_ccedilla, ShiftRule::keep, XK_ccedilla, XK_Ccedilla}},
        {"\xc3\x87", KeyTarget{XK_Ccedilla, ShiftRule::level, XK_ccedilla, XK_Ccedilla}},
        {"1", level(XK_1)},
        {"!", level(XK_exclam)},
        {"/", level(XK_slash)},
        {" ", level(XK_space)},
        {"\xe2\x82\xac", level(EURO_UNICODE)},
        // Control characters come back as the key that Ctrl turns into them.
        {"\x03", KeyTarget{XK_c, ShiftRule::keep, XK_c, XK_C}},
        {"\x1b", level(XK_bracketleft)},
        {"\x7f", level(XK_Delete)},
        {"\xc2\x85", std::nullopt},  // C1 control: no key
        {"numlock", std::nullopt},
    };
    for (const TargetCase& c : cases) {
        const auto spec = parse_host_key_name(c.name);
        const auto target = spec ? key_target(*spec) : std::nullopt;
        EXPECT_EQ(target, c.expected) << "name: \"" << c.name << "\"";
    }
}

// A small keyboard in the core protocol's layout, two keysyms per keycode from keycode 8.
CoreKeymap small_keymap() {
    CoreKeymap keymap;
    keymap.min_keycode = 8;
    keymap.syms_per_keycode = 2;
    keymap.syms = {
        0,          0,          // 8: empty
        XK_a,       0,          // 9: lone letter, stands for a / A
        XK_1,       XK_exclam,  // 10
        0,          0,          // 11: empty
        XK_Shift_L, 0,          // 12: a modifier
        XK_exclam,  0,          // 13: "!" without Shift on this keyboard
        XK_minus,   0,          // 14: lone symbol
        0,          0,          // 15: empty, but listed as a modifier below
    };
    return keymap;
}

std::pair<KeySymValue, KeySymValue> levels(KeySymValue first, KeySymValue second) {
    return {first, second};
}

TEST(X11CoreKeymap, reads_group_one_levels_by_the_core_rules) {
    const CoreKeymap keymap = small_keymap();
    EXPECT_EQ(keymap.max_keycode(), 15);
    EXPECT_EQ(group1_levels(keymap, 9), levels(XK_a, XK_A));
    EXPECT_EQ(group1_levels(keymap, 10), levels(XK_1, XK_exclam));
    EXPECT_EQ(group1_levels(keymap, 14), levels(XK_minus, XK_minus));
    EXPECT_EQ(group1_levels(keymap, 8), levels(0, 0));
    EXPECT_EQ(group1_levels(keymap, 99), levels(0, 0));
}

TEST(X11CoreKeymap, finds_keysyms_preferring_the_unshifted_place) {
    const CoreKeymap keymap = small_keymap();
    struct Case {
        KeySymValue keysym;
        std::optional<KeyLocation> expected;
    };
    const Case cases[] = {
        {XK_a, KeyLocation{9, 0}},       {XK_A, KeyLocation{9, 1}},   {XK_1, KeyLocation{10, 0}},
        {XK_exclam, KeyLocation{13, 0}},  // keycode 10 has it too, but only with Shift
        {XK_minus, KeyLocation{14, 0}},  {XK_ccedilla, std::nullopt}, {0, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_keysym(keymap, c.keysym), c.expected) << "keysym " << c.keysym;
    }
}

TEST(X11CoreKeymap, spare_keycodes_are_empty_and_play_no_modifier_role) {
    EXPECT_EQ(spare_keycodes(small_keymap(), {12, 15}), (std::vector<int>{8, 11}));
    EXPECT_EQ(spare_keycodes(small_keymap(), {}), (std::vector<int>{8, 11, 15}));
}

}  // namespace
}  // namespace ondalume::x11
