#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "platform/x11/x11_input.hpp"
#include "tests/support/x_test_client.hpp"
#include "tests/support/xvfb_server.hpp"

namespace ondalume {
namespace {

using ::testing::IsEmpty;

constexpr auto EVENT_TIMEOUT = std::chrono::seconds(5);
constexpr KeySym EURO_UNICODE = 0x010020AC;

// A test desktop with one application window covering the screen and holding the focus; it
// receives everything the injector produces.
class X11InputTest : public ::testing::Test {
protected:
    X11InputTest() {
        window_ = client_.open_window(0, 0, 1600, 900,
                                      KeyPressMask | KeyReleaseMask | ButtonPressMask |
                                          ButtonReleaseMask | PointerMotionMask);
        client_.focus(window_);
        input_ = std::make_unique<X11InputInjector>(server_.display_name());
    }

    std::optional<XEvent> next(int type) {
        return client_.next_event([type](const XEvent& e) { return e.type == type; },
                                  EVENT_TIMEOUT);
    }

    std::optional<XEvent> next_button() {
        return client_.next_event(
            [](const XEvent& e) { return e.type == ButtonPress || e.type == ButtonRelease; },
            EVENT_TIMEOUT);
    }

    struct Typed {
        KeySym keysym = NoSymbol;
        std::string text;  // what XLookupString gives (Latin-1)
    };

    // The next key press that is not a modifier, as the application reads it.
    std::optional<Typed> next_typed() {
        const auto event = client_.next_event(
            [](const XEvent& e) {
                if (e.type != KeyPress) {
                    return false;
                }
                XKeyEvent key = e.xkey;
                return !IsModifierKey(XLookupKeysym(&key, 0));
            },
            EVENT_TIMEOUT);
        if (!event) {
            return std::nullopt;
        }
        XKeyEvent key = event->xkey;
        char buffer[16] = {};
        KeySym keysym = NoSymbol;
        const int length = XLookupString(&key, buffer, sizeof buffer, &keysym, nullptr);
        return Typed{keysym, std::string(buffer, static_cast<std::size_t>(length))};
    }

