// The wlroots backends against a real compositor: a private headless sway, with a plain client
// window that fills the output.

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

#include <unistd.h>
#include <linux/input-event-codes.h>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "platform/platform_error.hpp"
#include "platform/wayland/layer_surface.hpp"
#include "platform/wayland/sway_ipc.hpp"
#include "platform/wayland/wlr_capture.hpp"
#include "platform/wayland/wlr_input.hpp"
#include "tests/support/headless_sway.hpp"
#include "tests/support/portal_stack.hpp"
#include "tests/support/wayland_test_client.hpp"
#include "tests/support/xvfb_server.hpp"

namespace ondalume {
namespace {

using test::HeadlessSway;
using test::WaylandInputEvent;
using test::WaylandTestClient;
using Kind = WaylandInputEvent::Kind;

// The compositor shows a client's new picture at its next frame: grabs until the pixel at
// (x, y) has the colour, or 5 s have passed (the last grab is returned either way).
const CapturedFrame& grab_showing(WlrCapture& capture, const MonitorGeometry& monitor, int x,
                                  int y, Color colour) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        const CapturedFrame& frame = capture.grab(monitor);
        if (pixel_at(frame, x, y) == colour || std::chrono::steady_clock::now() > deadline) {
            return frame;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(WlrCapture, grabs_what_a_client_drew_on_the_output) {
    HeadlessSway sway(800, 600);
    WaylandTestClient client(sway.display_name(), 200, 40, 90);
    WlrCapture capture(sway.display_name());

    const auto monitors = capture.monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0], (MonitorGeometry{0, 0, 800, 600, true}));

    const CapturedFrame& first = grab_showing(capture, monitors[0], 400, 300, {200, 40, 90});
    ASSERT_EQ(first.width, 800);
    ASSERT_EQ(first.height, 600);
    for (const auto& [x, y] : {std::pair{0, 0}, {400, 300}, {799, 599}}) {
        EXPECT_EQ(pixel_at(first, x, y), (Color{200, 40, 90})) << x << "," << y;
    }
    const std::uint8_t* first_pixels = first.data;

