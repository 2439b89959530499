// The portal path on a GNOME desktop for real: xdg-desktop-portal with GNOME's backend
// (xdg-desktop-portal-gnome), its dialog shown on a headless mutter, with PipeWire and
// WirePlumber, on a session bus of the test's own. The person at the computer is played by
// the test through mutter's own remote desktop service: it waits for the dialog on the screen
// and clicks in it.

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "platform/platform.hpp"
#include "platform/platform_error.hpp"
#include "platform/wayland/pipewire_stream.hpp"
#include "platform/wayland/portal_capture.hpp"
#include "platform/wayland/portal_desktop.hpp"
#include "platform/wayland/portal_input.hpp"
#include "platform/wayland/portal_screencast.hpp"
#include "tests/support/headless_mutter.hpp"
#include "tests/support/pipewire_socket.hpp"
#include "tests/support/wayland_test_client.hpp"

namespace ondalume {
namespace {

using namespace std::chrono_literals;
using test::WaylandInputEvent;
using Kind = WaylandInputEvent::Kind;

// Environment variables for one test, put back afterwards.
class ScopedEnvironment {
public:
    void set(const char* name, const std::string& value) {
        if (saved_.count(name) == 0) {
            const char* old = std::getenv(name);
            saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value.empty()) {
            ::unsetenv(name);
        } else {
            ::setenv(name, value.c_str(), 1);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

bool bluish(Color c) {
    return c.b > 170 && c.r < 120;
}

bool light(Color c) {
    return c.r > 230 && c.g > 230 && c.b > 230;
}

// Where GNOME's portal dialog puts its parts on a 1280x800 monitor (the dialog is centred).
constexpr int SHARE_X = 852, SHARE_Y = 272;
constexpr int CANCEL_X = 430, CANCEL_Y = 272;
constexpr int CONTROL_X = 830, CONTROL_Y = 471;  // the "Allow remote interaction" switch
constexpr int CONTROL_ON_X = 816;                // blue under the switch once it is on
constexpr int BODY_X = 640, BODY_Y = 300;        // the dialog's body, light
constexpr int MONITOR_X = 640, MONITOR_Y = 425;  // the monitor's row in the screen share dialog

enum class Answer { share, share_with_control, cancel };

// The person at the computer: watches the screen and answers the portal's dialog once it
// shows, on a thread of its own. seen() tells whether a dialog was ever seen.
class Person {
public:
    Person(test::HeadlessMutter& mutter, Answer answer)
        : thread_([this, &mutter, answer] { _run(mutter, answer); }) {}
    ~Person() { thread_.join(); }
    bool answered() const { return answered_; }

private:
    void _run(test::HeadlessMutter& mutter, Answer answer) {
        try {
            test::MutterScreenCast cast(mutter.bus_address(), "", 10s);
            pipewire::VideoStream screen(test::connect_pipewire_socket(mutter.runtime_folder()),
                                         cast.node());
            test::MutterKeyboard hands(mutter.bus_address());
            const auto look = [&](int x, int y) {
                while (screen.take_newest(100ms)) {
                }
                return screen.frame().width == 0 ? Color{} : pixel_at(screen.frame(), x, y);
            };
            const auto deadline = std::chrono::steady_clock::now() + 15s;
            while (!light(look(BODY_X, BODY_Y))) {
                if (std::chrono::steady_clock::now() > deadline) {
                    if (const char* keep = std::getenv("ONDALUME_DIALOG_SHOT")) {
                        const CapturedFrame& f = screen.frame();
                        std::FILE* out = std::fopen(keep, "wb");
                        std::fprintf(out, "P6 %d %d 255\n", f.width, f.height);
                        for (int y = 0; y < f.height; ++y)
                            for (int x = 0; x < f.width; ++x) {
                                const Color c = pixel_at(f, x, y);
                                std::fputc(c.r, out), std::fputc(c.g, out), std::fputc(c.b, out);
                            }
                        std::fclose(out);
                    }
                    return;
                }
            }
            // A click may only give the dialog the pointer, or come before the dialog takes
            // input: each click is repeated until its effect shows.
            const auto click_until = [&](int x, int y, auto&& done) {
                for (int i = 0; i < 6 && !done(); ++i) {
                    hands.click(x, y);
                    std::this_thread::sleep_for(300ms);
                }
            };
            const auto gone = [&] { return !light(look(BODY_X, BODY_Y)); };
            if (answer == Answer::cancel) {
                click_until(CANCEL_X, CANCEL_Y, gone);
            } else {
                if (answer == Answer::share_with_control) {
                    click_until(CONTROL_X, CONTROL_Y,
                                [&] { return bluish(look(CONTROL_ON_X, CONTROL_Y)); });
                }
                // The screen share dialog wants its monitor chosen before Share lights up.
                click_until(MONITOR_X, MONITOR_Y, [&] { return bluish(look(SHARE_X, SHARE_Y)); });
                click_until(SHARE_X, SHARE_Y, gone);
            }
            answered_ = true;
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the person could not answer: " << error.what();
        }
    }

    std::atomic<bool> answered_{false};
    std::thread thread_;
};

class GnomePortal : public ::testing::Test {
protected:
    GnomePortal() {
        mutter.start_portal();
        environment.set("DBUS_SESSION_BUS_ADDRESS", mutter.bus_address());
        environment.set("WAYLAND_DISPLAY", mutter.display_name());
        environment.set("XDG_SESSION_TYPE", "wayland");
        environment.set("DISPLAY", "");
    }

    std::shared_ptr<PortalDesktop> desktop(bool with_input, PortalGrantStore grants = {}) {
        PortalDesktop::Options options;
        options.with_input = with_input;
        options.grants = std::move(grants);
        options.dialog_limit = 30s;
        return std::make_shared<PortalDesktop>(std::move(options));
    }

    test::HeadlessMutter mutter{1280, 800};
    ScopedEnvironment environment;
};

// How many pixels of the frame have the colour, and the box around them.
struct Found {
    long count = 0;
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
};
Found find_colour(const CapturedFrame& frame, Color colour) {
    Found found;
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            if (pixel_at(frame, x, y) == colour) {
                ++found.count;
                found.left = std::min(found.left, x);
                found.top = std::min(found.top, y);
                found.right = std::max(found.right, x);
                found.bottom = std::max(found.bottom, y);
            }
        }
    }
    return found;
}

TEST_F(GnomePortal, a_gnome_session_gets_the_portal_backend_without_a_dialog) {
    const DesktopBackend backend = detect_desktop_backend();
    EXPECT_EQ(backend.kind, DesktopKind::wayland_portal);
    EXPECT_EQ(backend.label, "Wayland (portal)");
    EXPECT_EQ(backend.limitation, "");

    // Detection, a capture and an injector made: no dialog on the screen.
    auto shared = desktop(true);
    PortalCapture capture(shared);
    PortalInputInjector input(shared);
    test::MutterScreenCast cast(mutter.bus_address(), "", 10s);
    pipewire::VideoStream screen(test::connect_pipewire_socket(mutter.runtime_folder()),
                                 cast.node());
    ASSERT_TRUE(screen.take_newest(5s));
    std::this_thread::sleep_for(1s);
    while (screen.take_newest(200ms)) {
    }
    EXPECT_FALSE(light(pixel_at(screen.frame(), BODY_X, BODY_Y)));
    EXPECT_EQ(shared->current(), nullptr);
}

TEST(GnomePortalWithoutControl, the_person_is_told_the_technician_can_see_but_not_control) {
    test::HeadlessMutter mutter(1280, 800);
    mutter.start_portal(false);
    ScopedEnvironment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", mutter.bus_address());
    environment.set("WAYLAND_DISPLAY", mutter.display_name());
    environment.set("XDG_SESSION_TYPE", "wayland");
    environment.set("DISPLAY", "");

    const DesktopBackend backend = detect_desktop_backend();
    EXPECT_EQ(backend.kind, DesktopKind::wayland_portal);
    EXPECT_EQ(backend.label, "Wayland (portal)");
    EXPECT_EQ(backend.limitation,
              "Nesta sessão Wayland o técnico pode ver a tela, mas não controlar o computador.");
    try {
        make_input_injector();
        ADD_FAILURE() << "an injector without a RemoteDesktop portal";
    } catch (const PlatformError& error) {
        EXPECT_EQ(std::string(error.what()), backend.limitation);
    }
    // The picture still comes, from a ScreenCast session.
    auto capture = make_screen_capture();
    std::vector<MonitorGeometry> monitors;
    {
        Person person(mutter, Answer::share);
        monitors = capture->monitors();
    }
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(capture->grab(monitors[0]).width, 1280);
}

TEST_F(GnomePortal, once_the_person_shares_with_control_the_capture_sees_and_the_input_acts) {
    test::WaylandTestClient client(mutter.display_name(), 180, 40, 120, "ondalume-test", 400, 300);
    auto shared = desktop(true);
    PortalCapture capture(shared);
    std::vector<MonitorGeometry> monitors;
    {
        Person person(mutter, Answer::share_with_control);
        monitors = capture.monitors();
    }
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0], (MonitorGeometry{0, 0, 1280, 800, true}));
    EXPECT_TRUE(capture.tracks_changes());
    EXPECT_TRUE(capture.changed_since_last_grab(monitors[0]));

