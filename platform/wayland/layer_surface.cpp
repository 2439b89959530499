/*
 * Creates an overlay surface through the layer-shell protocol, anchored to the top-right of the
 * first output, and shows pictures on it through shared-memory buffers. The constructor creates
 * the surface, commits it empty and waits for the first configure. show() then copies each picture
 * into an idle buffer, attaches and commits it, and the compositor's release events mark buffers
 * reusable. Seat, pointer and keyboard listeners all write into one Objects record, queuing
 * pointer and key events that dispatch() and take_keys() hand over and clear. A close from the
 * compositor only sets a flag, which the next show() or dispatch() turns into a PlatformError.
 */
#include "platform/wayland/layer_surface.hpp"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/platform_error.hpp"
#include "platform/wayland/wayland_connection.hpp"
#include "platform/wayland/wlr-layer-shell-unstable-v1-client-protocol.h"

namespace ondalume::wayland {

// The largest side shown: a panel, never a screen's worth of memory per buffer.
constexpr int MAX_SIDE = 4096;

// One shared-memory picture: a memfd of width*4*height bytes, mapped into the program and wrapped
// as a wl_buffer. The destructor checks each part on its own, so a Buffer left half-built when
// _free_buffer throws still releases whatever it already holds.
struct LayerSurface::Buffer {
    wl_buffer* buffer = nullptr;
    std::uint8_t* pixels = nullptr;
    std::size_t size = 0;
    int fd = -1;
    int width = 0;
    int height = 0;
    // Set by show() right after the commit and cleared by the release listener; _free_buffer only
    // hands out or drops buffers where it is false.
    bool busy = false;  // the compositor may still read it

    ~Buffer() {
        if (buffer != nullptr) wl_buffer_destroy(buffer);
        if (pixels != nullptr) ::munmap(pixels, size);
        if (fd >= 0) ::close(fd);
    }
};

// All the state the C listeners write, reached through one pointer that every listener gets as its
// user data. It lives in a unique_ptr, so its address stays fixed for the surface's life, and the
// seat-watch lambda and the listeners can hold it.
struct LayerSurface::Objects {
    wl_surface* surface = nullptr;
    zwlr_layer_surface_v1* layer = nullptr;
    wl_pointer* pointer = nullptr;
    wl_keyboard* keyboard = nullptr;
    xkb_context* xkb = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* key_state = nullptr;
    bool focused = false;  // the keyboard types into the surface
    // Key events queued by key() until take_keys() takes them, capped at 1024 there.
    std::vector<LayerKeyEvent> keys;
    // Set by the first configure; _wait_configured() waits on it.
    bool configured = false;
    bool closed = false;
    // The release listener holds each Buffer's own address, which the unique_ptr keeps stable
    // while the vector grows or is erased from.
    std::vector<std::unique_ptr<Buffer>> buffers;
    // Pointer events queued until dispatch() swaps them out.
    std::vector<LayerPointerEvent> events;
    // Last pointer position in surface coordinates, reused by leave, press, release and wheel
    // events, which carry no position of their own.
    double x = 0;
    double y = 0;
    // True between enter and leave on this surface; motion, button and axis events are dropped
    // while it is false.
    bool inside = false;
};

// Static callbacks handed to libwayland as C function pointers; each casts its data back to the
// Objects or Buffer it was registered with.
struct LayerSurface::Listeners {
    // Each configure is acknowledged at once, and the size it proposes is ignored because the
    // surface asks for its own size; the first one lets the constructor return.
    static void configure(void* data, zwlr_layer_surface_v1* layer, std::uint32_t serial,
                          std::uint32_t, std::uint32_t) {
        static_cast<Objects*>(data)->configured = true;
        zwlr_layer_surface_v1_ack_configure(layer, serial);
    }
    // Only raises the flag; the next show(), dispatch() or configure wait throws.
    static void closed(void* data, zwlr_layer_surface_v1*) {
        static_cast<Objects*>(data)->closed = true;
    }
    // Registered per buffer with that Buffer as data, so a release makes exactly that buffer
    // reusable.
    static void release(void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }

