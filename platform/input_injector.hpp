#pragma once
// Input injection: the pointer, its buttons, the wheel and the keyboard, as if a person at this
// computer used them.
//
// Threads: every method may be called from any thread; implementations serialise internally.
// The host shares one injector between the command loops of all its sessions (input) and the
// screen senders (pointer position).
//
// Coordinates are desktop coordinates, the same units as MonitorGeometry. Injected events are
// handed to the system before a method returns, never queued or delayed.
//
// Errors: methods throw PlatformError when the desktop cannot be reached (for example a lost
// display connection); pointer_position() reports that case as nothing instead.

#include <optional>
#include <string_view>

namespace ondalume {

struct Point {
    int x = 0;
    int y = 0;

    friend bool operator==(const Point&, const Point&) = default;
};

struct ScreenSize {
    int width = 0;
    int height = 0;

    friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

enum class MouseButton { left, right };

// Most wheel notches one call injects; larger counts are cut to it so that a hostile count
// cannot flood the desktop.
constexpr int MAX_WHEEL_STEPS = 100;

class InputInjector {
public:
    virtual ~InputInjector() = default;

    // The pointer's desktop position, or nothing when it cannot be read.
    virtual std::optional<Point> pointer_position() = 0;

    // The size of the whole desktop.
    virtual ScreenSize screen_size() = 0;

    // Moves the pointer to a desktop point at once (no animation).
    virtual void move_to(int x, int y) = 0;

    // Presses (down) or releases a button where the pointer is.
    virtual void button(MouseButton which, bool down) = 0;

    // Turns the vertical wheel by steps notches where the pointer is: positive up (away from the
    // user), negative down; 0 does nothing. Cut to ±MAX_WHEEL_STEPS.
    virtual void wheel(int steps) = 0;

    // Presses or releases a key named by a host key name (platform/key_names.hpp). A character
    // is typed as that character: modifiers it needs (Shift) are added around it as a person
    // would, and one the keyboard lacks is still typed. Modifiers held meanwhile (Ctrl, Alt, a
    // held Shift on letters) apply as usual. Returns false, injecting nothing, when the name
    // names no key this platform can produce.
    virtual bool key(std::string_view host_key_name, bool down) = 0;

    // Releases every key and button this injector pressed and has not released, so that a
    // session that ends mid-gesture leaves no key held. Also done on destruction.
    virtual void release_all() = 0;
};

}  // namespace ondalume
