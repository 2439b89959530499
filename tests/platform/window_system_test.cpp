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
// the interface to X11; sway, X11 and Xwayland-only sessions keep what they have.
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

}  // namespace
}  // namespace ondalume
