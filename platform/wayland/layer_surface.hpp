#pragma once
// A picture of the program's own on the compositor's overlay layer, anchored to the top-right
// corner of the first output, `margin` in from its edges (wlroots' layer shell). Where a Wayland
// client can neither place a window nor learn where it stands (a wlroots compositor without
// sway's IPC), a layer surface stands where it asks: its place on the desktop is known, so what
// it shows can be painted over in the technician's picture and kept out of the technician's
// reach. The owner's access panel is meant to be shown through it there.
//
// Errors: PlatformError when the compositor cannot be reached, offers no layer shell, closes the
// surface or stops answering (every wait is bounded).
//
// Keys: with version 4 of the layer shell the surface takes the keyboard when asked (on demand:
// the person can click elsewhere to leave it), and their keys arrive as XKB keysyms and text;
// with an older one it takes none.
//
// Threads: one thread uses an instance. fd() lets that thread's event loop wake when the
// compositor has sent something; dispatch() then handles it without waiting.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/screen_capture.hpp"

namespace ondalume::wayland {

class Connection;

// What the person's pointer did on the surface, in the surface's own coordinates.
struct LayerPointerEvent {
    enum class Kind { enter, leave, motion, press, release, wheel };
    Kind kind = Kind::motion;
    double x = 0;  // where the pointer is (enter, motion; the last place for the others)
    double y = 0;
    int button = 0;  // press, release: 1 left, 2 middle, 3 right
    int steps = 0;   // wheel: positive down
};

// A key the person pressed or let go while the surface had the keyboard (it takes it when the
// person clicks it, where the compositor offers that).
struct LayerKeyEvent {
    bool press = true;
    std::uint32_t keysym = 0;  // XKB's name for the key
    std::string text;          // what a press types with the modifiers held (UTF-8); may be empty
    bool shift = false;
    bool control = false;
    bool alt = false;
};

class LayerSurface {
public:
    // display_name empty: WAYLAND_DISPLAY. Shows nothing until the first show().
    LayerSurface(const std::string& display_name, int width, int height, int margin);
    ~LayerSurface();
    LayerSurface(const LayerSurface&) = delete;
    LayerSurface& operator=(const LayerSurface&) = delete;

    // Shows `pixels` (BGRX rows, `stride` bytes apart) of width x height; a new size moves the
    // surface so its top-right corner stays in place. Returns once the compositor has the
    // picture.
    void show(const std::uint8_t* pixels, int width, int height, int stride);

    // Where the surface stands on the desktop (layout coordinates), as far as it was shown.
    DesktopRect place() const;

    // The descriptor to watch for input, and what arrived since the last call, without waiting.
    // The keys that arrived wait in take_keys().
    int fd() const;
    std::vector<LayerPointerEvent> dispatch();
    std::vector<LayerKeyEvent> take_keys();
    // Whether input arrived while the surface was busy with something else (show() reads what
    // the compositor sent too): the descriptor will not say so again.
    bool input_waiting() const;
    // Whether the person's keyboard types into the surface now.
    bool has_keyboard() const;
    // Asks for the person's keyboard (they clicked a line to type in), or gives it back to the
    // desktop. The surface takes none unasked.
    void take_keyboard(bool take);

    // Public for the C listeners only.
    struct Listeners;

private:
    struct Buffer;
    Buffer& _free_buffer(int width, int height);
    void _wait_configured();

    std::unique_ptr<Connection> connection_;
    struct Objects;
    std::unique_ptr<Objects> objects_;
    int width_ = 0;
    int height_ = 0;
    int margin_ = 0;
};

}  // namespace ondalume::wayland