    // A seat gets a pointer only once one exists (asking earlier is a protocol error), and may
    // lose it again.
    static void capabilities(Objects* objects, wl_seat* seat, std::uint32_t capabilities) {
        // Called once from the constructor with the seat's current capabilities and again on each
        // change. A device is created only when absent and destroyed only when present, so
        // repeated calls with the same bits do nothing.
        const bool keyboard = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
        if (keyboard && objects->keyboard == nullptr) {
            objects->keyboard = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(objects->keyboard, &keyboard_listener(), objects);
        } else if (!keyboard && objects->keyboard != nullptr) {
            wl_keyboard_destroy(objects->keyboard);
            objects->keyboard = nullptr;
            // A destroyed keyboard sends no leave event, so focus is cleared by hand.
            objects->focused = false;
        }
        const bool pointer = (capabilities & WL_SEAT_CAPABILITY_POINTER) != 0;
        if (pointer && objects->pointer == nullptr) {
            objects->pointer = wl_seat_get_pointer(seat);
            wl_pointer_add_listener(objects->pointer, &pointer_listener(), objects);
        } else if (!pointer && objects->pointer != nullptr) {
            wl_pointer_destroy(objects->pointer);
            objects->pointer = nullptr;
            // Likewise, a destroyed pointer sends no leave, so inside is cleared here.
            objects->inside = false;
        }
    }
    // Declared here and defined after the listener tables further down, which name this struct's
    // members and so must come after it.
    static const wl_pointer_listener& pointer_listener();
    static const wl_keyboard_listener& keyboard_listener();

