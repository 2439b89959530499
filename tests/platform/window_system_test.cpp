#include <gtest/gtest.h>

#include "platform/platform.hpp"

namespace ondalume {
namespace {

struct WindowSystemCase {
    DesktopKind kind;
    bool x_display;
    bool chosen_by_person;
    WindowSystem expected;
};

// Only a portal desktop with Xwayland, where the person left the choice to the program, moves
// the interface to X11; wlroots, X11 and Xwayland-only sessions keep what they have.
TEST(WindowSystem, only_a_portal_desktop_with_an_x_display_moves_the_interface_to_x11) {
    const WindowSystemCase cases[] = {
        {DesktopKind::wayland_portal, true, false, WindowSystem::x11},
        {DesktopKind::wayland_portal, false, false, WindowSystem::as_is},
        {DesktopKind::wayland_portal, true, true, WindowSystem::as_is},
        {DesktopKind::wayland_wlroots, true, false, WindowSystem::as_is},
        {DesktopKind::x11, true, false, WindowSystem::as_is},
        {DesktopKind::xwayland, true, false, WindowSystem::as_is},
        {DesktopKind::none, true, false, WindowSystem::as_is},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(preferred_window_system(c.kind, c.x_display, c.chosen_by_person), c.expected)
            << static_cast<int>(c.kind) << " x_display=" << c.x_display
            << " chosen=" << c.chosen_by_person;
    }
}

// The panel's place is unknown where its windows are Wayland windows and the compositor neither
// places them nor says where they are: a portal desktop, a wlroots compositor other than sway.
TEST(WindowSystem, the_panel_place_is_unknown_only_on_wayland_where_nothing_is_placed) {
    struct Case {
        DesktopKind kind;
        bool on_x11;
        bool compositor_places;
        bool unknown;
    };
    const Case cases[] = {
        {DesktopKind::wayland_portal, false, false, true},
        {DesktopKind::wayland_portal, true, false, false},
        {DesktopKind::wayland_wlroots, false, false, true},
        {DesktopKind::wayland_wlroots, true, false, false},
        {DesktopKind::wayland_wlroots, false, true, false},  // sway
        {DesktopKind::x11, true, false, false},
        {DesktopKind::xwayland, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(panel_place_unknown(c.kind, c.on_x11, c.compositor_places), c.unknown)
            << static_cast<int>(c.kind) << " on_x11=" << c.on_x11
            << " places=" << c.compositor_places;
    }
}

}  // namespace
}  // namespace ondalume
