#include "platform/wayland/portal_input.hpp"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <utility>

#include "platform/platform_error.hpp"
#include "platform/x11/x11_keysyms.hpp"

namespace ondalume {

PortalInputInjector::PortalInputInjector(std::shared_ptr<PortalDesktop> desktop)
    : desktop_(std::move(desktop)) {
    if (!desktop_->with_input()) {
        throw PlatformError("Esta sessão Wayland não permite controlar o computador");
    }
}

PortalInputInjector::~PortalInputInjector() {
    try {
        release_all();
    } catch (...) {
        // Nothing left to release it with.
    }
}

template <typename Send>
void PortalInputInjector::_send(Device device, Send&& send) {
    auto access = desktop_->acquire();
    // What the person did not allow is refused here, without asking the portal: the session
    // itself is sound, and the next input must not bring the dialog back.
    if (device == Device::pointer && !access->session->controls_pointer()) {
        throw PlatformError("O controle do mouse não foi permitido no diálogo do sistema");
    }
    if (device == Device::keyboard && !access->session->controls_keyboard()) {
        throw PlatformError("O controle do teclado não foi permitido no diálogo do sistema");
    }
    try {
        send(*access);
    } catch (const PlatformError&) {
        desktop_->forget(access);
        throw;
    }
}

std::optional<Point> PortalInputInjector::pointer_position() {
    std::lock_guard lock(mutex_);
    return position_;
}

ScreenSize PortalInputInjector::screen_size() {
    auto access = desktop_->acquire();
    return {access->cast.width, access->cast.height};
}

void PortalInputInjector::move_to(int x, int y) {
    std::lock_guard lock(mutex_);
    _send(Device::pointer, [&](PortalDesktop::Access& access) {
        const portal::CastStream& cast = access.cast;
        // Inside the cast monitor: the portal ignores places outside its stream.
        const int local_x = std::clamp(x - cast.x, 0, std::max(0, cast.width - 1));
        const int local_y = std::clamp(y - cast.y, 0, std::max(0, cast.height - 1));
        access.session->pointer_motion_absolute(cast.node, local_x, local_y);
        position_ = Point{cast.x + local_x, cast.y + local_y};
    });
}

void PortalInputInjector::button(MouseButton which, bool down) {
    std::lock_guard lock(mutex_);
    const int code = which == MouseButton::left ? BTN_LEFT : BTN_RIGHT;
    _send(Device::pointer,
          [&](PortalDesktop::Access& access) { access.session->pointer_button(code, down); });
    if (down) {
        buttons_.insert(code);
    } else {
        buttons_.erase(code);
    }
}

void PortalInputInjector::wheel(int steps) {
    steps = std::clamp(steps, -MAX_WHEEL_STEPS, MAX_WHEEL_STEPS);
    if (steps == 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    // The portal counts notches towards the person as positive: "up" is negative there.
    _send(Device::pointer,
          [&](PortalDesktop::Access& access) { access.session->pointer_axis_discrete(-steps); });
}

bool PortalInputInjector::key(std::string_view host_key_name, bool down) {
    const auto target = x11::key_target(host_key_name);
    if (!target || target->keysym == 0) {
        return false;
    }
    std::lock_guard lock(mutex_);
    _send(Device::keyboard, [&](PortalDesktop::Access& access) {
        access.session->keyboard_keysym(static_cast<std::uint32_t>(target->keysym), down);
    });
    if (down) {
        keys_.insert(target->keysym);
    } else {
        keys_.erase(target->keysym);
    }
    return true;
}

void PortalInputInjector::release_all() {
    std::lock_guard lock(mutex_);
    // Only on a session still open: a release never opens the portal's dialog.
    auto access = desktop_->current();
    if (!access) {
        keys_.clear();
        buttons_.clear();
        return;
    }
    try {
        for (unsigned long keysym : keys_) {
            access->session->keyboard_keysym(static_cast<std::uint32_t>(keysym), false);
        }
        for (int code : buttons_) {
            access->session->pointer_button(code, false);
        }
    } catch (const PlatformError&) {
        desktop_->forget(access);
        keys_.clear();
        buttons_.clear();
        throw;
    }
    keys_.clear();
    buttons_.clear();
}

}  // namespace ondalume