    // The keyboard's layout comes from the compositor as a keymap in a shared file.
    static void keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd,
                       std::uint32_t size) {
        // Every path closes fd, which the compositor hands to this client. A format other than XKB
        // text, or an empty size, leaves the previous keymap in use.
        auto* objects = static_cast<Objects*>(data);
        if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) {
            ::close(fd);
            return;
        }
        // The mapping is read-only and private, and stays valid after the descriptor is closed
        // right below.
        void* text = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (text == MAP_FAILED) return;
        // The context is made with the first keymap and kept for later ones; if it cannot be made,
        // no keymap is built.
        if (objects->xkb == nullptr) objects->xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        // strnlen stops at the first NUL within size, so the parser gets only the text and never
        // reads past the mapping.
        xkb_keymap* keymap =
            objects->xkb == nullptr
                ? nullptr
                : xkb_keymap_new_from_buffer(objects->xkb, static_cast<const char*>(text),
                                             strnlen(static_cast<const char*>(text), size),
                                             XKB_KEYMAP_FORMAT_TEXT_V1,
                                             XKB_KEYMAP_COMPILE_NO_FLAGS);
        ::munmap(text, size);
        if (keymap == nullptr) return;  // keys cannot be read; the pointer still works
        // The old keymap is replaced only once the new one has compiled. The old state goes first
        // because it refers to the old keymap, and the fresh state has no modifiers until the next
        // modifiers event.
        if (objects->key_state != nullptr) xkb_state_unref(objects->key_state);
        if (objects->keymap != nullptr) xkb_keymap_unref(objects->keymap);
        objects->keymap = keymap;
        objects->key_state = xkb_state_new(keymap);
    }
    static void key_enter(void* data, wl_keyboard*, std::uint32_t, wl_surface* surface,
                          wl_array*) {
        auto* objects = static_cast<Objects*>(data);
        // Focus counts only for this surface, not for other surfaces of the same client.
        if (surface == objects->surface) objects->focused = true;
    }
    static void key_leave(void* data, wl_keyboard*, std::uint32_t, wl_surface* surface) {
        auto* objects = static_cast<Objects*>(data);
        if (surface == objects->surface) objects->focused = false;
    }
    static void key(void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t code,
                    std::uint32_t state) {
        // Keys are read only while focused and once a keymap has produced a state; the 1024 cap
        // stops the queue from growing without end when no one drains it.
        auto* objects = static_cast<Objects*>(data);
        // Taken by every dispatch's caller; a bound all the same.
        if (!objects->focused || objects->key_state == nullptr || objects->keys.size() >= 1024) {
            return;
        }
        const xkb_keycode_t keycode = code + 8;  // evdev codes, as XKB numbers them
        LayerKeyEvent event;
        // A release carries keysym and modifiers but never text.
        event.press = state == WL_KEYBOARD_KEY_STATE_PRESSED;
        event.keysym = xkb_state_key_get_one_sym(objects->key_state, keycode);
        if (event.press) {
            // Filled only on a press; a return of 0 means the key types nothing, which leaves text
            // empty.
            char text[16] = {};
            if (xkb_state_key_get_utf8(objects->key_state, keycode, text, sizeof text) > 0) {
                event.text = text;
            }
        }
        // Modifiers are read as effective, so latched and locked ones count too, taken from the
        // masks the modifiers event last set.
        const auto active = [&](const char* name) {
            return xkb_state_mod_name_is_active(objects->key_state, name,
                                                XKB_STATE_MODS_EFFECTIVE) > 0;
        };
        event.shift = active(XKB_MOD_NAME_SHIFT);
        event.control = active(XKB_MOD_NAME_CTRL);
        event.alt = active(XKB_MOD_NAME_ALT);
        objects->keys.push_back(std::move(event));
    }
    // The compositor sends modifier masks apart from key events. Feeding them into the state is
    // what makes key() see Shift, Ctrl and Alt and makes keysym and text follow them. The group
    // goes in as the locked layout, with base and latched layouts zero.
    static void modifiers(void* data, wl_keyboard*, std::uint32_t, std::uint32_t depressed,
                          std::uint32_t latched, std::uint32_t locked, std::uint32_t group) {
        auto* objects = static_cast<Objects*>(data);
        // Masks arriving before any keymap are dropped; the next modifiers event sets them.
        if (objects->key_state == nullptr) return;
        xkb_state_update_mask(objects->key_state, depressed, latched, locked, 0, 0, group);
    }

    static void enter(void* data, wl_pointer*, std::uint32_t, wl_surface* surface, wl_fixed_t x,
                      wl_fixed_t y) {
        auto* objects = static_cast<Objects*>(data);
        // An enter on another surface of this client is ignored, which keeps inside tied to this
        // surface alone.
        if (surface != objects->surface) return;
        objects->inside = true;
        objects->x = wl_fixed_to_double(x);
        objects->y = wl_fixed_to_double(y);
        // Position is stored before the event is queued, so later button and axis events can reuse
        // it.
        objects->events.push_back(
            {LayerPointerEvent::Kind::enter, objects->x, objects->y, 0, 0});
    }
    static void leave(void* data, wl_pointer*, std::uint32_t, wl_surface* surface) {
        auto* objects = static_cast<Objects*>(data);
        if (surface != objects->surface) return;
        objects->inside = false;
        objects->events.push_back(
            {LayerPointerEvent::Kind::leave, objects->x, objects->y, 0, 0});
    }
    static void motion(void* data, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
        auto* objects = static_cast<Objects*>(data);
        if (!objects->inside) return;
        objects->x = wl_fixed_to_double(x);
        objects->y = wl_fixed_to_double(y);
        objects->events.push_back(
            {LayerPointerEvent::Kind::motion, objects->x, objects->y, 0, 0});
    }
    static void button(void* data, wl_pointer*, std::uint32_t, std::uint32_t, std::uint32_t code,
                       std::uint32_t state) {
        auto* objects = static_cast<Objects*>(data);
        if (!objects->inside) return;
        // Only the three main buttons are reported, as 1, 2 and 3; any other code, such as
        // BTN_SIDE, gives 0 and is dropped.
        const int which = code == BTN_LEFT ? 1 : code == BTN_MIDDLE ? 2 : code == BTN_RIGHT ? 3 : 0;
        if (which == 0) return;
        objects->events.push_back({state == WL_POINTER_BUTTON_STATE_PRESSED
                                        ? LayerPointerEvent::Kind::press
                                        : LayerPointerEvent::Kind::release,
                                    objects->x, objects->y, which, 0});
    }
    static void axis(void* data, wl_pointer*, std::uint32_t, std::uint32_t axis,
                     wl_fixed_t value) {
        auto* objects = static_cast<Objects*>(data);
        // Horizontal scrolling is dropped.
        if (!objects->inside || axis != WL_POINTER_AXIS_VERTICAL_SCROLL) return;
        const double amount = wl_fixed_to_double(value);
        // The amount is reduced to its sign, so a value of 10.0 and a value of 0.5 both become one
        // step of +1, and fast scrolls are not scaled.
        objects->events.push_back({LayerPointerEvent::Kind::wheel, objects->x, objects->y, 0,
                                   amount > 0 ? 1 : amount < 0 ? -1 : 0});
    }
};