    // The window shows in the picture, once the dialog is gone.
    Found window;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        window = find_colour(capture.grab(monitors[0]), {180, 40, 120});
        if (window.count >= 400L * 300 * 9 / 10) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(window.count, 400L * 300 * 9 / 10);
    const CapturedFrame& whole = capture.grab(monitors[0]);
    EXPECT_EQ(whole.width, 1280);
    EXPECT_EQ(whole.height, 800);

    // A still screen is no change; a new colour is.
    std::this_thread::sleep_for(500ms);
    capture.grab(monitors[0]);
    std::this_thread::sleep_for(300ms);
    std::atomic<int> rings{0};
    EXPECT_TRUE(capture.watch_changes([&rings] { ++rings; }));
    if (!capture.changed_since_last_grab(monitors[0])) {
        rings = 0;
        client.fill(20, 200, 90);
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!capture.changed_since_last_grab(monitors[0]) &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(capture.changed_since_last_grab(monitors[0]));
        EXPECT_GT(rings, 0);  // the doorbell rang for the new picture
        EXPECT_GE(find_colour(capture.grab(monitors[0]), {20, 200, 90}).count, 400L * 300 * 9 / 10);
    } else {
        ADD_FAILURE() << "mutter sent frames for a still screen";
    }
    capture.watch_changes({});

