#pragma once
// Input injection into an X11 display through the XTEST extension.
//
// Pointer moves are absolute motion events on the default screen; the left and right buttons
// are buttons 1 and 3, the wheel is buttons 4 (up) and 5 (down), one press and release per
// step. Keys are looked up as keysyms (platform/x11/x11_keysyms.hpp) in the server's current
// keyboard mapping:
//  - a character on the keyboard's second level gets Shift pressed around it; one on the first
//    level gets a held Shift released around it; a lower-case letter leaves Shift as it is, so a
//    held Shift gives its capital;
//  - a keysym the mapping lacks (a character of another layout, F13 and up) is given to a spare
//    keycode (one with no keysym and no modifier role) with XChangeKeyboardMapping and then
//    pressed. The spare keycode keeps that keysym for as long as it is not needed for another
//    character: restoring it at once would race with the clients that translate the key press
//    after the mapping change reached them. Every spare keycode used is given back its empty
//    mapping when the injector is destroyed.
// Each call ends with XSync, so the server has handled its events when it returns.
//
// Threads: any thread; calls are serialised by an internal mutex. The injector opens its own
// display connection.

#include <memory>
#include <string>

#include "platform/input_injector.hpp"

namespace ondalume {

class X11InputInjector final : public InputInjector {
public:
    // display_name empty: the DISPLAY environment variable. Throws PlatformError when the
    // display cannot be opened or lacks XTEST.
    explicit X11InputInjector(const std::string& display_name = {});
    ~X11InputInjector() override;
    X11InputInjector(const X11InputInjector&) = delete;
    X11InputInjector& operator=(const X11InputInjector&) = delete;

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