namespace {

// Slot order follows each interface's event order in the protocol.
const zwlr_layer_surface_v1_listener LAYER_LISTENER{LayerSurface::Listeners::configure,
                                                    LayerSurface::Listeners::closed};
const wl_buffer_listener BUFFER_LISTENER{LayerSurface::Listeners::release};
// The seat is bound at version 1: the later pointer events never come.
const wl_pointer_listener POINTER_LISTENER{
    LayerSurface::Listeners::enter, LayerSurface::Listeners::leave,
    LayerSurface::Listeners::motion, LayerSurface::Listeners::button,
    LayerSurface::Listeners::axis, nullptr, nullptr, nullptr, nullptr, nullptr};

// Bound at version 1 too: no repeat information comes (nor is a key repeated here).
const wl_keyboard_listener KEYBOARD_LISTENER{
    LayerSurface::Listeners::keymap, LayerSurface::Listeners::key_enter,
    LayerSurface::Listeners::key_leave, LayerSurface::Listeners::key,
    LayerSurface::Listeners::modifiers, nullptr};

// Keeps a side in 1..MAX_SIDE: 0 or a negative side becomes 1, and 5000 becomes 4096. A buffer is
// therefore never empty and holds at most 4096*4*4096 bytes.
int clamp_side(int side) {
    return std::clamp(side, 1, MAX_SIDE);
}

}  // namespace

const wl_pointer_listener& LayerSurface::Listeners::pointer_listener() {
    return POINTER_LISTENER;
}

const wl_keyboard_listener& LayerSurface::Listeners::keyboard_listener() {
    return KEYBOARD_LISTENER;
}

