#pragma once
// Input through the RemoteDesktop portal (GNOME, KDE), on the same portal session as the
// capture (see PortalDesktop): the pointer moved to absolute places on the cast monitor, its
// left and right buttons, the vertical wheel in notches, and keys by keysym, which the
// compositor types with its own keymap.
//
// Making the injector asks nothing of the portal; the first input does (the host sends input
// only in an access the person allowed). The portal cannot tell where the pointer is:
// pointer_position() is where this injector last put it, nothing before that.
//
// Errors: PlatformError when the portal no longer answers (each call waits at most a second)
// or the person refused control; the broken session is dropped so that the next access asks
// again.
//
// Threads: any thread; calls are serialised.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/input_injector.hpp"
#include "platform/wayland/portal_desktop.hpp"

namespace ondalume {

class PortalInputInjector final : public InputInjector {
public:
    // Throws PlatformError when `desktop` was made without input.
    explicit PortalInputInjector(std::shared_ptr<PortalDesktop> desktop);
    ~PortalInputInjector() override;

    std::optional<Point> pointer_position() override;
    ScreenSize screen_size() override;
    void move_to(int x, int y) override;
    void button(MouseButton which, bool down) override;
    void wheel(int steps) override;
    bool key(std::string_view host_key_name, bool down) override;
    void release_all() override;

private:
    enum class Device { pointer, keyboard };
    template <typename Send>
    void _send(Device device, Send&& send);

    std::shared_ptr<PortalDesktop> desktop_;
    std::mutex mutex_;
    std::optional<Point> position_;
    std::set<int> buttons_;         // evdev codes held down
    std::set<unsigned long> keys_;  // keysyms held down
};

}  // namespace ondalume
