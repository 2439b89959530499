/*
 * Drives one xdg-shell window on a compositor. The constructor binds globals, creates the surface
 * and toplevel, then hands the connection to a background thread that reads and dispatches events
 * until the destructor sets stop. Listener callbacks run on that thread and store input, size,
 * focus and frame results in the shared State under its mutex. They signal the condition variable
 * so the caller's thread can wait on them. fill builds a new shared-memory buffer on the caller's
 * thread, commits it and waits for its frame callback. Keys are decoded through an xkb state
 * rebuilt whenever the compositor sends a keymap.
 */
#include "tests/support/wayland_test_client.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "platform/wayland/xdg-shell-client-protocol.h"

namespace ondalume::test {

// Shared by the caller's thread and the event thread; the Wayland object pointers are set during
// construction or on the event thread, while mutex guards the keymap, events, size, configured,
// focused and frames_done.
struct WaylandTestClient::State {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wm_base = nullptr;
    wl_seat* seat = nullptr;
    wl_pointer* pointer = nullptr;
    wl_keyboard* keyboard = nullptr;
    wl_surface* surface = nullptr;
    xdg_surface* shell_surface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    // Every buffer fill has made, kept so the destructor can destroy them all.
    std::vector<wl_buffer*> buffers;
    // Checked by run once per loop, which waits at most 20 ms in poll; set by the destructor just
    // before joining.
    std::atomic<bool> stop{false};

    xkb_context* xkb = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* keys = nullptr;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<WaylandInputEvent> events;
    int width = 0;
    int height = 0;
    bool configured = false;
    bool focused = false;
    std::uint64_t frames_done = 0;

