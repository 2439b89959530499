/*
 * Connects to a Wayland compositor, binds the globals the backends need as the registry announces
 * them, and keeps each output's layout current through C listeners that forward to the Connection
 * or write straight into the Output entry they were registered with. The constructor needs two
 * roundtrips: the first brings the globals, and binding outputs and the xdg-output manager asks
 * for their descriptions, which the second brings. Every wait goes through dispatch_until, which
 * flushes requests, reads against one deadline and throws PlatformError on a lost connection or a
 * timeout. Once xdg-output reports an output's logical position or size, those values win over
 * what wl_output sends.
 */
#include "platform/wayland/wayland_connection.hpp"

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/platform_error.hpp"
#include "platform/wayland/virtual-keyboard-unstable-v1-client-protocol.h"
#include "platform/wayland/wlr-layer-shell-unstable-v1-client-protocol.h"
#include "platform/wayland/wlr-screencopy-unstable-v1-client-protocol.h"
#include "platform/wayland/wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "platform/wayland/xdg-output-unstable-v1-client-protocol.h"

namespace ondalume::wayland {
namespace {

// `data` is the Connection given to wl_registry_add_listener in the constructor.
void registry_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
    static_cast<Connection*>(data)->on_global(registry, name, interface, version);
}

void registry_global_remove(void* data, wl_registry*, std::uint32_t name) {
    static_cast<Connection*>(data)->on_global_remove(name);
}

const wl_registry_listener REGISTRY_LISTENER{registry_global, registry_global_remove};

void seat_capabilities(void* data, wl_seat*, std::uint32_t capabilities) {
    static_cast<Connection*>(data)->on_seat_capabilities(capabilities);
}

// The seat is bound at version 1: its name never comes.
const wl_seat_listener SEAT_LISTENER{seat_capabilities, nullptr};

// wl_output's position is only a fallback: once xdg-output has set logical_known, later geometry
// events must not overwrite the logical position, whichever arrives last.
void output_geometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t,
                     std::int32_t, std::int32_t, const char*, const char*, std::int32_t) {
    auto* output = static_cast<Output*>(data);
    if (!output->logical_known) {
        output->x = x;
        output->y = y;
    }
}

// Only the current mode is kept. mode_width/mode_height always hold pixels, while width/height
// take the mode only until xdg-output reports the logical size.
void output_mode(void* data, wl_output*, std::uint32_t flags, std::int32_t width,
                 std::int32_t height, std::int32_t) {
    auto* output = static_cast<Output*>(data);
    if ((flags & WL_OUTPUT_MODE_CURRENT) != 0) {
        output->mode_width = width;
        output->mode_height = height;
        if (!output->logical_known) {
            output->width = width;
            output->height = height;
        }
    }
}

// These events carry nothing kept here, but every listener slot needs a function, since libwayland
// calls whichever event arrives at the bound version.
void output_done(void*, wl_output*) {}
void output_scale(void*, wl_output*, std::int32_t) {}
// Both wl_output (version 4) and xdg-output may send a name; both write the same field, and the
// later one stays.
void output_name(void* data, wl_output*, const char* name) {
    static_cast<Output*>(data)->name = name != nullptr ? name : "";
}
void output_description(void*, wl_output*, const char*) {}

const wl_output_listener OUTPUT_LISTENER{output_geometry, output_mode,
                                         output_done,     output_scale,
                                         output_name,     output_description};

// Sets logical_known so that later wl_output geometry and mode events leave the logical values
// alone.
void xdg_output_position(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
    auto* output = static_cast<Output*>(data);
    output->x = x;
    output->y = y;
    output->logical_known = true;
}

void xdg_output_size(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
    auto* output = static_cast<Output*>(data);
    output->width = width;
    output->height = height;
    output->logical_known = true;
}

void xdg_output_done(void*, zxdg_output_v1*) {}
void xdg_output_name(void* data, zxdg_output_v1*, const char* name) {
    static_cast<Output*>(data)->name = name != nullptr ? name : "";
}
void xdg_output_description(void*, zxdg_output_v1*, const char*) {}

const zxdg_output_v1_listener XDG_OUTPUT_LISTENER{xdg_output_position, xdg_output_size,
                                                  xdg_output_done, xdg_output_name,
                                                  xdg_output_description};

// `data` points at the `done` flag of the _roundtrip waiting on this callback. The callback fires
// once, so it is destroyed here.
void sync_done(void* data, wl_callback* callback, std::uint32_t) {
    *static_cast<bool*>(data) = true;
    wl_callback_destroy(callback);
}

const wl_callback_listener SYNC_LISTENER{sync_done};

}  // namespace

Connection::Connection(const std::string& display_name) {
    // An empty name becomes nullptr, which makes libwayland read WAYLAND_DISPLAY.
    display_ = wl_display_connect(display_name.empty() ? nullptr : display_name.c_str());
    if (display_ == nullptr) {
        throw PlatformError("Não foi possível conectar ao compositor Wayland");
    }
    // A throwing constructor runs no destructor, so without this catch a failed roundtrip would
    // leave the display connected and the proxies alive.
    try {
        registry_ = wl_display_get_registry(display_);
        wl_registry_add_listener(registry_, &REGISTRY_LISTENER, this);
        _roundtrip();  // the globals
        _roundtrip();  // the outputs' descriptions, asked for while binding them
    } catch (...) {
        _close();
        throw;
    }
}

