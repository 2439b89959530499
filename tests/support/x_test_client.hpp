#pragma once
// A plain Xlib client of the test's own X server: draws what captures should see and reads the
// events that injected input produces, the way an application on the desktop would.

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ondalume::test {

struct Rgb {
    unsigned char r = 0;
    unsigned char g = 0;
    unsigned char b = 0;
};

class XTestClient {
public:
    explicit XTestClient(const std::string& display_name);
    ~XTestClient();
    XTestClient(const XTestClient&) = delete;
    XTestClient& operator=(const XTestClient&) = delete;

    Display* display() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }

    // Fills a rectangle of a drawable (the root window by default) and waits until the server
    // has drawn it.
    void fill(int x, int y, int width, int height, Rgb color, Window target = 0);

    // Copies a rectangle of the root window within it, as a terminal scrolls, and waits until
    // the server has drawn it.
    void copy_area(int x, int y, int width, int height, int to_x, int to_y);

    // The root window's colours in a rectangle, row by row, as 0xRRGGBB.
    std::vector<std::uint32_t> pixels(int x, int y, int width, int height);

    // A mapped top-level window that no window manager moves (override-redirect), selecting
    // event_mask; returns once the server reports it mapped.
    Window open_window(int x, int y, int width, int height, long event_mask);

    // Gives a window the keyboard focus.
    void focus(Window window);

    // The next event for which accept is true, within timeout; keyboard mapping changes met on
    // the way are applied so that later key lookups see the new mapping.
    std::optional<XEvent> next_event(const std::function<bool(const XEvent&)>& accept,
                                     std::chrono::milliseconds timeout);

    // Keycodes the server reports as held down.
    std::vector<int> keys_down();

private:
    Display* display_ = nullptr;
    GC gc_ = nullptr;
};

}  // namespace ondalume::test