    // A new picture lands in the other buffer; the first one is left as it was.
    client.fill(10, 220, 30);
    const CapturedFrame& second = capture.grab(monitors[0]);
    EXPECT_NE(second.data, first_pixels);
    EXPECT_EQ(first_pixels[4 * (300 * 800 + 400) + 2], 200);
    const CapturedFrame& third = grab_showing(capture, monitors[0], 400, 300, {10, 220, 30});
    EXPECT_EQ(pixel_at(third, 400, 300), (Color{10, 220, 30}));
}

TEST(WlrCapture, cuts_a_rectangle_to_the_output_and_refuses_one_outside) {
    HeadlessSway sway(800, 600);
    WaylandTestClient client(sway.display_name(), 0, 0, 255);
    WlrCapture capture(sway.display_name());

    grab_showing(capture, capture.monitors().at(0), 700, 550, {0, 0, 255});
    const CapturedFrame& part = capture.grab({600, 500, 400, 300, false});
    EXPECT_EQ(part.width, 200);
    EXPECT_EQ(part.height, 100);
    EXPECT_EQ(pixel_at(part, 100, 50), (Color{0, 0, 255}));

    EXPECT_THROW(capture.grab({900, 0, 100, 100, false}), PlatformError);
}

TEST(WlrCapture, tells_a_change_from_a_still_screen_by_the_compositors_damage) {
    HeadlessSway sway(800, 600);
    WaylandTestClient client(sway.display_name(), 30, 30, 200);
    WlrCapture capture(sway.display_name());
    ASSERT_TRUE(capture.tracks_changes());
    const auto monitor = capture.monitors().at(0);
    grab_showing(capture, monitor, 400, 300, {30, 30, 200});

    // Still: once what was pending is taken, no change is reported for a while.
    const auto still = [&] {
        auto quiet_since = std::chrono::steady_clock::now();
        const auto deadline = quiet_since + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (capture.changed_since_last_grab(monitor)) {
                capture.grab(monitor);
                quiet_since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - quiet_since >
                       std::chrono::milliseconds(400)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    ASSERT_TRUE(still());
    EXPECT_FALSE(capture.changed_since_last_grab(monitor));

    // Drawn: the change is reported, and the grab returns the new picture.
    client.fill(240, 200, 10);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!capture.changed_since_last_grab(monitor) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(capture.changed_since_last_grab(monitor));
    EXPECT_EQ(pixel_at(capture.grab(monitor), 400, 300), (Color{240, 200, 10}));

    // A grab with nothing changed still returns the screen as it is.
    ASSERT_TRUE(still());
    EXPECT_EQ(pixel_at(capture.grab(monitor), 10, 10), (Color{240, 200, 10}));
}

TEST(WlrCapture, a_compositor_that_goes_away_is_an_error_not_a_hang) {
    HeadlessSway sway(800, 600);
    WlrCapture capture(sway.display_name());
    const auto monitor = capture.monitors().at(0);
    sway.kill();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(capture.grab(monitor), PlatformError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_THROW(WlrCapture{sway.display_name()}, PlatformError);
}

class WlrInput : public ::testing::Test {
protected:
    WlrInput() : client_(sway_.display_name(), 255, 255, 255), input_(sway_.display_name()) {
        // The window takes the keyboard as it maps; the pointer is over it once moved there.
        EXPECT_TRUE(client_.wait_for_keyboard_focus());
    }

    // The events of one kind received so far.
    std::vector<WaylandInputEvent> of(Kind kind) const {
        std::vector<WaylandInputEvent> out;
        for (const auto& event : client_.events()) {
            if (event.kind == kind) out.push_back(event);
        }
        return out;
    }

    bool wait_count(Kind kind, std::size_t count) {
        return client_.wait_for([&](const std::vector<WaylandInputEvent>& events) {
            return static_cast<std::size_t>(std::count_if(
                       events.begin(), events.end(),
                       [&](const WaylandInputEvent& e) { return e.kind == kind; })) >= count;
        });
    }

    HeadlessSway sway_{800, 600};
    WaylandTestClient client_;
    WlrInputInjector input_;
};

TEST_F(WlrInput, moves_clicks_and_turns_the_wheel_where_the_client_sees_it) {
    EXPECT_EQ(input_.screen_size(), (ScreenSize{800, 600}));
    EXPECT_FALSE(input_.pointer_position().has_value());

    input_.move_to(100, 120);
    ASSERT_TRUE(client_.wait_for([](const auto& events) {
        return std::any_of(events.begin(), events.end(), [](const WaylandInputEvent& e) {
            return e.kind == Kind::motion && e.x == 100 && e.y == 120;
        });
    }));
    EXPECT_EQ(input_.pointer_position(), (Point{100, 120}));

    // Beyond the desktop: held at its edge.
    input_.move_to(5000, -40);
    EXPECT_EQ(input_.pointer_position(), (Point{799, 0}));
    input_.move_to(100, 120);

    input_.button(MouseButton::left, true);
    input_.button(MouseButton::left, false);
    input_.button(MouseButton::right, true);
    input_.button(MouseButton::right, false);
    ASSERT_TRUE(wait_count(Kind::button, 4));
    const auto buttons = of(Kind::button);
    EXPECT_EQ(buttons[0].button, std::uint32_t{BTN_LEFT});
    EXPECT_TRUE(buttons[0].pressed);
    EXPECT_FALSE(buttons[1].pressed);
    EXPECT_EQ(buttons[2].button, std::uint32_t{BTN_RIGHT});

    input_.wheel(2);   // up: away from the user
    input_.wheel(-1);  // down
    ASSERT_TRUE(wait_count(Kind::axis, 3));
    const auto axis = of(Kind::axis);
    EXPECT_LT(axis[0].axis_value, 0);
    EXPECT_LT(axis[1].axis_value, 0);
    EXPECT_GT(axis[2].axis_value, 0);
}

TEST_F(WlrInput, a_flood_of_characters_keeps_the_keymap_bounded_and_every_key_right) {
    // A technician typing 400 characters no keymap holds: far more than the keymap's keycodes,
    // so keys are given back and reused, and each one still types what it names.
    std::string typed;
    std::string expected;
    for (char32_t c = 0x4E00; c < 0x4E00 + 400; ++c) {  // CJK ideographs
        std::string name;
        name += static_cast<char>(0xE0 | (c >> 12));
        name += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        name += static_cast<char>(0x80 | (c & 0x3F));
        ASSERT_TRUE(input_.key(name, true)) << std::hex << std::uint32_t(c);
        ASSERT_TRUE(input_.key(name, false));
        expected += name;
    }
    ASSERT_TRUE(input_.key("a", true));  // a key placed at the start is still there
    ASSERT_TRUE(input_.key("a", false));
    expected += "a";
    ASSERT_TRUE(client_.wait_for([&](const std::vector<WaylandInputEvent>& events) {
        typed.clear();
        for (const auto& e : events) {
            if (e.kind == Kind::key && e.pressed) typed += e.text;
        }
        return typed.size() >= expected.size();
    }, std::chrono::seconds(20)));
    EXPECT_EQ(typed, expected);
}

TEST_F(WlrInput, types_characters_the_keymap_lacks_capitals_and_shortcuts) {
    struct Case {
        const char* name;
        xkb_keysym_t keysym;
        const char* text;
    };
    const Case cases[] = {
        {"a", XKB_KEY_a, "a"},
        {"A", XKB_KEY_A, "A"},
        {"7", XKB_KEY_7, "7"},
        {"ç", XKB_KEY_ccedilla, "ç"},     // on no US keyboard
        {"€", XKB_KEY_EuroSign, "€"},     // added to the keymap on its first use
        {"ж", XKB_KEY_Cyrillic_zhe, "ж"},
        {"enter", XKB_KEY_Return, "\r"},
    };
    for (const Case& c : cases) {
        const std::size_t before = client_.events().size();
        ASSERT_TRUE(input_.key(c.name, true)) << c.name;
        ASSERT_TRUE(input_.key(c.name, false)) << c.name;
        // The key's press and release, with any Shift the injector put around it.
        const auto own = [&](const std::vector<WaylandInputEvent>& events) {
            std::vector<WaylandInputEvent> out;
            for (std::size_t i = before; i < events.size(); ++i) {
                if (events[i].kind == Kind::key && events[i].keysym != XKB_KEY_Shift_L) {
                    out.push_back(events[i]);
                }
            }
            return out;
        };
        ASSERT_TRUE(client_.wait_for([&](const auto& events) { return own(events).size() >= 2; }))
            << c.name;
        const auto keys = own(client_.events());
        ASSERT_TRUE(keys[0].pressed);
        // A character outside Latin-1 may come as its Unicode keysym: the character counts.
        EXPECT_EQ(xkb_keysym_to_utf32(keys[0].keysym), xkb_keysym_to_utf32(c.keysym)) << c.name;
        EXPECT_EQ(keys[0].text, c.text) << c.name;
        EXPECT_FALSE(keys[1].pressed);
    }

    // Ctrl held: the client sees Ctrl with the key.
    ASSERT_TRUE(input_.key("ctrl", true));
    ASSERT_TRUE(input_.key("c", true));
    ASSERT_TRUE(client_.wait_for([](const auto& events) {
        return std::any_of(events.begin(), events.end(), [](const WaylandInputEvent& e) {
            return e.kind == Kind::key && e.pressed && e.keysym == XKB_KEY_c && e.ctrl;
        });
    }));

    // Released on request: every key still held comes up.
    input_.release_all();
    ASSERT_TRUE(client_.wait_for([](const auto& events) {
        int held = 0;
        for (const auto& e : events) {
            if (e.kind == Kind::key) held += e.pressed ? 1 : -1;
        }
        return held == 0;
    }));

    EXPECT_FALSE(input_.key("no-such-key", true));

    // An injector that goes away with a key held lets it up.
    const std::size_t before = client_.events().size();
    {
        WlrInputInjector leaving(sway_.display_name());
        ASSERT_TRUE(leaving.key("x", true));
    }
    ASSERT_TRUE(client_.wait_for([&](const std::vector<WaylandInputEvent>& events) {
        bool pressed = false;
        for (std::size_t i = before; i < events.size(); ++i) {
            if (events[i].kind == Kind::key && events[i].keysym == XKB_KEY_x) {
                if (events[i].pressed) {
                    pressed = true;
                } else if (pressed) {
                    return true;
                }
            }
        }
        return false;
    }));
}

TEST(SwayPlacement, a_window_is_pinned_to_the_top_right_corner_and_found_there) {
    HeadlessSway sway(800, 600);
    WaylandTestClient desktop(sway.display_name(), 255, 255, 255, "desktop");
    WaylandTestClient panel(sway.display_name(), 220, 0, 0, "panel", 200, 150);
    const int pid = static_cast<int>(::getpid());

    ASSERT_TRUE(sway::pin_to_top_right(sway.ipc_socket(), pid, "panel", 24));
    const auto rect = sway::window_rect(sway.ipc_socket(), pid, "panel", 200, 150);
    ASSERT_TRUE(rect.has_value());
    EXPECT_EQ(*rect, (DesktopRect{800 - 24 - 200, 24, 200, 150}));

    // The compositor shows it there: red inside, the desktop's white around it.
    WlrCapture capture(sway.display_name());
    const auto screen = capture.monitors().at(0);
    const CapturedFrame& frame = grab_showing(capture, screen, 800 - 24 - 100, 24 + 75, {220, 0, 0});
    EXPECT_EQ(pixel_at(frame, 800 - 24 - 100, 24 + 75), (Color{220, 0, 0}));
    EXPECT_EQ(pixel_at(frame, 800 - 24 - 201, 24 + 75), (Color{255, 255, 255}));
    EXPECT_EQ(pixel_at(frame, 800 - 24 - 100, 24 + 151), (Color{255, 255, 255}));

    // Another process's window, an unknown title, or no sway: nothing found, nothing pinned.
    EXPECT_FALSE(sway::window_rect(sway.ipc_socket(), pid + 1, "panel", 200, 150).has_value());
    EXPECT_FALSE(sway::pin_to_top_right(sway.ipc_socket(), pid, "no such window", 24));
    EXPECT_FALSE(sway::window_rect(sway.ipc_socket() + ".gone", pid, "panel", 200, 150));
}

// A picture of one colour, in BGRX rows.
std::vector<std::uint8_t> filled(int width, int height, Color colour) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * 4 * height);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = colour.b;
        pixels[i + 1] = colour.g;
        pixels[i + 2] = colour.r;
    }
    return pixels;
}

// On a wlroots compositor without sway's IPC (phoc), a layer surface stands where it asks: in
// the top-right corner, 24 px in, above the windows, where place() says; a new size keeps the
// corner; the person's pointer on it arrives in the surface's own coordinates.
TEST(LayerSurface, stands_in_the_top_right_corner_and_hears_the_pointer_there) {
    test::HeadlessPhoc phoc(800, 600);
    // The person's pointer exists before the surface (a headless seat has one only once a
    // device does): the surface learns of it from the seat's first announcement.
    WlrInputInjector person(phoc.display_name());
    wayland::LayerSurface layer(phoc.display_name(), 200, 150, 24);
    const auto red = filled(200, 150, {220, 0, 0});
    layer.show(red.data(), 200, 150, 200 * 4);
    EXPECT_EQ(layer.place(), (DesktopRect{800 - 24 - 200, 24, 200, 150}));

    WlrCapture capture(phoc.display_name());
    const auto screen = capture.monitors().at(0);
    const CapturedFrame& frame =
        grab_showing(capture, screen, 800 - 24 - 100, 24 + 75, {220, 0, 0});
    EXPECT_EQ(pixel_at(frame, 800 - 24 - 100, 24 + 75), (Color{220, 0, 0}));
    EXPECT_EQ(pixel_at(frame, 800 - 24 - 1, 24), (Color{220, 0, 0}));
    EXPECT_NE(pixel_at(frame, 800 - 24 - 201, 24 + 75), (Color{220, 0, 0}));
    EXPECT_NE(pixel_at(frame, 800 - 24 - 100, 24 + 151), (Color{220, 0, 0}));
    EXPECT_NE(pixel_at(frame, 800 - 23, 24 + 75), (Color{220, 0, 0}));

    const auto green = filled(300, 100, {0, 200, 0});
    layer.show(green.data(), 300, 100, 300 * 4);
    const DesktopRect place = layer.place();
    EXPECT_EQ(place, (DesktopRect{800 - 24 - 300, 24, 300, 100}));
    const CapturedFrame& moved =
        grab_showing(capture, screen, 800 - 24 - 290, 24 + 50, {0, 200, 0});
    layer.dispatch();
    EXPECT_FALSE(layer.has_keyboard()) << "the surface took the keyboard unasked";
    EXPECT_EQ(pixel_at(moved, 800 - 24 - 290, 24 + 50), (Color{0, 200, 0}));
    EXPECT_NE(pixel_at(moved, 800 - 24 - 100, 24 + 120), (Color{220, 0, 0}));

    // The person's pointer comes over the surface, then clicks.
    std::vector<wayland::LayerPointerEvent> events;
    const auto seen = [&](wayland::LayerPointerEvent::Kind kind) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& e : layer.dispatch()) events.push_back(e);
            if (std::any_of(events.begin(), events.end(),
                            [&](const auto& e) { return e.kind == kind; })) {
                return true;
            }
            person.move_to(place.left + 50, place.top + 30);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    ASSERT_TRUE(seen(wayland::LayerPointerEvent::Kind::enter)) << events.size() << " events";
    person.button(MouseButton::left, true);
    person.button(MouseButton::left, false);
    ASSERT_TRUE(seen(wayland::LayerPointerEvent::Kind::release)) << events.size() << " events";
    const auto press = std::find_if(events.begin(), events.end(), [](const auto& e) {
        return e.kind == wayland::LayerPointerEvent::Kind::press;
    });
    ASSERT_NE(press, events.end());
    EXPECT_EQ(press->button, 1);
    EXPECT_NEAR(press->x, 50, 1);
    EXPECT_NEAR(press->y, 30, 1);

