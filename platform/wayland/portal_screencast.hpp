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
// Threads: open() waits on the thread that calls it (its D-Bus signals are delivered to a main
// context of its own, iterated only while it waits); afterwards the accessors and the input
// calls may come from any thread.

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

// What the desktop's portal offers, read from its interfaces' properties: no session is opened
// and no dialog shown.
struct PortalOffer {
    bool screen_cast = false;     // ScreenCast can show a monitor
    bool remote_desktop = false;  // RemoteDesktop can drive a pointer and a keyboard
};

// Asks the portal on the session bus; nothing offered when there is no bus or no portal, or
// no answer within `limit`.
PortalOffer probe_portal(std::chrono::milliseconds limit);

// The program is quitting: every wait on the portal under way (the person's dialog included)
// ends at once with PlatformError QUITTING_TEXT, and so does every later one. Any thread; for
// good (a process quits once).
inline constexpr const char* QUITTING_TEXT = "O Ondalume está sendo encerrado";
void abandon_waits();
bool waits_abandoned();

class ScreenCastSession {
public:
    // restore_token: from an earlier session, to skip the dialog; empty for none. with_input:
    // the session is the RemoteDesktop portal's, which also drives the pointer and keyboard
    // (its sources chosen through ScreenCast on the same session, one dialog for both); the
    // person refusing control is then an error too.
    static std::unique_ptr<ScreenCastSession> open(const std::string& restore_token,
                                                   std::chrono::milliseconds limit,
                                                   bool with_input = false);
    ~ScreenCastSession();  // closes the portal's session
    ScreenCastSession(const ScreenCastSession&) = delete;
    ScreenCastSession& operator=(const ScreenCastSession&) = delete;

    const std::vector<CastStream>& streams() const;
    // The token for the next session; empty when the portal keeps nothing.
    const std::string& restore_token() const;
    // The PipeWire connection's descriptor, once (the caller owns it); -1 afterwards.
    int take_pipewire_fd();
    // Another PipeWire connection to the same streams (the caller owns it), for a second
    // reader. Throws PlatformError when the portal no longer answers.
    int open_pipewire_remote();

    // Input through the RemoteDesktop portal (sessions opened with input only). Any thread;
    // calls are sent in order, each waiting at most a second for the portal. Throws
    // PlatformError when the session has no input or the portal no longer answers.
    bool controls_pointer() const;
    bool controls_keyboard() const;
    // (x, y): logical coordinates inside the stream `node`'s monitor.
    void pointer_motion_absolute(std::uint32_t node, double x, double y);
    void pointer_button(int evdev_button, bool down);
    // Vertical wheel notches, positive towards the person (down).
    void pointer_axis_discrete(int steps);
    void keyboard_keysym(std::uint32_t keysym, bool down);

    struct Impl;

private:
    explicit ScreenCastSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ondalume::portal