// Sides are clamped and a negative margin becomes 0 before anything is sent, so set_size and
// set_margin get the same values place() later reports.
LayerSurface::LayerSurface(const std::string& display_name, int width, int height, int margin)
    : connection_(std::make_unique<Connection>(display_name)),
      objects_(std::make_unique<Objects>()),
      width_(clamp_side(width)),
      height_(clamp_side(height)),
      margin_(std::max(0, margin)) {
    Connection& c = *connection_;
    // All three globals are needed: the compositor to make the surface, the layer shell to give it
    // its role, and shm for its buffers.
    if (c.layer_shell() == nullptr || c.compositor() == nullptr || c.shm() == nullptr) {
        throw PlatformError("O compositor Wayland não oferece camadas sobre a tela (layer shell)");
    }
    // With no output known, a null output lets the compositor choose one, and place() then returns
    // an empty rectangle.
    wl_output* output = c.outputs().empty() ? nullptr : c.outputs().front().output;
    objects_->surface = wl_compositor_create_surface(c.compositor());
    objects_->layer = zwlr_layer_shell_v1_get_layer_surface(
        c.layer_shell(), objects_->surface, output, ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY,
        "ondalume-owner-panel");
    // The listener is added before the first commit, so the configure that answers that commit
    // cannot be missed.
    zwlr_layer_surface_v1_add_listener(objects_->layer, &LAYER_LISTENER, objects_.get());
    zwlr_layer_surface_v1_set_size(objects_->layer, static_cast<std::uint32_t>(width_),
                                   static_cast<std::uint32_t>(height_));
    zwlr_layer_surface_v1_set_anchor(
        objects_->layer, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
    // The order is top, right, bottom, left; with the top and right anchors only the first two
    // take effect.
    zwlr_layer_surface_v1_set_margin(objects_->layer, margin_, margin_, 0, 0);
    // No keyboard until asked: some compositors hand an overlay surface that wants it on demand
    // the keyboard as soon as it shows, away from the window the person types in.
    zwlr_layer_surface_v1_set_keyboard_interactivity(
        objects_->layer, ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
    wl_surface_commit(objects_->surface);  // no buffer: the compositor answers with a configure
    // Without a seat the surface still shows pictures but gets no input.
    if (wl_seat* seat = c.seat(); seat != nullptr) {
        Objects* objects = objects_.get();
        // The current capabilities are applied at once, and every later change arrives through
        // watch_seat. The lambda holds the raw Objects pointer, which the destructor unhooks
        // before Objects goes away.
        Listeners::capabilities(objects, seat, c.seat_capabilities());
        c.watch_seat([objects, seat](std::uint32_t capabilities) {
            Listeners::capabilities(objects, seat, capabilities);
        });
    }
    // The wait comes last because the commit and the listener must already be in place; a close
    // during it throws out of the constructor.
    _wait_configured();
}

// The seat watch is cleared first so no capabilities call reaches objects being destroyed. Input
// devices and XKB state go next, then the layer surface before the wl_surface it was made from,
// then the buffers. A final flush sends the destroy requests to the compositor.
LayerSurface::~LayerSurface() {
    connection_->watch_seat({});
    if (objects_->pointer != nullptr) wl_pointer_destroy(objects_->pointer);
    if (objects_->keyboard != nullptr) wl_keyboard_destroy(objects_->keyboard);
    if (objects_->key_state != nullptr) xkb_state_unref(objects_->key_state);
    if (objects_->keymap != nullptr) xkb_keymap_unref(objects_->keymap);
    if (objects_->xkb != nullptr) xkb_context_unref(objects_->xkb);
    if (objects_->layer != nullptr) zwlr_layer_surface_v1_destroy(objects_->layer);
    if (objects_->surface != nullptr) wl_surface_destroy(objects_->surface);
    objects_->buffers.clear();
    connection_->flush_now();
}

void LayerSurface::_wait_configured() {
    // dispatch_until runs the event queue until the predicate holds, and a close also ends the
    // wait.
    connection_->dispatch_until([&] { return objects_->configured || objects_->closed; });
    if (objects_->closed) {
        throw PlatformError("O compositor Wayland fechou o painel de acesso");
    }
}

// Drops idle buffers of a stale size, hands out the first idle buffer left, otherwise waits for a
// release when three or more are busy, and otherwise makes a new one. For example, after a resize
// from 300x200 to 300x240, idle 300x200 buffers go at once, and busy ones go on a later call once
// released.
LayerSurface::Buffer& LayerSurface::_free_buffer(int width, int height) {
    auto& buffers = objects_->buffers;
    // Buffers of another size are dropped once the compositor let go of them.
    std::erase_if(buffers, [&](const std::unique_ptr<Buffer>& b) {
        return !b->busy && (b->width != width || b->height != height);
    });
    for (auto& b : buffers) {
        if (!b->busy) return *b;
    }
    // Three busy buffers is the point to wait rather than grow; if the wait ends with all still
    // busy, a new buffer is made anyway below.
    if (buffers.size() >= 3) {
        // The compositor holds every buffer: wait (bounded) until it lets one go.
        connection_->dispatch_until([&] {
            return std::any_of(buffers.begin(), buffers.end(),
                               [](const std::unique_ptr<Buffer>& b) { return !b->busy; });
        });
        for (auto& b : buffers) {
            if (!b->busy) return *b;
        }
    }
    auto made = std::make_unique<Buffer>();
    made->width = width;
    made->height = height;
    // The size is computed in size_t; at most 4096*4*4096 = 67108864 bytes, which also fits the
    // int32 the pool takes.
    made->size = static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(height);
    // An anonymous memory file gives the compositor a descriptor through which it maps the same
    // pages; MFD_CLOEXEC keeps it out of child programs.
    made->fd = ::memfd_create("ondalume-panel", MFD_CLOEXEC);
    // On failure the half-built Buffer is freed by its unique_ptr, which closes any fd it got.
    if (made->fd < 0 || ::ftruncate(made->fd, static_cast<off_t>(made->size)) != 0) {
        throw PlatformError("Não foi possível reservar memória para o painel de acesso");
    }
    void* mapped = ::mmap(nullptr, made->size, PROT_READ | PROT_WRITE, MAP_SHARED, made->fd, 0);
    if (mapped == MAP_FAILED) {
        throw PlatformError("Não foi possível reservar memória para o painel de acesso");
    }
    made->pixels = static_cast<std::uint8_t*>(mapped);
    // The pool is needed only to create the buffer. Destroying it right after leaves the buffer
    // and its memory usable.
    wl_shm_pool* pool = wl_shm_create_pool(connection_->shm(), made->fd,
                                           static_cast<std::int32_t>(made->size));
    made->buffer =
        wl_shm_pool_create_buffer(pool, 0, width, height, width * 4, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    // The listener gets this Buffer's address, stable as long as its unique_ptr lives.
    wl_buffer_add_listener(made->buffer, &BUFFER_LISTENER, made.get());
    buffers.push_back(std::move(made));
    return *buffers.back();
}

// The copy reads width*4 bytes from each of height rows, stride bytes apart, after both sides are
// clamped. Rows go one by one because the caller's stride may be larger than width*4.
void LayerSurface::show(const std::uint8_t* pixels, int width, int height, int stride) {
    if (objects_->closed) {
        throw PlatformError("O compositor Wayland fechou o painel de acesso");
    }
    width = clamp_side(width);
    height = clamp_side(height);
    // A new size goes out with the same commit as the new buffer; with the top-right anchor, that
    // corner stays in place.
    if (width != width_ || height != height_) {
        width_ = width;
        height_ = height;
        zwlr_layer_surface_v1_set_size(objects_->layer, static_cast<std::uint32_t>(width),
                                       static_cast<std::uint32_t>(height));
    }
    Buffer& buffer = _free_buffer(width, height);
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    for (int y = 0; y < height; ++y) {
        std::memcpy(buffer.pixels + row * static_cast<std::size_t>(y),
                    pixels + static_cast<std::size_t>(stride) * static_cast<std::size_t>(y), row);
    }
    wl_surface_attach(objects_->surface, buffer.buffer, 0, 0);
    wl_surface_damage(objects_->surface, 0, 0, width, height);
    wl_surface_commit(objects_->surface);
    // Marked busy only after the commit; the release that clears it arrives in a later read of
    // events.
    buffer.busy = true;
    connection_->refresh();  // the compositor has it, and any configure it sent is answered
    // refresh() may have read a closed event, in which case the picture just committed is not
    // shown.
    if (objects_->closed) {
        throw PlatformError("O compositor Wayland fechou o painel de acesso");
    }
}

// Computed from the first output's layout rectangle, the same output the surface asked for. For
// example, an output at 0,0 of width 1920, with margin 16 and width 320, gives x = 1920-16-320 =
// 1584 and y = 16.
DesktopRect LayerSurface::place() const {
    const auto& outputs = connection_->outputs();
    if (outputs.empty()) {
        return {};
    }
    const Output& output = outputs.front();
    return {output.x + output.width - margin_ - width_, output.y + margin_, width_, height_};
}

int LayerSurface::fd() const {
    // The display connection's descriptor becomes readable when the compositor has written
    // something, which is when dispatch() should run.
    return wl_display_get_fd(connection_->display());
}

std::vector<LayerPointerEvent> LayerSurface::dispatch() {
    // poll_events reads and handles what arrived without blocking; the listeners fill both queues,
    // but only the pointer queue is handed over here.
    connection_->poll_events();
    if (objects_->closed) {
        throw PlatformError("O compositor Wayland fechou o painel de acesso");
    }
    // Swapped out, which leaves an empty queue for the next round.
    return std::exchange(objects_->events, {});
}

std::vector<LayerKeyEvent> LayerSurface::take_keys() {
    // Key events queue apart from pointer events, so a caller can drain them at its own pace.
    return std::exchange(objects_->keys, {});
}

// Covers input that show() read while refreshing: the descriptor will not signal it again, so the
// caller should dispatch without waiting.
bool LayerSurface::input_waiting() const {
    return !objects_->events.empty() || !objects_->keys.empty();
}

bool LayerSurface::has_keyboard() const {
    return objects_->focused;
}

void LayerSurface::take_keyboard(bool take) {
    // On-demand interactivity came with version 4; on older layer shells the surface keeps no
    // keyboard and the call does nothing.
    if (zwlr_layer_surface_v1_get_version(objects_->layer) < 4) {
        return;
    }
    zwlr_layer_surface_v1_set_keyboard_interactivity(
        objects_->layer, take ? ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_ON_DEMAND
                              : ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
    // Keyboard interactivity is double-buffered surface state, so it takes effect only with this
    // commit.
    wl_surface_commit(objects_->surface);
    if (!take) {
        objects_->focused = false;  // no key of theirs is taken from here on
    }
    // Flushed now so the request reaches the compositor without waiting for the next show() or
    // dispatch().
    connection_->flush_now();
}

}  // namespace ondalume::wayland