    // Notifies after releasing the lock so waiters in wait_for can re-check their predicate at
    // once.
    void note(WaylandInputEvent event) {
        {
            std::lock_guard lock(mutex);
            events.push_back(std::move(event));
        }
        changed.notify_all();
    }
};

namespace {

using State = WaylandTestClient::State;

// The compositor pings to test liveness; answering keeps the window from being treated as
// unresponsive.
void wm_ping(void*, xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener WM_LISTENER{wm_ping};

// Entering the surface is recorded as a motion to the entry point, so the pointer's position is
// known even before it moves.
void pointer_enter(void* data, wl_pointer*, std::uint32_t, wl_surface*, wl_fixed_t x,
                   wl_fixed_t y) {
    WaylandInputEvent event;
    event.kind = WaylandInputEvent::Kind::motion;
    event.x = wl_fixed_to_double(x);
    event.y = wl_fixed_to_double(y);
    static_cast<State*>(data)->note(event);
}
void pointer_leave(void*, wl_pointer*, std::uint32_t, wl_surface*) {}
void pointer_motion(void* data, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
    WaylandInputEvent event;
    event.kind = WaylandInputEvent::Kind::motion;
    event.x = wl_fixed_to_double(x);
    event.y = wl_fixed_to_double(y);
    static_cast<State*>(data)->note(event);
}
void pointer_button(void* data, wl_pointer*, std::uint32_t, std::uint32_t, std::uint32_t button,
                    std::uint32_t state) {
    WaylandInputEvent event;
    event.kind = WaylandInputEvent::Kind::button;
    event.button = button;
    event.pressed = state == WL_POINTER_BUTTON_STATE_PRESSED;
    static_cast<State*>(data)->note(event);
}
// Only the vertical axis is recorded; horizontal scrolling is dropped.
void pointer_axis(void* data, wl_pointer*, std::uint32_t, std::uint32_t axis, wl_fixed_t value) {
    if (axis != WL_POINTER_AXIS_VERTICAL_SCROLL) {
        return;
    }
    WaylandInputEvent event;
    event.kind = WaylandInputEvent::Kind::axis;
    event.axis_value = wl_fixed_to_double(value);
    static_cast<State*>(data)->note(event);
}
void pointer_frame(void*, wl_pointer*) {}
void pointer_axis_source(void*, wl_pointer*, std::uint32_t) {}
void pointer_axis_stop(void*, wl_pointer*, std::uint32_t, std::uint32_t) {}
void pointer_axis_discrete(void*, wl_pointer*, std::uint32_t, std::int32_t) {}
void pointer_axis_value120(void*, wl_pointer*, std::uint32_t, std::int32_t) {}
// Listener slots follow the protocol's event order; the no-op handlers fill slots for events the
// tests ignore.
const wl_pointer_listener POINTER_LISTENER{
    pointer_enter,       pointer_leave,     pointer_motion,        pointer_button,
    pointer_axis,        pointer_frame,     pointer_axis_source,   pointer_axis_stop,
    pointer_axis_discrete, pointer_axis_value120};

// The keymap arrives as a descriptor to map read-only; a format other than XKB v1 is closed and
// ignored, leaving any earlier keymap in use.
void keyboard_keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd,
                     std::uint32_t size) {
    auto* state = static_cast<State*>(data);
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
        ::close(fd);
        return;
    }
    void* text = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (text == MAP_FAILED) {
        return;
    }
    xkb_keymap* keymap = xkb_keymap_new_from_buffer(state->xkb, static_cast<const char*>(text),
                                                    std::strlen(static_cast<const char*>(text)),
                                                    XKB_KEYMAP_FORMAT_TEXT_V1,
                                                    XKB_KEYMAP_COMPILE_NO_FLAGS);
    ::munmap(text, size);
    if (keymap == nullptr) {
        return;
    }
    // A previous xkb state is released before its keymap, since the state refers to that keymap.
    std::lock_guard lock(state->mutex);
    if (state->keys != nullptr) xkb_state_unref(state->keys);
    if (state->keymap != nullptr) xkb_keymap_unref(state->keymap);
    state->keymap = keymap;
    state->keys = xkb_state_new(keymap);
}
void keyboard_enter(void* data, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {
    auto* state = static_cast<State*>(data);
    {
        std::lock_guard lock(state->mutex);
        state->focused = true;
    }
    state->changed.notify_all();
}
void keyboard_leave(void* data, wl_keyboard*, std::uint32_t, wl_surface*) {
    auto* state = static_cast<State*>(data);
    std::lock_guard lock(state->mutex);
    state->focused = false;
}
// Keys that arrive before any keymap are dropped without a record.
void keyboard_key(void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t key,
                  std::uint32_t pressed) {
    auto* state = static_cast<State*>(data);
    WaylandInputEvent event;
    event.kind = WaylandInputEvent::Kind::key;
    event.pressed = pressed == WL_KEYBOARD_KEY_STATE_PRESSED;
    {
        std::lock_guard lock(state->mutex);
        if (state->keys == nullptr) {
            return;
        }
        // Wayland sends evdev codes and XKB keycodes are offset by 8, so evdev 30 becomes XKB 38.
        const xkb_keycode_t code = key + 8;
        event.keysym = xkb_state_key_get_one_sym(state->keys, code);
        // Zeroed so that a key typing nothing, such as a bare modifier, leaves text empty.
        char text[32] = {};
        xkb_state_key_get_utf8(state->keys, code, text, sizeof text);
        event.text = text;
        // Effective modifiers include latched and locked ones, so a latched Control counts as
        // active.
        event.ctrl = xkb_state_mod_name_is_active(state->keys, XKB_MOD_NAME_CTRL,
                                                  XKB_STATE_MODS_EFFECTIVE) > 0;
    }
    state->note(event);
}
void keyboard_modifiers(void* data, wl_keyboard*, std::uint32_t, std::uint32_t depressed,
                        std::uint32_t latched, std::uint32_t locked, std::uint32_t group) {
    auto* state = static_cast<State*>(data);
    std::lock_guard lock(state->mutex);
    if (state->keys != nullptr) {
        // The compositor's group is applied as the locked layout, with no depressed or latched
        // layout.
        xkb_state_update_mask(state->keys, depressed, latched, locked, 0, 0, group);
    }
}
void keyboard_repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener KEYBOARD_LISTENER{keyboard_keymap, keyboard_enter, keyboard_leave,
                                             keyboard_key,    keyboard_modifiers,
                                             keyboard_repeat};

void seat_capabilities(void* data, wl_seat* seat, std::uint32_t caps) {
    auto* state = static_cast<State*>(data);
    // A seat may lose a device and get one again (mutter's seat has a pointer and a keyboard
    // only while a virtual one exists): the old objects are dead then, and new ones are asked.
    if ((caps & WL_SEAT_CAPABILITY_POINTER) == 0 && state->pointer != nullptr) {
        wl_pointer_destroy(state->pointer);
        state->pointer = nullptr;
    }
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) == 0 && state->keyboard != nullptr) {
        wl_keyboard_destroy(state->keyboard);
        state->keyboard = nullptr;
    }
    // The listener is attached as soon as each new device object exists, so its first events are
    // delivered to this state.
    if ((caps & WL_SEAT_CAPABILITY_POINTER) != 0 && state->pointer == nullptr) {
        state->pointer = wl_seat_get_pointer(seat);
        wl_pointer_add_listener(state->pointer, &POINTER_LISTENER, state);
    }
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && state->keyboard == nullptr) {
        state->keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(state->keyboard, &KEYBOARD_LISTENER, state);
    }
}
void seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener SEAT_LISTENER{seat_capabilities, seat_name};