    test::XvfbServer server_{1600, 900};
    test::XTestClient client_{server_.display_name()};
    Window window_ = 0;
    std::unique_ptr<X11InputInjector> input_;
};

TEST_F(X11InputTest, moves_arrive_as_motion_and_the_pointer_position_follows) {
    EXPECT_EQ(input_->screen_size(), (ScreenSize{1600, 900}));
    struct Move {
        Point to;
        Point lands;  // the server keeps the pointer on the screen
    };
    const Move moves[] = {
        {{300, 200}, {300, 200}}, {{0, 0}, {0, 0}},         {{1599, 899}, {1599, 899}},
        {{2000, -5}, {1599, 0}},  {{812, 455}, {812, 455}},
    };
    for (const Move& move : moves) {
        input_->move_to(move.to.x, move.to.y);
        const auto motion = next(MotionNotify);
        ASSERT_TRUE(motion.has_value()) << move.to.x << ", " << move.to.y;
        EXPECT_EQ((Point{motion->xmotion.x_root, motion->xmotion.y_root}), move.lands);
        EXPECT_EQ(input_->pointer_position(), move.lands);
    }
}

TEST_F(X11InputTest, left_and_right_buttons_press_and_release_where_the_pointer_is) {
    input_->move_to(400, 300);
    const std::pair<MouseButton, unsigned> buttons[] = {{MouseButton::left, Button1},
                                                        {MouseButton::right, Button3}};
    for (const auto& [which, number] : buttons) {
        input_->button(which, true);
        input_->button(which, false);
        for (const int type : {ButtonPress, ButtonRelease}) {
            const auto event = next_button();
            ASSERT_TRUE(event.has_value());
            EXPECT_EQ(event->type, type);
            EXPECT_EQ(event->xbutton.button, number);
            EXPECT_EQ(event->xbutton.x_root, 400);
            EXPECT_EQ(event->xbutton.y_root, 300);
        }
    }
}

TEST_F(X11InputTest, wheel_steps_are_clicks_of_buttons_four_and_five) {
    input_->wheel(2);
    input_->wheel(0);
    input_->wheel(-1);
    input_->button(MouseButton::right, true);  // marks the end
    const std::vector<std::pair<int, unsigned>> expected = {
        {ButtonPress, Button4},   {ButtonRelease, Button4}, {ButtonPress, Button4},
        {ButtonRelease, Button4}, {ButtonPress, Button5},   {ButtonRelease, Button5},
        {ButtonPress, Button3}};
    for (const auto& [type, number] : expected) {
        const auto event = next_button();
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->type, type);
        EXPECT_EQ(event->xbutton.button, number);
    }
    input_->button(MouseButton::right, false);
}

struct KeyCase {
    const char* label;
    std::vector<std::pair<std::string, bool>> actions;
    std::vector<KeySym> typed;
    std::optional<std::string> text;
};

void PrintTo(const KeyCase& c, std::ostream* out) {
    *out << c.label;
}

class X11KeyTest : public X11InputTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(X11KeyTest, keys_reach_the_focused_window_as_the_intended_characters) {
    const KeyCase& c = GetParam();
    for (const auto& [name, down] : c.actions) {
        ASSERT_TRUE(input_->key(name, down)) << name;
    }
    std::string text;
    for (const KeySym expected : c.typed) {
        const auto typed = next_typed();
        ASSERT_TRUE(typed.has_value()) << "missing keysym 0x" << std::hex << expected;
        EXPECT_EQ(typed->keysym, expected) << std::hex << typed->keysym << " != " << expected;
        text += typed->text;
    }
    if (c.text) {
        EXPECT_EQ(text, *c.text);
    }
    EXPECT_THAT(client_.keys_down(), IsEmpty()) << "no key left held, Shift included";
}

std::vector<std::pair<std::string, bool>> tap(const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, bool>> actions;
    for (const std::string& name : names) {
        actions.emplace_back(name, true);
        actions.emplace_back(name, false);
    }
    return actions;
}

std::vector<std::pair<std::string, bool>> held(const std::string& modifier,
                                               const std::string& name) {
    return {{modifier, true}, {name, true}, {name, false}, {modifier, false}};
}

const KeyCase KEY_CASES[] = {
    {"enter", tap({"enter"}), {XK_Return}, "\r"},
    {"letter", tap({"a"}), {XK_a}, "a"},
    {"capital_adds_shift", tap({"A"}), {XK_A}, "A"},
    {"shifted_symbol_adds_shift", tap({"!"}), {XK_exclam}, "!"},
    {"held_shift_gives_capital", held("shift", "a"), {XK_A}, "A"},
    {"held_shift_released_for_unshifted_symbol", held("shift", "/"), {XK_slash}, "/"},
    {"ctrl_c", held("ctrl", "c"), {XK_c}, "\x03"},
    {"character_missing_from_keymap", tap({"\xc3\xa7"}), {XK_ccedilla}, "\xe7"},
    {"missing_character_with_held_shift", held("shift", "\xc3\xa7"), {XK_Ccedilla}, "\xc7"},
    {"euro_sign", tap({"\xe2\x82\xac"}), {EURO_UNICODE}, std::nullopt},
    {"function_key_missing_from_keymap", tap({"f13"}), {XK_F13}, std::nullopt},
    {"spare_keycodes_reused",
     tap({"\xc3\xa7", "\xe2\x82\xac", "\xc3\xa7", "space"}),
     {XK_ccedilla, EURO_UNICODE, XK_ccedilla, XK_space},
     std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Keys, X11KeyTest, ::testing::ValuesIn(KEY_CASES),
                         [](const auto& param_info) {
                             return std::string(param_info.param.label);
                         });

TEST_F(X11InputTest, names_without_a_key_inject_nothing) {
    EXPECT_FALSE(input_->key("numlock", true));
    EXPECT_FALSE(input_->key("f36", true));
    EXPECT_FALSE(input_->key("", true));
    ASSERT_TRUE(input_->key("b", true));
    ASSERT_TRUE(input_->key("b", false));
    const auto typed = next_typed();
    ASSERT_TRUE(typed.has_value());
    EXPECT_EQ(typed->keysym, static_cast<KeySym>(XK_b));
}

TEST_F(X11InputTest, release_all_lets_go_of_held_keys_and_buttons) {
    ASSERT_TRUE(input_->key("ctrl", true));
    input_->button(MouseButton::left, true);
    ASSERT_TRUE(next(ButtonPress).has_value());
    EXPECT_THAT(client_.keys_down(), ::testing::Not(IsEmpty()));
    input_->release_all();
    const auto released = next(KeyRelease);
    ASSERT_TRUE(released.has_value());
    XKeyEvent key = released->xkey;
    EXPECT_EQ(XLookupKeysym(&key, 0), static_cast<KeySym>(XK_Control_L));
    const auto button = next(ButtonRelease);
    ASSERT_TRUE(button.has_value());
    EXPECT_EQ(button->xbutton.button, static_cast<unsigned>(Button1));
    EXPECT_THAT(client_.keys_down(), IsEmpty());
}

TEST_F(X11InputTest, spare_keycodes_get_their_empty_mapping_back_when_the_injector_goes) {
    ASSERT_TRUE(input_->key("\xc3\xa7", true));
    ASSERT_TRUE(input_->key("\xc3\xa7", false));
    ASSERT_TRUE(next_typed().has_value());
    const auto keysyms_in_map = [&] {
        int min_keycode = 0;
        int max_keycode = 0;
        XDisplayKeycodes(client_.display(), &min_keycode, &max_keycode);
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(client_.display(), static_cast<KeyCode>(min_keycode),
                                           max_keycode - min_keycode + 1, &per);
        std::vector<KeySym> all(syms, syms + (max_keycode - min_keycode + 1) * per);
        XFree(syms);
        return all;
    };
    EXPECT_THAT(keysyms_in_map(), ::testing::Contains(static_cast<KeySym>(XK_ccedilla)));
    input_.reset();
    EXPECT_THAT(keysyms_in_map(),
                ::testing::Not(::testing::Contains(static_cast<KeySym>(XK_ccedilla))));
}

TEST_F(X11InputTest, factory_opens_the_x11_injector_on_the_display_named) {
    auto injector = make_input_injector(server_.display_name());
    injector->move_to(10, 20);
    EXPECT_EQ(injector->pointer_position(), (Point{10, 20}));
}

}  // namespace
}  // namespace ondalume
