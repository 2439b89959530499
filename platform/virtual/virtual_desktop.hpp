#pragma once
// An in-memory desktop for headless tests: monitors that tests draw into, captures of it, and an
// input injector that records every event instead of touching a real desktop.
//
//     auto desktop = VirtualDesktop::create({{0, 0, 1920, 1080, true},
//                                            {1920, 0, 1280, 1024, false}});
//     desktop->fill({100, 100, 50, 20}, {255, 0, 0});
//     std::unique_ptr<ScreenCapture> capture = desktop->make_capture();  // one per thread
//     std::shared_ptr<InputInjector> input = desktop;                   // records events
//     ...
//     desktop->wait_for_events(2, std::chrono::seconds(5));
//     EXPECT_EQ(desktop->events(), (std::vector<InputEvent>{InputEvent::move(10, 10), ...}));
//
// The desktop's pixels cover the bounding box of its monitors (origins may be negative); areas
// between monitors exist but belong to no monitor. Captures deliver BGRX frames like a real
// backend and know exactly when a monitor changed: changed_since_last_grab() is true when some
// pixel inside the monitor got a different value since that capture last grabbed it.
// watch_changes() is honoured: the callback runs on the drawing thread, during fill() or
// set_pixel() that changed a pixel (and on set_monitors()), with the desktop's lock held.
//
// The pointer starts at the centre of the first primary monitor (the first monitor when none is
// primary) and follows move_to(), kept inside the bounding box as a real server keeps it on the
// screen. Button and wheel events record where the pointer was.
//
// Threads: every method may be called from any thread. A capture made by make_capture() belongs
// to one thread, like a real capture, and keeps the desktop alive.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/input_injector.hpp"
#include "platform/screen_capture.hpp"

namespace ondalume {

struct InputEvent {
    enum class Kind { move, button, wheel, key };

    Kind kind = Kind::move;
    int x = 0;  // move: the point asked for; button and wheel: where the pointer was
    int y = 0;
    MouseButton button = MouseButton::left;
    bool down = false;  // button and key
    int steps = 0;      // wheel, after cutting to ±MAX_WHEEL_STEPS
    std::string key;    // key: the host key name as given

    static InputEvent move(int x, int y);
    static InputEvent press(MouseButton which, int x, int y);
    static InputEvent release(MouseButton which, int x, int y);
    static InputEvent wheel(int steps, int x, int y);
    static InputEvent key_down(std::string name);
    static InputEvent key_up(std::string name);

    friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

std::ostream& operator<<(std::ostream& out, const InputEvent& event);

class VirtualDesktop final : public InputInjector,
                             public std::enable_shared_from_this<VirtualDesktop> {
    struct Passkey {};

public:
    // monitors: at least one, each with a positive size; throws std::invalid_argument otherwise.
    static std::shared_ptr<VirtualDesktop> create(std::vector<MonitorGeometry> monitors,
                                                  Color background = {});
    VirtualDesktop(Passkey, std::vector<MonitorGeometry> monitors, Color background);
    ~VirtualDesktop() override;

    // Drawing in desktop coordinates; whatever lies outside the desktop is cut off.
    void fill(const DesktopRect& rect, Color color);
    void set_pixel(int x, int y, Color color);
    // Throws std::out_of_range outside the desktop.
    Color pixel(int x, int y) const;

    // Replaces the monitors (a monitor plugged in or out). Every pixel returns to the
    // background and every capture sees every monitor as changed.
    void set_monitors(std::vector<MonitorGeometry> monitors);
    std::vector<MonitorGeometry> monitor_layout() const;

    // Failure switches: while on, the captures' monitors() and grab() throw PlatformError, and
    // pointer_position() reports nothing.
    void fail_capture(bool fail);
    void fail_pointer_reads(bool fail);

    // A capture with its own frame buffers and its own memory of what it grabbed; with
    // two_buffers its grabs take turns between two (as the X11 capture's do), otherwise every
    // grab reuses one.
    std::unique_ptr<ScreenCapture> make_capture(bool two_buffers = true);
    // Grabs made so far by all captures of this desktop.
    std::uint64_t grab_count() const;

    // Recorded input, oldest first.
    std::vector<InputEvent> events() const;
    void clear_events();
    // Waits until at least count events are recorded or timeout passes; true when they are.
    bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const;

    std::optional<Point> pointer_position() override;
    ScreenSize screen_size() override;
    void move_to(int x, int y) override;
    void button(MouseButton which, bool down) override;
    void wheel(int steps) override;
    bool key(std::string_view host_key_name, bool down) override;
    void release_all() override;

private:
    class Capture;
    friend class Capture;

    void _layout(std::vector<MonitorGeometry> monitors);
    void _record(InputEvent event);
    bool _contains(int x, int y) const;
    std::size_t _offset(int x, int y) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable events_changed_;
    std::vector<MonitorGeometry> monitors_;
    Color background_;
    DesktopRect bounds_;
    std::vector<std::uint8_t> pixels_;  // BGRX, bounds_.width * 4 bytes per row
    std::vector<Capture*> captures_;
    std::uint64_t grab_count_ = 0;
    bool fail_capture_ = false;
    bool fail_pointer_ = false;

    Point pointer_;
    std::vector<InputEvent> events_;
    std::vector<MouseButton> held_buttons_;
    std::vector<std::string> held_keys_;
};

}  // namespace ondalume
