#pragma once
// The ScreenCast portal (org.freedesktop.portal.ScreenCast, xdg-desktop-portal over the session
// bus): how a Wayland desktop without wlroots' protocols (GNOME, KDE) lets a program see the
// screen, with the person's consent in the portal's own dialog.
//
// A session asks for one monitor, without the pointer drawn in, and asks the portal to
// remember the choice where it can (persist mode "until revoked"): the restore token it hands
// back lets a later session skip the dialog. The picture itself then comes as a PipeWire stream
// (`streams()`' node, on the PipeWire connection `take_pipewire_fd()` gives).
//
// Every wait is bounded by the limit given to open(); the person's answer in the dialog is part
// of that wait. Errors are PlatformError with a text for the person: no session bus or no
// portal, the person refused, or no answer in time.
//
// Threads: a session belongs to the thread that opened it (its D-Bus signals are delivered to
// a main context of its own, iterated only while it waits).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ondalume::portal {

struct CastStream {
    std::uint32_t node = 0;  // the PipeWire node that carries the picture
    int x = 0;               // where the monitor lies in the desktop, when the portal says
    int y = 0;
    int width = 0;
    int height = 0;

    friend bool operator==(const CastStream&, const CastStream&) = default;
};

class ScreenCastSession {
public:
    // restore_token: from an earlier session, to skip the dialog; empty for none.
    static std::unique_ptr<ScreenCastSession> open(const std::string& restore_token,
                                                   std::chrono::milliseconds limit);
    ~ScreenCastSession();  // closes the portal's session
    ScreenCastSession(const ScreenCastSession&) = delete;
    ScreenCastSession& operator=(const ScreenCastSession&) = delete;

    const std::vector<CastStream>& streams() const;
    // The token for the next session; empty when the portal keeps nothing.
    const std::string& restore_token() const;
    // The PipeWire connection's descriptor, once (the caller owns it); -1 afterwards.
    int take_pipewire_fd();

    struct Impl;

private:
    explicit ScreenCastSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ondalume::portal