    // Asked to take the keyboard (the person clicked a line to type in), the surface gets the
    // person's keys as typed, a capital and a character the layout lacks included.
    layer.take_keyboard(true);
    std::vector<wayland::LayerKeyEvent> keys;
    constexpr std::uint32_t RETURN = 0xff0d;  // XKB's keysym
    const auto typed = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            layer.dispatch();
            for (auto& k : layer.take_keys()) keys.push_back(std::move(k));
            if (std::any_of(keys.begin(), keys.end(),
                            [&](const auto& k) { return k.press && k.keysym == RETURN; })) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    const auto keyboard_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!layer.has_keyboard() && std::chrono::steady_clock::now() < keyboard_deadline) {
        layer.dispatch();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(layer.has_keyboard());
    for (const char* name : {"a", "B", "ã", "enter"}) {
        person.key(name, true);
        person.key(name, false);
    }
    ASSERT_TRUE(typed()) << keys.size() << " key events";
    std::vector<std::string> texts;  // what the presses typed (Shift's types nothing)
    for (const auto& k : keys) {
        if (k.press && !k.text.empty()) texts.push_back(k.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "B", "ã", "\r"}));
    const auto capital = std::find_if(keys.begin(), keys.end(),
                                      [](const auto& k) { return k.press && k.text == "B"; });
    ASSERT_NE(capital, keys.end());
    EXPECT_TRUE(capital->shift);
    layer.take_keyboard(false);
    EXPECT_FALSE(layer.has_keyboard());
}