// Runs for each advertised global during the constructor's first roundtrip; versions are capped at
// 4 for the compositor and 5 for the seat, so a seat advertised at version 8 is bound at 5.
void registry_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
    auto* state = static_cast<State*>(data);
    const std::string which = interface;
    if (which == wl_compositor_interface.name) {
        state->compositor = static_cast<wl_compositor*>(
            wl_registry_bind(registry, name, &wl_compositor_interface, std::min(version, 4u)));
    } else if (which == wl_shm_interface.name) {
        state->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (which == xdg_wm_base_interface.name) {
        state->wm_base = static_cast<xdg_wm_base*>(
            wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
        xdg_wm_base_add_listener(state->wm_base, &WM_LISTENER, state);
    } else if (which == wl_seat_interface.name && state->seat == nullptr) {
        // Only the first seat is bound; any further seat is ignored.
        state->seat = static_cast<wl_seat*>(
            wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, 5u)));
        wl_seat_add_listener(state->seat, &SEAT_LISTENER, state);
    }
}
void registry_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener REGISTRY_LISTENER{registry_global, registry_remove};

// A width or height of 0 leaves the size to the client, so the previous size, or the fixed size
// set in the constructor, stays.
void toplevel_configure(void* data, xdg_toplevel*, std::int32_t width, std::int32_t height,
                        wl_array*) {
    auto* state = static_cast<State*>(data);
    std::lock_guard lock(state->mutex);
    if (width > 0 && height > 0) {
        state->width = width;
        state->height = height;
    }
}
void toplevel_close(void*, xdg_toplevel*) {}
void toplevel_bounds(void*, xdg_toplevel*, std::int32_t, std::int32_t) {}
void toplevel_capabilities(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener TOPLEVEL_LISTENER{toplevel_configure, toplevel_close, toplevel_bounds,
                                              toplevel_capabilities};

// The configure is acknowledged before the next commit; configured then lets the constructor go on
// to attach its first buffer.
void surface_configure(void* data, xdg_surface* surface, std::uint32_t serial) {
    auto* state = static_cast<State*>(data);
    xdg_surface_ack_configure(surface, serial);
    {
        std::lock_guard lock(state->mutex);
        state->configured = true;
    }
    state->changed.notify_all();
}
const xdg_surface_listener SURFACE_LISTENER{surface_configure};

// A frame callback fires only once, so it is destroyed here and fill requests a new one with each
// commit.
void frame_done(void* data, wl_callback* callback, std::uint32_t) {
    auto* state = static_cast<State*>(data);
    wl_callback_destroy(callback);
    {
        std::lock_guard lock(state->mutex);
        ++state->frames_done;
    }
    state->changed.notify_all();
}
const wl_callback_listener FRAME_LISTENER{frame_done};

// Follows libwayland's prepare-read protocol: prepare_read fails while events are already queued,
// so those are dispatched first; after preparing, the thread either reads from the socket or
// cancels, and a read or dispatch error ends the loop for good.
void run(State& state) {
    pollfd fd{wl_display_get_fd(state.display), POLLIN, 0};
    while (!state.stop.load()) {
        while (wl_display_prepare_read(state.display) != 0) {
            wl_display_dispatch_pending(state.display);
        }
        // Sends requests queued by the listeners, such as pong and ack_configure, before waiting
        // for replies.
        wl_display_flush(state.display);
        if (::poll(&fd, 1, 20) > 0) {
            if (wl_display_read_events(state.display) < 0) {
                return;
            }
        } else {
            wl_display_cancel_read(state.display);
        }
        if (wl_display_dispatch_pending(state.display) < 0) {
            return;
        }
    }
}

}  // namespace