Connection::~Connection() {
    _close();
}

// Destroys every proxy before disconnecting the display. Resetting display_ turns a second call,
// for example from the destructor after a constructor failure, into a no-op.
void Connection::_close() {
    if (display_ == nullptr) {
        return;
    }
    // Each xdg_output is destroyed before the wl_output it describes.
    for (Output& output : outputs_) {
        if (output.xdg_output != nullptr) {
            zxdg_output_v1_destroy(output.xdg_output);
        }
        wl_output_destroy(output.output);
    }
    outputs_.clear();
    if (xdg_outputs_ != nullptr) zxdg_output_manager_v1_destroy(xdg_outputs_);
    if (screencopy_ != nullptr) zwlr_screencopy_manager_v1_destroy(screencopy_);
    if (virtual_pointer_ != nullptr) zwlr_virtual_pointer_manager_v1_destroy(virtual_pointer_);
    if (virtual_keyboard_ != nullptr) zwp_virtual_keyboard_manager_v1_destroy(virtual_keyboard_);
    if (layer_shell_ != nullptr) zwlr_layer_shell_v1_destroy(layer_shell_);
    if (compositor_ != nullptr) wl_compositor_destroy(compositor_);
    if (seat_ != nullptr) wl_seat_destroy(seat_);
    if (shm_ != nullptr) wl_shm_destroy(shm_);
    if (registry_ != nullptr) wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
    display_ = nullptr;
}

// Binds each singleton global at its first announcement only, at the lower of the advertised
// version and the highest version this code handles. For example, compositor version 6 is bound at
// 4.
void Connection::on_global(wl_registry* registry, std::uint32_t name, const char* interface,
                           std::uint32_t version) {
    const auto bind = [&](const wl_interface* which, std::uint32_t highest) {
        return wl_registry_bind(registry, name, which, std::min(version, highest));
    };
    if (std::strcmp(interface, wl_compositor_interface.name) == 0 && compositor_ == nullptr) {
        compositor_ = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 4));
    } else if (std::strcmp(interface, wl_shm_interface.name) == 0 && shm_ == nullptr) {
        shm_ = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
    } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && seat_ == nullptr) {
        seat_ = static_cast<wl_seat*>(bind(&wl_seat_interface, 1));
        wl_seat_add_listener(seat_, &SEAT_LISTENER, this);
    } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
        Output& output = outputs_.emplace_back();
        output.global = name;
        output.output = static_cast<wl_output*>(bind(&wl_output_interface, 4));
        wl_output_add_listener(output.output, &OUTPUT_LISTENER, &output);
        // If the xdg-output manager is already bound, the xdg description is requested now.
        // Otherwise it is requested when the manager arrives.
        _watch_output(output);
    } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 &&
               xdg_outputs_ == nullptr) {
        xdg_outputs_ =
            static_cast<zxdg_output_manager_v1*>(bind(&zxdg_output_manager_v1_interface, 3));
        // Outputs announced before the manager get their xdg_output here.
        for (Output& output : outputs_) {
            _watch_output(output);
        }
    } else if (std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0 &&
               screencopy_ == nullptr) {
        // Records the same capped version that is bound, so capture knows which frame events to
        // expect: damage from 2 on, buffer_done only at 3.
        screencopy_version_ = std::min<std::uint32_t>(version, 3);
        screencopy_ = static_cast<zwlr_screencopy_manager_v1*>(
            bind(&zwlr_screencopy_manager_v1_interface, 3));
    } else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0 &&
               virtual_pointer_ == nullptr) {
        virtual_pointer_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
            bind(&zwlr_virtual_pointer_manager_v1_interface, 2));
    } else if (std::strcmp(interface, zwlr_layer_shell_v1_interface.name) == 0 &&
               layer_shell_ == nullptr && version >= 3) {
        // Version 4 lets the owner's panel take the keyboard when the person clicks it.
        layer_shell_ = static_cast<zwlr_layer_shell_v1*>(
            bind(&zwlr_layer_shell_v1_interface, std::min<std::uint32_t>(version, 4)));
    } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0 &&
               virtual_keyboard_ == nullptr) {
        virtual_keyboard_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
            bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    }
}

// Keeps the capabilities for seat_capabilities() and passes them on to the watcher, if one is set.
void Connection::on_seat_capabilities(std::uint32_t capabilities) {
    seat_capabilities_ = capabilities;
    if (seat_watcher_) {
        seat_watcher_(capabilities);
    }
}

// Only outputs are tracked for removal; any other removed global stays bound. The proxies are
// destroyed before the entry is erased, so no listener can reach the freed Output afterwards.
void Connection::on_global_remove(std::uint32_t name) {
    for (auto it = outputs_.begin(); it != outputs_.end(); ++it) {
        if (it->global == name) {
            if (it->xdg_output != nullptr) {
                zxdg_output_v1_destroy(it->xdg_output);
            }
            wl_output_destroy(it->output);
            outputs_.erase(it);
            return;
        }
    }
}