// The session's variables for one test, put back afterwards.
class SessionEnvironment {
public:
    SessionEnvironment(const std::string& wayland, const std::string& x, const char* desktop) {
        for (const char* name : NAMES) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value)
                                                       : std::nullopt);
        }
        set("WAYLAND_DISPLAY", wayland);
        set("DISPLAY", x);
        set("XDG_CURRENT_DESKTOP", desktop != nullptr ? desktop : "");
        ::unsetenv("XDG_SESSION_TYPE");
        // No session bus, so no desktop portal answers either (the portal tests bring theirs).
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ~SessionEnvironment() {
        for (const auto& [name, value] : saved_) {
            set(name, value.value_or(""));
        }
    }

private:
    static void set(const std::string& name, const std::string& value) {
        if (value.empty()) {
            ::unsetenv(name.c_str());
        } else {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    static constexpr const char* NAMES[] = {"WAYLAND_DISPLAY", "DISPLAY", "XDG_CURRENT_DESKTOP",
                                            "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DesktopBackend, a_sway_session_gets_the_wlroots_backends_and_says_so) {
    HeadlessSway sway(640, 480);
    test::XvfbServer xvfb(320, 200);  // Xwayland beside it must not win
    test::PortalStack portal(sway.display_name());  // nor sway's ScreenCast portal
    SessionEnvironment session(sway.display_name(), xvfb.display_name(), "sway");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", portal.bus_address().c_str(), 1);

    const DesktopBackend backend = detect_desktop_backend();
    EXPECT_EQ(backend.kind, DesktopKind::wayland_wlroots);
    EXPECT_EQ(backend.label, "Wayland (sway)");
    EXPECT_EQ(backend.limitation, "");
    // The factories follow: the capture sees the compositor's output, not the X screen.
    EXPECT_EQ(make_screen_capture()->monitors(),
              (std::vector<MonitorGeometry>{{0, 0, 640, 480, true}}));
    EXPECT_EQ(make_input_injector()->screen_size(), (ScreenSize{640, 480}));
}

TEST(DesktopBackend, other_sessions_get_x11_or_a_plain_word_on_what_is_missing) {
    test::XvfbServer xvfb(320, 200);
    {
        SessionEnvironment session("", xvfb.display_name(), nullptr);
        const DesktopBackend backend = detect_desktop_backend();
        EXPECT_EQ(backend.kind, DesktopKind::x11);
        EXPECT_EQ(backend.label, "X11");
        EXPECT_EQ(make_screen_capture()->monitors().at(0).width, 320);
    }
    {
        // A Wayland session whose compositor offers no screen copy (here: none answers) and
        // with no desktop portal, with Xwayland beside it.
        SessionEnvironment session("/nonexistent/wayland-9", xvfb.display_name(), "GNOME");
        const DesktopBackend backend = detect_desktop_backend();
        EXPECT_EQ(backend.kind, DesktopKind::xwayland);
        EXPECT_EQ(backend.label, "Xwayland");
        EXPECT_NE(backend.limitation.find("X11"), std::string::npos);
    }
    {
        SessionEnvironment session("", "", nullptr);
        const DesktopBackend backend = detect_desktop_backend();
        EXPECT_EQ(backend.kind, DesktopKind::none);
        EXPECT_FALSE(backend.limitation.empty());
        EXPECT_FALSE(desktop_available());
        EXPECT_THROW(make_screen_capture()->monitors(), PlatformError);
    }
}

}  // namespace
}  // namespace ondalume
