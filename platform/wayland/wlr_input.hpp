#pragma once
// Input injection on wlroots compositors through a virtual pointer (zwlr_virtual_pointer_v1)
// and a virtual keyboard (zwp_virtual_keyboard_v1) on the compositor's first seat.
//
// Pointer moves are absolute over the box that holds every output, in the layout's logical
// units; the left and right buttons are the evdev BTN_LEFT and BTN_RIGHT; a wheel step is one
// discrete notch of the vertical axis.
//
// The keyboard carries a keymap of its own, built with xkbcommon: every key the injector has
// pressed sits on a keycode of its own, letters with their two cases on two levels, anything
// else on one. A character no keymap of the person's holds (a character of another layout) is
// added to it and the keymap sent again, so it still types. Shift is pressed around a capital
// that is not shifted already; the modifier state the keymap gives is sent with every key.
//
// A Wayland client cannot read the pointer: pointer_position() reports where the injector last
// put it, and nothing before its first move.
//
// Every call waits until the compositor has handled its requests (at most
// wayland::COMPOSITOR_LIMIT), so the events have reached it when the call returns.
//
// Threads: any thread; calls are serialised by an internal mutex. The injector opens its own
// connection to the compositor.

#include <memory>
#include <string>

#include "platform/input_injector.hpp"

namespace ondalume {

class WlrInputInjector final : public InputInjector {
public:
    // display_name empty: WAYLAND_DISPLAY. Throws PlatformError when the compositor cannot be
    // reached or offers no virtual pointer or keyboard.
    explicit WlrInputInjector(const std::string& display_name = {});
    ~WlrInputInjector() override;
    WlrInputInjector(const WlrInputInjector&) = delete;
    WlrInputInjector& operator=(const WlrInputInjector&) = delete;

    std::optional<Point> pointer_position() override;
    ScreenSize screen_size() override;
    void move_to(int x, int y) override;
    void button(MouseButton which, bool down) override;
    void wheel(int steps) override;
    bool key(std::string_view host_key_name, bool down) override;
    void release_all() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ondalume
