#pragma once
// Screen capture on wlroots compositors (sway and its kin) through the compositor's screen copy
// protocol (zwlr_screencopy_manager_v1).
//
// Monitors are the compositor's outputs at their places in the layout (xdg-output's logical
// position and size). A grab asks the compositor to copy the output that holds most of the
// monitor's rectangle (only the part inside it, when the rectangle is not the whole output)
// into shared memory, without the pointer, and waits for the copy at most
// wayland::COMPOSITOR_LIMIT. Frames arrive as 32-bit XRGB or XBGR; both leave as the
// capture's BGRX, upright. Grabs take turns between three buffers.
//
// Changes: where the compositor reports damage (the protocol's version 2 and later), every
// grab also asks for the next frame "once something changed", into the next buffer, without
// waiting. changed_since_last_grab() then only looks whether that copy arrived, and the grab
// after a change returns it as it is. Elsewhere changed_since_last_grab() answers "maybe" and
// the host compares frames itself.
//
// Threads: one thread at a time (see platform/screen_capture.hpp); the capture opens its own
// connection to the compositor.

#include <memory>
#include <string>

#include "platform/screen_capture.hpp"

namespace ondalume {

class WlrCapture final : public ScreenCapture {
public:
    // display_name empty: WAYLAND_DISPLAY. Throws PlatformError when the compositor cannot be
    // reached or offers no screen copy.
    explicit WlrCapture(const std::string& display_name = {});
    ~WlrCapture() override;
    WlrCapture(const WlrCapture&) = delete;
    WlrCapture& operator=(const WlrCapture&) = delete;

    std::vector<MonitorGeometry> monitors() override;
    const CapturedFrame& grab(const MonitorGeometry& monitor) override;
    bool changed_since_last_grab(const MonitorGeometry& monitor) override;
    bool tracks_changes() const override;
    bool alternates_buffers() const override { return true; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ondalume
