#pragma once
// A plain Wayland client for tests of the Wayland backends: one toplevel window filled with a
// colour (sway with no borders gives it the whole output), and a record of the pointer and
// keyboard events the compositor sends it, keys decoded with the keymap the compositor gives.
// Its own thread handles the compositor's events.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ondalume::test {

struct WaylandInputEvent {
    enum class Kind { motion, button, axis, key } kind = Kind::motion;
    double x = 0;  // motion: surface coordinates
    double y = 0;
    std::uint32_t button = 0;  // button: evdev code
    bool pressed = false;      // button, key
    double axis_value = 0;     // axis: the vertical axis value
    std::uint32_t keysym = 0;  // key: the keysym the client's keymap and modifiers give
    std::string text;          // key: the text it types (UTF-8), empty for none
    bool ctrl = false;         // key: Control was active
};

class WaylandTestClient {
public:
    // Connects to display (a socket path), maps a window titled `title` and fills it with r, g,
    // b. A window of a fixed size (fixed_width x fixed_height, both > 0) asks for exactly that
    // size, which sway shows floating. Throws std::runtime_error when anything fails or the
    // window is not shown within 10 s.
    WaylandTestClient(const std::string& display, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                      const std::string& title = "ondalume-test", int fixed_width = 0,
                      int fixed_height = 0);
    ~WaylandTestClient();
    WaylandTestClient(const WaylandTestClient&) = delete;
    WaylandTestClient& operator=(const WaylandTestClient&) = delete;

    // Fills the window with another colour and waits until the compositor has shown it.
    void fill(std::uint8_t r, std::uint8_t g, std::uint8_t b);

    int width() const;
    int height() const;
    // Waits up to `limit` for the compositor to give the window the keyboard.
    bool wait_for_keyboard_focus(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    // The events received so far; wait_for waits up to `limit` for `done` to hold over them
    // (`done` runs with the client's lock held: it must not call back into the client).
    std::vector<WaylandInputEvent> events() const;
    bool wait_for(const std::function<bool(const std::vector<WaylandInputEvent>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    struct State;

private:
    std::unique_ptr<State> state_;
    std::thread thread_;
};

}  // namespace ondalume::test
