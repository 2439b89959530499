#pragma once
// Screen capture through the ScreenCast portal (GNOME, KDE): the monitor the person chose in
// the portal's dialog, read from its PipeWire stream.
//
// Nothing is asked of the portal until the first monitors(), grab() or change question: the
// dialog comes then (see PortalDesktop). The monitor is the cast's, at the place and size the
// portal gives. grab() returns the newest frame the stream delivered, waiting at most
// FIRST_FRAME_LIMIT for the first one. The compositor sends a frame only when something was
// drawn, so changed_since_last_grab() knows: a new frame waiting is a change.
//
// Errors: PlatformError, in plain words, when the person refused the dialog, the portal or
// PipeWire cannot be reached, the stream stops or never delivers. A broken session is dropped,
// so that the next capture asks again.
//
// Threads: one thread at a time (see platform/screen_capture.hpp); the stream has a thread of
// its own.

#include <chrono>
#include <memory>

#include "platform/screen_capture.hpp"
#include "platform/wayland/pipewire_stream.hpp"
#include "platform/wayland/portal_desktop.hpp"

namespace ondalume {

class PortalCapture final : public ScreenCapture {
public:
    static constexpr std::chrono::seconds FIRST_FRAME_LIMIT{5};

    explicit PortalCapture(std::shared_ptr<PortalDesktop> desktop);
    ~PortalCapture() override;
    PortalCapture(const PortalCapture&) = delete;
    PortalCapture& operator=(const PortalCapture&) = delete;

    std::vector<MonitorGeometry> monitors() override;
    const CapturedFrame& grab(const MonitorGeometry& monitor) override;
    bool changed_since_last_grab(const MonitorGeometry& monitor) override;
    bool tracks_changes() const override { return true; }
    // Rings on the stream's thread for every frame the compositor sends (it sends one only
    // when something was drawn). The callback is kept for the streams of later sessions too.
    bool watch_changes(std::function<void()> on_change) override;

private:
    void _open();
    MonitorGeometry _cast_geometry() const;
    [[noreturn]] void _broken(const char* why);

    std::shared_ptr<PortalDesktop> desktop_;
    std::shared_ptr<PortalDesktop::Access> access_;
    std::unique_ptr<pipewire::VideoStream> stream_;
    std::function<void()> on_change_;
    CapturedFrame cut_;
    bool grabbed_ = false;
    MonitorGeometry last_grabbed_;
};

}  // namespace ondalume