WaylandTestClient::WaylandTestClient(const std::string& display, std::uint8_t r, std::uint8_t g,
                                     std::uint8_t b, const std::string& title, int fixed_width,
                                     int fixed_height)
    : state_(std::make_unique<State>()) {
    State& state = *state_;
    state.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    state.display = wl_display_connect(display.c_str());
    if (state.display == nullptr) {
        throw std::runtime_error("cannot connect to the compositor");
    }
    state.registry = wl_display_get_registry(state.display);
    wl_registry_add_listener(state.registry, &REGISTRY_LISTENER, &state);
    // The first roundtrip delivers and binds the globals; the second delivers events for objects
    // bound in the first, such as the seat's capabilities.
    wl_display_roundtrip(state.display);
    wl_display_roundtrip(state.display);
    // A missing seat is not an error here; the window then simply records no input.
    if (state.compositor == nullptr || state.shm == nullptr || state.wm_base == nullptr) {
        throw std::runtime_error("the compositor lacks a global the test client needs");
    }
    state.surface = wl_compositor_create_surface(state.compositor);
    state.shell_surface = xdg_wm_base_get_xdg_surface(state.wm_base, state.surface);
    xdg_surface_add_listener(state.shell_surface, &SURFACE_LISTENER, &state);
    state.toplevel = xdg_surface_get_toplevel(state.shell_surface);
    xdg_toplevel_add_listener(state.toplevel, &TOPLEVEL_LISTENER, &state);
    xdg_toplevel_set_title(state.toplevel, title.c_str());
    // Equal minimum and maximum sizes ask for exactly that size; width and height are preset so
    // the first fill already uses it.
    if (fixed_width > 0 && fixed_height > 0) {
        xdg_toplevel_set_min_size(state.toplevel, fixed_width, fixed_height);
        xdg_toplevel_set_max_size(state.toplevel, fixed_width, fixed_height);
        state.width = fixed_width;
        state.height = fixed_height;
    }
    // This first commit carries no buffer, as xdg-shell requires before the initial configure.
    wl_surface_commit(state.surface);
    // From here on only the event thread dispatches; the constructor just waits on the condition
    // variable.
    thread_ = std::thread([this] { run(*state_); });
    {
        std::unique_lock lock(state.mutex);
        if (!state.changed.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return state.configured; })) {
            throw std::runtime_error("the window was never configured");
        }
    }
    // This first fill uses the fixed size, or 640 x 480 when none is set yet.
    fill(r, g, b);
    // sway maps the window with its first picture and then tells it the size of its tile; the
    // picture is drawn again at that size.
    {
        std::unique_lock lock(state.mutex);
        if (!state.changed.wait_for(lock, std::chrono::seconds(5),
                                    [&] { return state.width > 0 && state.height > 0; })) {
            throw std::runtime_error("the window was never given a size");
        }
    }
    fill(r, g, b);
}

