#pragma once
// Screen capture from an X11 display.
//
// Monitors come from RandR (XRRGetMonitors), so monitors defined with `xrandr --setmonitor`
// appear with their own origins; without RandR the whole screen is one monitor. A monitor is
// marked primary when its origin is (0, 0); when none is, the first one is.
//
// Grabs use MIT-SHM: the server writes the pixels straight into one of two shared segments,
// sized for the largest monitor and taken in turn (one grows only if a larger monitor appears).
// Without MIT-SHM (a remote display, or use_shared_memory false) XGetImage is used and its rows
// are copied into one of two reused buffers. Either way the frame is 32-bit BGRX, and the frame
// of the grab before the last stays as it was (alternates_buffers), so the host keeps it as the
// picture to compare with instead of copying it.
//
// Change tracking: a DAMAGE object on the root window collects every region drawn on the screen
// (by any client, in any window). changed_since_last_grab() is false when no damage touched the
// monitor's rectangle since this object last grabbed it. Without the DAMAGE extension it is
// always true.
//
// Watching: watch_changes() starts a watcher thread with a display connection of its own and a
// second DAMAGE object; it sleeps in poll() on that connection and calls back as soon as the
// server reports drawing, so a change leaves without waiting for a timer. The destructor wakes
// it (an eventfd) and joins it.
//
// Threads: owned and used by one thread (see ScreenCapture). Each object opens its own display
// connection.

#include <memory>
#include <string>

#include "platform/screen_capture.hpp"

namespace ondalume {

struct X11CaptureOptions {
    std::string display_name;  // empty: the DISPLAY environment variable
    bool use_shared_memory = true;
};

class X11Capture final : public ScreenCapture {
public:
    // Throws PlatformError when the display cannot be opened or its pixel format is not 32-bit
    // true colour with 8 bits per channel.
    explicit X11Capture(X11CaptureOptions options = {});
    ~X11Capture() override;
    X11Capture(const X11Capture&) = delete;
    X11Capture& operator=(const X11Capture&) = delete;

    std::vector<MonitorGeometry> monitors() override;
    const CapturedFrame& grab(const MonitorGeometry& monitor) override;
    bool changed_since_last_grab(const MonitorGeometry& monitor) override;
    bool watch_changes(std::function<void()> on_change) override;

    bool uses_shared_memory() const;
    bool tracks_damage() const;
    bool tracks_changes() const override { return tracks_damage(); }
    bool alternates_buffers() const override { return true; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ondalume