// The null check gives each output at most one xdg_output, whichever of the two binding paths
// reaches it first.
void Connection::_watch_output(Output& output) {
    if (xdg_outputs_ != nullptr && output.xdg_output == nullptr) {
        output.xdg_output = zxdg_output_manager_v1_get_xdg_output(xdg_outputs_, output.output);
        zxdg_output_v1_add_listener(output.xdg_output, &XDG_OUTPUT_LISTENER, &output);
    }
}

// Outputs without a known size yet are skipped. Primary goes to the first output pushed, not the
// first in the list: if the first output is still 0x0, the second one becomes primary.
std::vector<MonitorGeometry> Connection::monitors() const {
    std::vector<MonitorGeometry> out;
    for (const Output& output : outputs_) {
        if (output.width > 0 && output.height > 0) {
            out.push_back({output.x, output.y, output.width, output.height, out.empty()});
        }
    }
    return out;
}

void Connection::refresh() {
    _roundtrip();
}

// The sync callback is answered only after the compositor has handled every earlier request. The
// wait uses the default COMPOSITOR_LIMIT.
void Connection::_roundtrip() {
    bool done = false;
    wl_callback* callback = wl_display_sync(display_);
    wl_callback_add_listener(callback, &SYNC_LISTENER, &done);
    dispatch_until([&] { return done; });
}

// Ignores the result: a full socket or a dead connection is left for the next dispatching call to
// report.
void Connection::flush_now() noexcept {
    if (display_ != nullptr) {
        static_cast<void>(wl_display_flush(display_));
    }
}

// A non-blocking version of dispatch_until's cycle: dispatch what is queued, flush (EAGAIN just
// leaves the requests queued), read only what is already on the socket, then dispatch again.
void Connection::poll_events() {
    if (wl_display_dispatch_pending(display_) < 0) {
        _fail("Conexão com o compositor Wayland perdida");
    }
    if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
        _fail("Conexão com o compositor Wayland perdida");
    }
    // A nonzero result means events are already queued. Nothing is read, and the dispatch below
    // handles them.
    if (wl_display_prepare_read(display_) == 0) {
        pollfd fd{wl_display_get_fd(display_), POLLIN, 0};
        if (::poll(&fd, 1, 0) > 0) {
            if (wl_display_read_events(display_) < 0) {
                _fail("Conexão com o compositor Wayland perdida");
            }
        } else {
            // A successful prepare_read must be matched by a read or a cancel. Otherwise other
            // readers of the display would block.
            wl_display_cancel_read(display_);
        }
    }
    if (wl_display_dispatch_pending(display_) < 0) {
        _fail("Conexão com o compositor Wayland perdida");
    }
}

void Connection::dispatch_until(const std::function<bool()>& done,
                                std::chrono::milliseconds limit) {
    // A single deadline covers every poll in the call, so the whole call is bounded by `limit`,
    // not each wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fd{wl_display_get_fd(display_), 0, 0};
    while (true) {
        if (wl_display_dispatch_pending(display_) < 0) {
            _fail("Conexão com o compositor Wayland perdida");
        }
        if (done()) {
            return;
        }
        // Everything asked so far must reach the compositor before its answer is waited for.
        while (wl_display_flush(display_) < 0) {
            if (errno != EAGAIN) {
                _fail("Conexão com o compositor Wayland perdida");
            }
            // The socket is full: waits until it is writable, within whatever time is left.
            fd.events = POLLOUT;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                _fail("O compositor Wayland não respondeu");
            }
        }
        // prepare_read fails while events are queued; they must be dispatched before a read can be
        // prepared.
        while (wl_display_prepare_read(display_) != 0) {
            if (wl_display_dispatch_pending(display_) < 0) {
                _fail("Conexão com o compositor Wayland perdida");
            }
        }
        // The dispatch just above may have satisfied done(). The prepared read must then be
        // cancelled before returning.
        if (done()) {
            wl_display_cancel_read(display_);
            return;
        }
        fd.events = POLLIN;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Once the deadline has passed, no poll is made and `ready` of 0 counts as a timeout.
        const int ready =
            left.count() > 0 ? ::poll(&fd, 1, static_cast<int>(left.count())) : 0;
        if (ready <= 0) {
            wl_display_cancel_read(display_);
            // An interrupted poll restarts the cycle, still against the original deadline.
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            _fail("O compositor Wayland não respondeu");
        }
        // The events read here are dispatched at the top of the next iteration.
        if (wl_display_read_events(display_) < 0) {
            _fail("Conexão com o compositor Wayland perdida");
        }
    }
}

void Connection::_fail(const char* what) const {
    throw PlatformError(what);
}

// Opens a full Connection, with its two roundtrips, and closes it again. Only PlatformError means
// false; any other exception propagates.
bool compositor_available(const std::string& display_name) {
    try {
        Connection connection(display_name);
        return true;
    } catch (const PlatformError&) {
        return false;
    }
}

}  // namespace ondalume::wayland