WaylandTestClient::~WaylandTestClient() {
    State& state = *state_;
    // stop is set and the thread joined before anything is freed, so no listener can run on
    // released objects.
    state.stop = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (state.keys != nullptr) xkb_state_unref(state.keys);
    if (state.keymap != nullptr) xkb_keymap_unref(state.keymap);
    if (state.xkb != nullptr) xkb_context_unref(state.xkb);
    if (state.display != nullptr) {
        // Every object this client made, then the connection (disconnecting frees none of them).
        for (wl_buffer* buffer : state.buffers) wl_buffer_destroy(buffer);
        // The toplevel is destroyed before its xdg_surface, and that before the wl_surface, the
        // order xdg-shell demands.
        if (state.toplevel != nullptr) xdg_toplevel_destroy(state.toplevel);
        if (state.shell_surface != nullptr) xdg_surface_destroy(state.shell_surface);
        if (state.surface != nullptr) wl_surface_destroy(state.surface);
        if (state.pointer != nullptr) wl_pointer_destroy(state.pointer);
        if (state.keyboard != nullptr) wl_keyboard_destroy(state.keyboard);
        if (state.seat != nullptr) wl_seat_destroy(state.seat);
        if (state.wm_base != nullptr) xdg_wm_base_destroy(state.wm_base);
        if (state.shm != nullptr) wl_shm_destroy(state.shm);
        if (state.compositor != nullptr) wl_compositor_destroy(state.compositor);
        if (state.registry != nullptr) wl_registry_destroy(state.registry);
        wl_display_disconnect(state.display);
    }
}

// Each call builds a fresh shared-memory buffer at the current size and commits it with a frame
// callback. It then blocks until frames_done passes the count read before the commit.
void WaylandTestClient::fill(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    State& state = *state_;
    int width = 0;
    int height = 0;
    std::uint64_t frames = 0;
    {
        std::lock_guard lock(state.mutex);
        width = state.width > 0 ? state.width : 640;
        height = state.height > 0 ? state.height : 480;
        frames = state.frames_done;
    }
    // Four bytes per pixel: at 640 x 480 the stride is 2560 and the buffer 1228800 bytes.
    const int stride = width * 4;
    const std::size_t size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
    const int fd = ::memfd_create("ondalume-test-client", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        throw std::runtime_error("memfd failed");
    }
    auto* pixels = static_cast<std::uint8_t*>(
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (pixels == MAP_FAILED) {
        ::close(fd);
        throw std::runtime_error("mmap failed");
    }
    // XRGB8888 is little-endian, so each pixel sits in memory as blue, green, red, then the unused
    // byte.
    for (std::size_t i = 0; i < size; i += 4) {
        pixels[i] = b;
        pixels[i + 1] = g;
        pixels[i + 2] = r;
        pixels[i + 3] = 0xFF;
    }
    ::munmap(pixels, size);
    // A buffer keeps its pool's memory alive, so the pool and the descriptor are released right
    // after the buffer is made.
    wl_shm_pool* pool = wl_shm_create_pool(state.shm, fd, static_cast<std::int32_t>(size));
    wl_buffer* buffer =
        wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    ::close(fd);
    state.buffers.push_back(buffer);
    wl_surface_attach(state.surface, buffer, 0, 0);
    wl_surface_damage(state.surface, 0, 0, width, height);
    wl_callback* callback = wl_surface_frame(state.surface);
    wl_callback_add_listener(callback, &FRAME_LISTENER, &state);
    wl_surface_commit(state.surface);
    // Sends the commit now instead of waiting for the event thread's next flush.
    wl_display_flush(state.display);
    // The frame callback fires once the compositor has drawn this content; the one after it
    // comes when that picture was shown.
    std::unique_lock lock(state.mutex);
    if (!state.changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return state.frames_done > frames; })) {
        throw std::runtime_error("the compositor never drew the window");
    }
}

int WaylandTestClient::width() const {
    std::lock_guard lock(state_->mutex);
    return state_->width;
}

int WaylandTestClient::height() const {
    std::lock_guard lock(state_->mutex);
    return state_->height;
}

// Returns at once when focus is already held, and false when the limit passes without it.
bool WaylandTestClient::wait_for_keyboard_focus(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->focused; });
}

std::vector<WaylandInputEvent> WaylandTestClient::events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
}

bool WaylandTestClient::wait_for(
    const std::function<bool(const std::vector<WaylandInputEvent>&)>& done,
    std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    // done runs again on every notify from note or any other state change, each time with the lock
    // held.
    return state_->changed.wait_for(lock, limit, [&] { return done(state_->events); });
}

}  // namespace ondalume::test
