/*
 * Wraps one Xlib connection for tests that draw on the root window and read it back, open
 * override-redirect windows and wait for events. A single graphics context, made on the root with
 * IncludeInferiors, serves every drawing call. Each drawing call ends in XSync so the server has
 * applied it before the test looks. next_event pumps the queue and discards events its predicate
 * rejects.
 */
#include "tests/support/x_test_client.hpp"

#include <X11/Xutil.h>
#include <poll.h>

#include <stdexcept>

namespace ondalume::test {

XTestClient::XTestClient(const std::string& display_name) {
    display_ = XOpenDisplay(display_name.c_str());
    if (display_ == nullptr) {
        throw std::runtime_error("cannot open " + display_name);
    }
    // Tests may stop the server while this client is still open; Xlib must not end the process.
    XSetIOErrorExitHandler(
        display_, [](Display*, void*) {}, nullptr);
    gc_ = XCreateGC(display_, root(), 0, nullptr);
    // IncludeInferiors makes drawing on the root also cover the child windows lying over it.
    XSetSubwindowMode(display_, gc_, IncludeInferiors);
}

XTestClient::~XTestClient() {
    XFreeGC(display_, gc_);
    XCloseDisplay(display_);
}

// A target of 0 draws on the root; r 0x12, g 0x34, b 0x56 gives the pixel 0x123456.
void XTestClient::fill(int x, int y, int width, int height, Rgb color, Window target) {
    // The test server's visual is 24-bit TrueColor: the pixel value is 0xRRGGBB.
    const unsigned long pixel = (static_cast<unsigned long>(color.r) << 16) |
                                (static_cast<unsigned long>(color.g) << 8) | color.b;
    XSetForeground(display_, gc_, pixel);
    XFillRectangle(display_, target != 0 ? target : root(), gc_, x, y, static_cast<unsigned>(width),
                   static_cast<unsigned>(height));
    XSync(display_, False);
}

void XTestClient::copy_area(int x, int y, int width, int height, int to_x, int to_y) {
    // With exposures off, the copy queues no GraphicsExpose or NoExpose events for next_event to
    // skip past.
    XSetGraphicsExposures(display_, gc_, False);
    XCopyArea(display_, root(), root(), gc_, x, y, static_cast<unsigned>(width),
              static_cast<unsigned>(height), to_x, to_y);
    XSync(display_, False);
}

// Returns width x height pixels row by row, so (column, row) sits at row * width + column; bits
// above 0xFFFFFF are masked off, and a failed read gives an empty vector.
std::vector<std::uint32_t> XTestClient::pixels(int x, int y, int width, int height) {
    XImage* image = XGetImage(display_, root(), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    std::vector<std::uint32_t> out;
    if (image == nullptr) {
        return out;
    }
    out.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            out.push_back(static_cast<std::uint32_t>(XGetPixel(image, column, row) & 0xFFFFFF));
        }
    }
    XDestroyImage(image);
    return out;
}

Window XTestClient::open_window(int x, int y, int width, int height, long event_mask) {
    XSetWindowAttributes attributes{};
    // Override-redirect keeps a window manager from moving or decorating the window;
    // StructureNotifyMask is added so the MapNotify awaited below is delivered.
    attributes.override_redirect = True;
    attributes.event_mask = event_mask | StructureNotifyMask;
    attributes.background_pixel = 0;
    const Window window =
        XCreateWindow(display_, root(), x, y, static_cast<unsigned>(width),
                      static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect | CWEventMask | CWBackPixel, &attributes);
    XMapRaised(display_, window);
    // Any events that arrive before the MapNotify are consumed and lost.
    const auto mapped =
        next_event([&](const XEvent& e) { return e.type == MapNotify && e.xmap.window == window; },
                   std::chrono::seconds(10));
    if (!mapped) {
        throw std::runtime_error("window was not mapped");
    }
    return window;
}

void XTestClient::focus(Window window) {
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
}

// Rejected events are dropped, except that a MappingNotify also refreshes Xlib's keyboard mapping.
// With the queue empty, the connection's socket is polled for the time left, then XPending reads
// whatever arrived. A deadline already passed returns nullopt.
std::optional<XEvent> XTestClient::next_event(const std::function<bool(const XEvent&)>& accept,
                                              std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == MappingNotify) {
                XRefreshKeyboardMapping(&event.xmapping);
            }
            if (accept(event)) {
                return event;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd waiting{ConnectionNumber(display_), POLLIN, 0};
        ::poll(&waiting, 1, static_cast<int>(left.count()));
    }
}

// XQueryKeymap fills 32 bytes with one bit per keycode from 0 to 255, so keycode 38 is bit 6 of
// byte 4.
std::vector<int> XTestClient::keys_down() {
    char state[32] = {};
    XQueryKeymap(display_, state);
    std::vector<int> down;
    for (int keycode = 0; keycode < 256; ++keycode) {
        if ((static_cast<unsigned char>(state[keycode / 8]) & (1u << (keycode % 8))) != 0) {
            down.push_back(keycode);
        }
    }
    return down;
}

}  // namespace ondalume::test
