#pragma once
// Screen capture: the monitor list and a grab of one monitor.
//
// Threads: a capture object belongs to one thread. The host's screen sender opens its own
// capture when its thread starts and uses it only from that thread (each sender thread has its
// own), so implementations need no locking of their own. Different capture objects may be used
// from different threads at the same time.
//
// Pixels: 32 bits per pixel in the capture's native layout, bytes B, G, R, X in memory (the X
// byte carries no meaning and is not guaranteed to be 0 or 0xFF; ignore it). Rows are `stride`
// bytes apart. The buffer belongs to the capture object and is reused: after warm-up a grab
// allocates nothing. The frame returned by grab() stays valid, and writable (the host paints
// protected regions into it), until the next grab() or the capture's destruction.
//
// Errors: monitors() and grab() throw PlatformError when the desktop cannot be reached.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace ondalume {

// One monitor in desktop coordinates (origins may be negative on some platforms).
struct MonitorGeometry {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool primary = false;

    friend bool operator==(const MonitorGeometry&, const MonitorGeometry&) = default;
};

// A rectangle in desktop coordinates.
struct DesktopRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;

    friend bool operator==(const DesktopRect&, const DesktopRect&) = default;
};

struct CapturedFrame {
    int width = 0;
    int height = 0;
    int stride = 0;  // bytes from one row to the next, at least width * 4
    std::uint8_t* data = nullptr;

    std::size_t size_bytes() const {
        return static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
    }
    std::uint8_t* row(int y) const { return data + static_cast<std::size_t>(stride) * y; }
};

constexpr int CAPTURE_BYTES_PER_PIXEL = 4;

struct Color {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;

    friend bool operator==(const Color&, const Color&) = default;
};

// The colour of the pixel at (x, y) of a frame (no bounds check).
inline Color pixel_at(const CapturedFrame& frame, int x, int y) {
    const std::uint8_t* p = frame.row(y) + static_cast<std::size_t>(x) * CAPTURE_BYTES_PER_PIXEL;
    return {p[2], p[1], p[0]};
}

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;

    // The physical monitors in the backend's order, without any aggregate entry. Read afresh on
    // every call, so monitors added or removed meanwhile show up. Never empty: a backend that
    // cannot tell its monitors apart reports the whole screen as one.
    virtual std::vector<MonitorGeometry> monitors() = 0;

    // Grabs the given monitor's rectangle. A rectangle reaching beyond the desktop is cut to it
    // (the frame is then smaller than the monitor); one entirely outside throws PlatformError.
    virtual const CapturedFrame& grab(const MonitorGeometry& monitor) = 0;

    // False only when the backend knows that nothing inside the monitor's rectangle changed since
    // this object last grabbed that same rectangle; true when it changed, when it was never
    // grabbed, and whenever the backend cannot tell.
    virtual bool changed_since_last_grab(const MonitorGeometry& monitor) = 0;
    // True when changed_since_last_grab() really knows (damage tracking), so that a caller may
    // rely on it alone to tell new content from old; false when it only ever answers "maybe".
    virtual bool tracks_changes() const { return false; }
    // True when grabs take turns between two buffers: the frame a grab returned stays valid,
    // unchanged by the capture and writable, until the grab after the next one (the next grab
    // writes elsewhere). A caller may then keep the last frame as its reference picture, and
    // even change it, without a copy. False: the next grab may reuse the same buffer.
    virtual bool alternates_buffers() const { return false; }

    // Calls `on_change` whenever something may have been drawn on the desktop, from now until
    // the capture is destroyed; a second call replaces the first callback. It runs on another
    // thread (a watcher of the backend's own, or whoever draws), so it must be quick, must not
    // throw and must not call back into the capture: it rings a doorbell, nothing more. Calls
    // may come more often than changes (a lost display also calls once, so that the next grab
    // fails and says why). Returns false when the backend cannot tell; nothing is called then,
    // and the caller looks for changes at its own pace. An empty callback stops the watching.
    virtual bool watch_changes(std::function<void()> on_change) {
        static_cast<void>(on_change);
        return false;
    }

    // Asks the system to leave a top-level window out of every capture. native_window is the
    // platform's window handle. Returns whether the system agreed; never throws. X11 has no such
    // facility, so there the host paints protected regions over the grabbed frame instead.
    virtual bool exclude_window_from_capture(std::uintptr_t native_window) {
        static_cast<void>(native_window);
        return false;
    }
};

}  // namespace ondalume