    // A cut of the monitor is the same pixels, from the cut's corner.
    const MonitorGeometry part{window.left, window.top, 100, 50, false};
    const CapturedFrame& cut = capture.grab(part);
    EXPECT_EQ(cut.width, 100);
    EXPECT_EQ(cut.height, 50);
    EXPECT_EQ(pixel_at(cut, 0, 0), pixel_at(cut, 99, 49));
    EXPECT_THROW(capture.grab(MonitorGeometry{2000, 0, 10, 10, false}), PlatformError);

    // The control the person allowed reaches the window, on the same portal session.
    PortalInputInjector input(shared);
    EXPECT_EQ(input.screen_size(), (ScreenSize{1280, 800}));
    const int x = (window.left + window.right) / 2;
    const int y = (window.top + window.bottom) / 2;
    // mutter makes its virtual pointer and keyboard at their first use, and only then does
    // the window's seat get them: the first motion and key may reach nobody, as they would on
    // a desktop with no mouse or keyboard plugged in. They are repeated until the window sees
    // them.
    const auto saw = [&](auto&& wanted, std::chrono::milliseconds limit) {
        return client.wait_for(
            [&](const std::vector<WaylandInputEvent>& events) {
                return std::any_of(events.begin(), events.end(), wanted);
            },
            limit);
    };
    const auto at_centre = [&](const WaylandInputEvent& e) {
        return e.kind == Kind::motion && std::abs(e.x - (x - window.left)) <= 1 &&
               std::abs(e.y - (y - window.top)) <= 1;
    };
    for (int i = 0; i < 10 && !saw(at_centre, 500ms); ++i) {
        input.move_to(x - 1, y);
        input.move_to(x, y);
    }
    ASSERT_TRUE(saw(at_centre, 0ms));
    EXPECT_EQ(input.pointer_position(), (Point{x, y}));
    input.button(MouseButton::left, true);
    input.button(MouseButton::left, false);
    for (int i = 0; i < 10 && !client.wait_for_keyboard_focus(500ms); ++i) {
        input.key("shift", true);
        input.key("shift", false);
    }
    ASSERT_TRUE(client.wait_for_keyboard_focus(0ms));
    input.wheel(2);
    input.key("a", true);
    input.key("a", false);
    EXPECT_FALSE(input.key("no-such-key", true));
    const auto count = [&](auto&& wanted) {
        const auto events = client.events();
        return std::count_if(events.begin(), events.end(), wanted);
    };
    EXPECT_TRUE(saw(
        [](const WaylandInputEvent& e) {
            return e.kind == Kind::key && e.keysym == XKB_KEY_a && !e.pressed;
        },
        5s));
    EXPECT_EQ(count([](const WaylandInputEvent& e) {
                  return e.kind == Kind::button && e.button == BTN_LEFT;
              }),
              2);
    EXPECT_EQ(count([](const WaylandInputEvent& e) {
                  return e.kind == Kind::key && e.keysym == XKB_KEY_a;
              }),
              2);
    // Two notches up: negative on the window's vertical axis.
    EXPECT_GE(
        count([](const WaylandInputEvent& e) { return e.kind == Kind::axis && e.axis_value < 0; }),
        1);
    EXPECT_EQ(
        count([](const WaylandInputEvent& e) { return e.kind == Kind::axis && e.axis_value > 0; }),
        0);

