#pragma once
// The platform backends this build runs on, picked at start-up. Engines receive the objects
// made here (or the virtual ones in tests) and never ask which platform they run on.
//
// Backends: X11 for X sessions, and for Wayland sessions whose compositor offers nothing better
// (the X programs running under Xwayland); wlroots' screen copy and virtual input protocols for
// Wayland sessions of sway and its kin; the desktop portals (ScreenCast for the picture through
// PipeWire, RemoteDesktop for the control) for other Wayland sessions, GNOME's and KDE's. The
// session is read from WAYLAND_DISPLAY (and
// XDG_SESSION_TYPE); a desktop without a reachable display gets PlatformError from the capture
// and input factories.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/autostart.hpp"
#include "platform/input_injector.hpp"
#include "platform/screen_capture.hpp"
#include "platform/wayland/portal_desktop.hpp"

namespace ondalume {

enum class DesktopKind { none, x11, xwayland, wayland_wlroots, wayland_portal };

struct DesktopBackend {
    DesktopKind kind = DesktopKind::none;
    // The words the dashboard shows for it: "X11", "Wayland (sway)", "Xwayland" …
    std::string label;
    // What this desktop cannot offer, in plain words for the person; empty when nothing.
    std::string limitation;
    // A wlroots compositor that offers layer surfaces (wlroots' layer shell), which stand where
    // they ask: where windows are placed by nobody, the owner's panel is shown through one
    // (app/ui/layer_mirror.hpp).
    bool layer_shell = false;
};

// The backend this session gets, read from the environment and the compositor's answer.
// An explicit X display name picks X11. For the portals only their interfaces' properties are
// read (bounded): no portal session is opened and no dialog shown.
DesktopBackend detect_desktop_backend(const std::string& display_name = {});

// Which window system the interface's own windows should use in this session. On a portal
// desktop (GNOME, KDE) a Wayland client can neither place its windows nor learn where they are,
// so the owner's access panel could be neither kept in its corner nor painted over in the
// technician's picture; as an X11 window under Xwayland it can be both. Everywhere else, and
// wherever the person chose a toolkit platform themselves, the interface stays as it is (on
// phoc, a wlroots compositor without sway's IPC, a person's clicks did not always reach the
// panel as an X11 window: there the interface stays on Wayland and the panel is shown through a
// layer surface, see DesktopBackend::layer_shell).
// kind: the session's backend; x_display: whether an X display (Xwayland) answers;
// chosen_by_person: whether the toolkit's platform was set explicitly (QT_QPA_PLATFORM).
enum class WindowSystem { as_is, x11 };
WindowSystem preferred_window_system(DesktopKind kind, bool x_display, bool chosen_by_person);

// Whether the owner's panel cannot know where it stands: its windows are Wayland windows
// (on_x11 false) on a desktop whose compositor neither places them on request nor tells where
// they are (a portal desktop; a wlroots compositor other than sway, compositor_places false).
bool panel_place_unknown(DesktopKind kind, bool on_x11, bool compositor_places);

// Whether a desktop can be reached. display_name: an X display such as ":0"; empty uses the
// DISPLAY environment variable.
bool desktop_available(const std::string& display_name = {});

// A new capture object; each screen-sender thread makes its own. Throws PlatformError when no
// desktop is reachable.
std::unique_ptr<ScreenCapture> make_screen_capture(const std::string& display_name = {});

// The input injector; one is enough for the whole process (it is thread-safe). Throws
// PlatformError when no desktop is reachable.
std::unique_ptr<InputInjector> make_input_injector(const std::string& display_name = {});

// Where the desktop portal's restore token (the person's remembered choice in its dialog) is
// kept between runs: a host setting. Called once at start-up, before the first capture; the
// portal backend reads it when it opens its session and saves the portal's new token.
void set_portal_grant_store(PortalGrantStore store);

// The program is quitting: waits on the desktop that a person may still be answering (a
// portal's sharing dialog) end at once with PlatformError, so that the threads waiting in them
// can be joined. Any thread; for good.
void abandon_desktop_waits();

// Autostart for executable, with its entry in folder (the desktop's usual place when empty).
std::unique_ptr<Autostart> make_autostart(std::filesystem::path executable,
                                          std::filesystem::path folder = {});

// Whether the compositor, not the toolkit, places this process's windows and knows where they
// are (a Wayland session of sway): the two functions below then work.
bool compositor_places_windows();

// Where the compositor shows this process's top-level window titled `title`, of width x height
// (its content, as the toolkit knows it), in desktop coordinates: for a Wayland desktop, where
// the toolkit cannot read a window's place. Nothing where the toolkit knows better (X11) or the
// compositor cannot tell. Bounded: a compositor that does not answer is "cannot tell".
std::optional<DesktopRect> compositor_window_rect(const std::string& title, int width, int height);

// Asks a Wayland compositor to keep this process's windows titled `title` floating above the
// others, on every workspace, at the top-right corner of the first monitor, `margin` from its
// edges: a Wayland client cannot place its own windows. False where the toolkit places them
// itself (X11) or the compositor would not.
bool compositor_pin_window(const std::string& title, int margin);

// Asks the system to keep a top-level window out of screen captures; true when it agreed. The
// X11 desktop has no such facility: false, and the host paints protected regions instead.
bool exclude_window_from_capture(std::uintptr_t native_window);

}  // namespace ondalume
