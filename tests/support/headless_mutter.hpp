#pragma once
// A private GNOME compositor for one test: mutter's headless backend with one virtual monitor
// of the size asked for, on a session bus of its own with PipeWire and WirePlumber (what
// mutter's screen cast needs), all in a runtime folder of its own, ready (its Wayland socket
// and its screen cast service up) when the constructor returns, stopped by the destructor.
// Each part dies with the test even when the test dies without its destructors.
//
// MutterScreenCast asks mutter's own screen cast service (org.gnome.Mutter.ScreenCast, the
// one GNOME's portal backend uses) for a PipeWire stream of a monitor, without a dialog.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ondalume::test {

class HeadlessMutter {
public:
    // Throws std::runtime_error when a part does not start or mutter does not become ready.
    // with_x11: mutter also runs Xwayland, as a GNOME session does, ready when this returns.
    HeadlessMutter(int width = 1280, int height = 800, bool with_x11 = false);
    ~HeadlessMutter();
    HeadlessMutter(const HeadlessMutter&) = delete;
    HeadlessMutter& operator=(const HeadlessMutter&) = delete;

    // The compositor's socket as an absolute path, which libwayland takes as a display name.
    const std::string& display_name() const { return display_name_; }
    // The session bus, as DBUS_SESSION_BUS_ADDRESS spells it.
    const std::string& bus_address() const { return bus_address_; }
    // The runtime folder, where PipeWire's socket lies (XDG_RUNTIME_DIR for its clients).
    const std::string& runtime_folder() const { return folder_; }
    // Xwayland's display (":N") and the cookie file its clients need (XAUTHORITY); empty
    // without with_x11.
    const std::string& x_display() const { return x_display_; }
    const std::string& x_authority() const { return x_authority_; }

    // Starts GNOME's portal backend (xdg-desktop-portal-gnome, its dialogs shown on this
    // mutter) beside it; the portal itself is started by the bus on the first call to it.
    // Without remote_desktop the portal is told that the backend offers ScreenCast only, as a
    // desktop whose portal cannot drive input. Throws std::runtime_error when the backend does
    // not come up.
    void start_portal(bool remote_desktop = true);

    // What a part wrote so far ("mutter", "pipewire", "wireplumber", "dbus-daemon").
    std::string log(const std::string& program) const;

    // Ends one part at once (SIGKILL), as a crashed one ends: "pipewire", "mutter" …
    void kill(const std::string& program);

private:
    pid_t start(const std::vector<std::string>& command);
    void stop();
    void _wait_for_xwayland();

    std::string folder_;
    std::string display_name_;
    std::string bus_address_;
    std::string x_display_;
    std::string x_authority_;
    std::vector<std::string> environment_;
    std::vector<pid_t> children_;
    std::vector<std::string> names_;  // each child's program, in the same order
};

class MutterScreenCast {
public:
    // Records the monitor named `connector` ("" for the primary one) without the pointer.
    // Throws std::runtime_error when mutter refuses or no stream comes within `limit`.
    MutterScreenCast(const std::string& bus_address, const std::string& connector,
                     std::chrono::milliseconds limit);
    ~MutterScreenCast();  // stops the recording
    MutterScreenCast(const MutterScreenCast&) = delete;
    MutterScreenCast& operator=(const MutterScreenCast&) = delete;

    // The PipeWire node that carries the picture.
    std::uint32_t node() const { return node_; }

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::uint32_t node_ = 0;
};

// A keyboard on mutter, through its own remote desktop service (org.gnome.Mutter.RemoteDesktop):
// what a person's key presses are to the test, for answering the portal's dialogs.
class MutterKeyboard {
public:
    // Throws std::runtime_error when mutter refuses.
    explicit MutterKeyboard(const std::string& bus_address);
    ~MutterKeyboard();
    MutterKeyboard(const MutterKeyboard&) = delete;
    MutterKeyboard& operator=(const MutterKeyboard&) = delete;

    // Presses and releases the key that types keysym.
    void tap(std::uint32_t keysym);
    // Clicks the left button at (x, y) of the desktop: the pointer is first pushed into the
    // top-left corner, then moved by (x, y).
    void click(int x, int y);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ondalume::test