    // A key held when the access ends is let go.
    const auto shift_events = [&] {
        return count([](const WaylandInputEvent& e) {
            return e.kind == Kind::key && e.keysym == XKB_KEY_Shift_L;
        });
    };
    const auto before = shift_events();
    input.key("shift", true);
    input.release_all();
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (shift_events() < before + 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(shift_events(), before + 2);
    EXPECT_FALSE(client.events().back().pressed);

    // The portal gone (here the whole session bus): input is a plain error in bounded time,
    // and the broken session is dropped so that the next access asks again.
    mutter.kill("dbus-daemon");
    const auto lost = std::chrono::steady_clock::now();
    EXPECT_THROW(input.move_to(x, y), PlatformError);
    EXPECT_LT(std::chrono::steady_clock::now() - lost, 2s);
    EXPECT_EQ(shared->current(), nullptr);
}

TEST_F(GnomePortal, the_persons_refusals_are_plain_errors_in_bounded_time) {
    struct Case {
        Answer answer;
        bool with_input;
        const char* error;
    };
    const Case cases[] = {
        {Answer::cancel, true, "A captura de tela foi recusada no diálogo do sistema"},
        {Answer::share, true, "O controle do computador foi recusado no diálogo do sistema"},
    };
    for (const Case& c : cases) {
        auto shared = desktop(c.with_input);
        PortalCapture capture(shared);
        const auto start = std::chrono::steady_clock::now();
        try {
            Person person(mutter, c.answer);
            capture.monitors();
            ADD_FAILURE() << "no refusal: " << c.error;
        } catch (const PlatformError& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
        EXPECT_EQ(shared->current(), nullptr);
    }
}

TEST_F(GnomePortal, a_dialog_nobody_answers_is_a_bounded_wait) {
    PortalDesktop::Options options;
    options.with_input = true;
    options.dialog_limit = 3s;
    PortalCapture capture(std::make_shared<PortalDesktop>(std::move(options)));
    const auto start = std::chrono::steady_clock::now();
    try {
        capture.monitors();
        ADD_FAILURE() << "no error";
    } catch (const PlatformError& error) {
        EXPECT_STREQ(error.what(), "O pedido de captura de tela ficou sem resposta");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Quitting while the person still has the portal's dialog in front of them: the thread waiting
// for the answer lets go at once, so the program's threads can be joined. Giving up is for good in
// a process, so it happens in a child process of its own (which starts its own desktop).
TEST_F(GnomePortal, quitting_ends_the_wait_for_a_dialog_at_once) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            PortalDesktop::Options options;
            options.with_input = true;
            options.dialog_limit = 60s;
            PortalCapture capture(std::make_shared<PortalDesktop>(std::move(options)));
            std::string error;
            std::thread waiting([&] {
                try {
                    capture.monitors();
                } catch (const PlatformError& e) {
                    error = e.what();
                }
            });
            std::this_thread::sleep_for(2s);  // the dialog is up by now
            const auto start = std::chrono::steady_clock::now();
            abandon_desktop_waits();
            waiting.join();
            const auto took = std::chrono::steady_clock::now() - start;
            std::fprintf(stderr, "error: %s, after %lld ms\n", error.c_str(),
                         static_cast<long long>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
            std::_Exit(error == portal::QUITTING_TEXT && took < 1s ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "error: O Ondalume está sendo encerrado");
}

TEST_F(GnomePortal, the_restore_token_is_kept_and_spares_the_next_dialog) {
    std::string kept;
    int saves = 0;
    PortalGrantStore grants{[&] { return kept; },
                            [&](const std::string& token) {
                                kept = token;
                                ++saves;
                            }};
    {
        auto shared = desktop(false, grants);
        PortalCapture capture(shared);
        Person person(mutter, Answer::share);
        EXPECT_EQ(capture.monitors().size(), 1u);
    }
    ASSERT_FALSE(kept.empty()) << "GNOME's portal gave no restore token";
    EXPECT_EQ(saves, 1);
    // The next access: nobody answers any dialog, and the picture comes all the same.
    auto shared = desktop(false, grants);
    PortalCapture capture(shared);
    const auto monitors = capture.monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(capture.grab(monitors[0]).width, 1280);
}

}  // namespace
}  // namespace ondalume
