#pragma once
// The desktop portal beside a private sway, for tests of the portal path: a session bus of its
// own, PipeWire with WirePlumber, xdg-desktop-portal-wlr (ScreenCast on the sway's one output,
// no chooser) and xdg-desktop-portal, all in a runtime folder of their own, stopped by the
// destructor. sway's portal backend offers ScreenCast only, not RemoteDesktop.

#include <sys/types.h>

#include <string>
#include <vector>

namespace ondalume::test {

class PortalStack {
public:
    // Throws std::runtime_error when a part does not start or the portal does not answer.
    explicit PortalStack(const std::string& wayland_display);
    ~PortalStack();
    PortalStack(const PortalStack&) = delete;
    PortalStack& operator=(const PortalStack&) = delete;

    // The session bus, as DBUS_SESSION_BUS_ADDRESS spells it.
    const std::string& bus_address() const { return bus_address_; }

    // What a part of the stack wrote so far ("xdg-desktop-portal-wlr", "xdg-desktop-portal",
    // "pipewire", "wireplumber", "dbus-daemon").
    std::string log(const std::string& program) const;

private:
    pid_t start(const std::vector<std::string>& command);
    void stop();

    std::string folder_;
    std::string bus_address_;
    std::vector<std::string> environment_;
    std::vector<pid_t> children_;
};

}  // namespace ondalume::test
