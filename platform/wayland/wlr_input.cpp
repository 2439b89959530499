#include "platform/wayland/wlr_input.hpp"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/key_names.hpp"
#include "platform/platform_error.hpp"
#include "platform/wayland/virtual-keyboard-unstable-v1-client-protocol.h"
#include "platform/wayland/wayland_connection.hpp"
#include "platform/wayland/wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "platform/x11/x11_keysyms.hpp"

namespace ondalume {
namespace {

using x11::KeySymValue;

// XKB keycodes are evdev codes plus 8; the keymap spans the whole range XKB allows.
constexpr int EVDEV_OFFSET = 8;
constexpr int FIRST_KEYCODE = 9;
constexpr int LAST_KEYCODE = 255;

// The wheel notch wl_pointer reports for one step of a mouse wheel, in its axis units.
constexpr double WHEEL_STEP_VALUE = 15.0;

constexpr std::uint32_t WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1_VALUE = 1;
constexpr std::uint32_t WL_POINTER_AXIS_VERTICAL = 0;
constexpr std::uint32_t WL_POINTER_AXIS_SOURCE_WHEEL_VALUE = 0;

struct Modifier {
    HostKey key;
    KeySymValue keysym;
    const char* xkb_modifier;
};

// The modifiers sit on fixed keycodes from FIRST_KEYCODE on.
constexpr KeySymValue XK_SHIFT_L = 0xffe1;
constexpr KeySymValue XK_CONTROL_L = 0xffe3;
constexpr KeySymValue XK_ALT_L = 0xffe9;
constexpr KeySymValue XK_SUPER_L = 0xffeb;
const Modifier MODIFIERS[] = {{HostKey::shift, XK_SHIFT_L, "Shift"},
                              {HostKey::ctrl, XK_CONTROL_L, "Control"},
                              {HostKey::alt, XK_ALT_L, "Mod1"},
                              {HostKey::win, XK_SUPER_L, "Mod4"}};
constexpr int SHIFT_KEYCODE = FIRST_KEYCODE;

std::uint32_t now_ms() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::string keysym_name(KeySymValue keysym) {
    char name[64];
    if (xkb_keysym_get_name(static_cast<xkb_keysym_t>(keysym), name, sizeof name) <= 0) {
        return "NoSymbol";
    }
    return name;
}

// One keycode of the injector's keymap: its keysyms on level 1 and 2 (the same for a key with
// one level).
struct Slot {
    KeySymValue lower = 0;
    KeySymValue upper = 0;
    std::uint64_t last_used = 0;
};

struct XkbContextDeleter {
    void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct XkbKeymapDeleter {
    void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct XkbStateDeleter {
    void operator()(xkb_state* s) const { xkb_state_unref(s); }
};

}  // namespace

struct WlrInputInjector::Impl {
    explicit Impl(const std::string& display_name) : connection(display_name) {}

    ~Impl() {
        // Sent, not waited for: quitting does not wait on the compositor.
        if (keyboard != nullptr) zwp_virtual_keyboard_v1_destroy(keyboard);
        if (pointer != nullptr) zwlr_virtual_pointer_v1_destroy(pointer);
        connection.flush_now();
    }

    std::mutex mutex;
    wayland::Connection connection;
    zwlr_virtual_pointer_v1* pointer = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;

    std::unique_ptr<xkb_context, XkbContextDeleter> context;
    std::unique_ptr<xkb_keymap, XkbKeymapDeleter> keymap;
    std::unique_ptr<xkb_state, XkbStateDeleter> state;
    std::map<int, Slot> slots;  // keycode → keysyms
    std::uint64_t uses = 0;
    std::set<int> pressed_keys;
    std::set<std::uint32_t> pressed_buttons;
    std::optional<Point> position;
    std::uint32_t sent_mods[4] = {UINT32_MAX, 0, 0, 0};

    struct Bounds {
        int left = 0;
        int top = 0;
        int width = 0;
        int height = 0;
    };

    Bounds bounds() const {
        const auto monitors = connection.monitors();
        if (monitors.empty()) {
            throw PlatformError("Nenhuma tela disponível");
        }
        int left = INT_MAX;
        int top = INT_MAX;
        int right = INT_MIN;
        int bottom = INT_MIN;
        for (const MonitorGeometry& m : monitors) {
            left = std::min(left, m.left);
            top = std::min(top, m.top);
            right = std::max(right, m.left + m.width);
            bottom = std::max(bottom, m.top + m.height);
        }
        return {left, top, right - left, bottom - top};
    }

    // The keymap text for the current slots, checked by xkbcommon, which also gives the text
    // sent (whole, with nothing left to look up on the compositor's side).
    void upload_keymap() {
        std::string text =
            "xkb_keymap {\nxkb_keycodes \"ondalume\" {\n minimum = 8;\n maximum = 255;\n";
        for (const auto& [code, slot] : slots) {
            text += " <K" + std::to_string(code) + "> = " + std::to_string(code) + ";\n";
        }
        text +=
            "};\nxkb_types \"ondalume\" { include \"complete\" };\n"
            "xkb_compat \"ondalume\" { include \"complete\" };\n"
            "xkb_symbols \"ondalume\" {\n";
        for (const auto& [code, slot] : slots) {
            const std::string name = "<K" + std::to_string(code) + ">";
            if (slot.lower != slot.upper) {
                text += " key " + name + " { type = \"ALPHABETIC\", [ " +
                        keysym_name(slot.lower) + ", " + keysym_name(slot.upper) + " ] };\n";
            } else {
                text += " key " + name + " { type = \"ONE_LEVEL\", [ " +
                        keysym_name(slot.lower) + " ] };\n";
            }
        }
        for (std::size_t i = 0; i < std::size(MODIFIERS); ++i) {
            text += std::string(" modifier_map ") + MODIFIERS[i].xkb_modifier + " { <K" +
                    std::to_string(FIRST_KEYCODE + static_cast<int>(i)) + "> };\n";
        }
        text += "};\n};\n";

        std::unique_ptr<xkb_keymap, XkbKeymapDeleter> built(xkb_keymap_new_from_string(
            context.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
        if (!built) {
            throw PlatformError("Não foi possível montar o mapa de teclado");
        }
        std::unique_ptr<char, decltype(&std::free)> resolved(
            xkb_keymap_get_as_string(built.get(), XKB_KEYMAP_FORMAT_TEXT_V1), &std::free);
        if (!resolved) {
            throw PlatformError("Não foi possível montar o mapa de teclado");
        }
        const std::size_t size = std::strlen(resolved.get()) + 1;
        const int fd = ::memfd_create("ondalume-keymap", MFD_CLOEXEC);
        if (fd < 0) {
            throw PlatformError("Não foi possível montar o mapa de teclado");
        }
        std::size_t written = 0;
        while (written < size) {
            const ssize_t n = ::write(fd, resolved.get() + written, size - written);
            if (n <= 0) {
                ::close(fd);
                throw PlatformError("Não foi possível montar o mapa de teclado");
            }
            written += static_cast<std::size_t>(n);
        }
        zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1_VALUE, fd,
                                       static_cast<std::uint32_t>(size));
        ::close(fd);  // libwayland sends a duplicate

        // A fresh state for the new keymap, with the keys still held pressed in it (keycodes
        // keep their places, so the held ones mean what they meant).
        keymap = std::move(built);
        state.reset(xkb_state_new(keymap.get()));
        for (int code : pressed_keys) {
            xkb_state_update_key(state.get(), static_cast<xkb_keycode_t>(code), XKB_KEY_DOWN);
        }
        sent_mods[0] = UINT32_MAX;
        send_modifiers();
    }

    void send_modifiers() {
        const std::uint32_t mods[4] = {
            xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_DEPRESSED),
            xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_LATCHED),
            xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_LOCKED),
            xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE)};
        if (std::equal(std::begin(mods), std::end(mods), std::begin(sent_mods))) {
            return;
        }
        std::copy(std::begin(mods), std::end(mods), std::begin(sent_mods));
        zwp_virtual_keyboard_v1_modifiers(keyboard, mods[0], mods[1], mods[2], mods[3]);
    }

    void send_key(int code, bool down) {
        zwp_virtual_keyboard_v1_key(keyboard, now_ms(), static_cast<std::uint32_t>(code - EVDEV_OFFSET),
                                    down ? WL_KEYBOARD_KEY_STATE_PRESSED
                                         : WL_KEYBOARD_KEY_STATE_RELEASED);
        xkb_state_update_key(state.get(), static_cast<xkb_keycode_t>(code),
                             down ? XKB_KEY_DOWN : XKB_KEY_UP);
        if (down) {
            pressed_keys.insert(code);
        } else {
            pressed_keys.erase(code);
        }
        send_modifiers();
    }

    // The keycode whose keysyms are (lower, upper), added to the keymap when missing. Returns
    // 0 when the keymap is full of keys held down.
    int keycode_for(KeySymValue lower, KeySymValue upper, bool& keymap_changed) {
        for (auto& [code, slot] : slots) {
            if (slot.lower == lower && slot.upper == upper) {
                slot.last_used = ++uses;
                return code;
            }
        }
        int code = 0;
        for (int candidate = FIRST_KEYCODE; candidate <= LAST_KEYCODE; ++candidate) {
            if (slots.count(candidate) == 0) {
                code = candidate;
                break;
            }
        }
        if (code == 0) {
            // Full: the key used longest ago that is neither a modifier nor held gives its place.
            std::uint64_t oldest = UINT64_MAX;
            for (const auto& [candidate, slot] : slots) {
                if (candidate < FIRST_KEYCODE + static_cast<int>(std::size(MODIFIERS)) ||
                    pressed_keys.count(candidate) != 0) {
                    continue;
                }
                if (slot.last_used < oldest) {
                    oldest = slot.last_used;
                    code = candidate;
                }
            }
            if (code == 0) {
                return 0;
            }
        }
        slots[code] = Slot{lower, upper, ++uses};
        keymap_changed = true;
        return code;
    }

    void wait() { connection.refresh(); }
    void release_all();
};

WlrInputInjector::WlrInputInjector(const std::string& display_name)
    : impl_(std::make_unique<Impl>(display_name)) {
    Impl& impl = *impl_;
    wayland::Connection& connection = impl.connection;
    if (connection.virtual_pointer() == nullptr || connection.virtual_keyboard() == nullptr ||
        connection.seat() == nullptr) {
        throw PlatformError("O compositor Wayland não permite controlar o mouse e o teclado");
    }
    impl.pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(
        connection.virtual_pointer(), connection.seat());
    impl.keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(
        connection.virtual_keyboard(), connection.seat());
    impl.context.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!impl.context) {
        throw PlatformError("Não foi possível montar o mapa de teclado");
    }
    // The modifiers, then what a keyboard usually types, so that everyday typing never
    // changes the keymap.
    for (std::size_t i = 0; i < std::size(MODIFIERS); ++i) {
        impl.slots[FIRST_KEYCODE + static_cast<int>(i)] =
            Slot{MODIFIERS[i].keysym, MODIFIERS[i].keysym, 0};
    }
    bool changed = false;
    for (char32_t c = 0x20; c < 0x7F; ++c) {
        if (const auto target = x11::key_target({HostKey::character, 0, c})) {
            impl.keycode_for(target->lower, target->upper, changed);
        }
    }
    for (HostKey named : {HostKey::enter, HostKey::esc, HostKey::backspace, HostKey::tab,
                          HostKey::del, HostKey::insert, HostKey::home, HostKey::end,
                          HostKey::page_up, HostKey::page_down, HostKey::left, HostKey::right,
                          HostKey::up, HostKey::down}) {
        if (const auto target = x11::key_target({named, 0, 0})) {
            impl.keycode_for(target->lower, target->upper, changed);
        }
    }
    impl.upload_keymap();
    impl.wait();
}

WlrInputInjector::~WlrInputInjector() {
    // Every held key and button comes up; the requests are sent without waiting for the
    // compositor, so that quitting stays quick.
    std::lock_guard lock(impl_->mutex);
    impl_->release_all();
}

std::optional<Point> WlrInputInjector::pointer_position() {
    std::lock_guard lock(impl_->mutex);
    return impl_->position;
}

ScreenSize WlrInputInjector::screen_size() {
    std::lock_guard lock(impl_->mutex);
    impl_->connection.refresh();
    const auto bounds = impl_->bounds();
    return {bounds.width, bounds.height};
}

void WlrInputInjector::move_to(int x, int y) {
    std::lock_guard lock(impl_->mutex);
    Impl& impl = *impl_;
    const auto bounds = impl.bounds();
    x = std::clamp(x, bounds.left, bounds.left + bounds.width - 1);
    y = std::clamp(y, bounds.top, bounds.top + bounds.height - 1);
    zwlr_virtual_pointer_v1_motion_absolute(
        impl.pointer, now_ms(), static_cast<std::uint32_t>(x - bounds.left),
        static_cast<std::uint32_t>(y - bounds.top), static_cast<std::uint32_t>(bounds.width),
        static_cast<std::uint32_t>(bounds.height));
    zwlr_virtual_pointer_v1_frame(impl.pointer);
    impl.position = Point{x, y};
    impl.wait();
}

void WlrInputInjector::button(MouseButton which, bool down) {
    std::lock_guard lock(impl_->mutex);
    Impl& impl = *impl_;
    const std::uint32_t code = which == MouseButton::left ? BTN_LEFT : BTN_RIGHT;
    zwlr_virtual_pointer_v1_button(impl.pointer, now_ms(), code,
                                   down ? WL_POINTER_BUTTON_STATE_PRESSED
                                        : WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(impl.pointer);
    if (down) {
        impl.pressed_buttons.insert(code);
    } else {
        impl.pressed_buttons.erase(code);
    }
    impl.wait();
}

void WlrInputInjector::wheel(int steps) {
    steps = std::clamp(steps, -MAX_WHEEL_STEPS, MAX_WHEEL_STEPS);
    if (steps == 0) {
        return;
    }
    std::lock_guard lock(impl_->mutex);
    Impl& impl = *impl_;
    // Up (positive) is a negative value on Wayland's vertical axis.
    const int direction = steps > 0 ? -1 : 1;
    for (int i = 0; i < std::abs(steps); ++i) {
        zwlr_virtual_pointer_v1_axis_source(impl.pointer, WL_POINTER_AXIS_SOURCE_WHEEL_VALUE);
        zwlr_virtual_pointer_v1_axis_discrete(impl.pointer, now_ms(), WL_POINTER_AXIS_VERTICAL,
                                              wl_fixed_from_double(direction * WHEEL_STEP_VALUE),
                                              direction);
        zwlr_virtual_pointer_v1_frame(impl.pointer);
    }
    impl.wait();
}

bool WlrInputInjector::key(std::string_view host_key_name, bool down) {
    const auto target = x11::key_target(host_key_name);
    if (!target) {
        return false;
    }
    std::lock_guard lock(impl_->mutex);
    Impl& impl = *impl_;
    bool changed = false;
    const int code = impl.keycode_for(target->lower, target->upper, changed);
    if (code == 0) {
        return false;
    }
    if (changed) {
        impl.upload_keymap();
    }
    // A capital of a two-case key needs Shift on its press; one not held already is pressed
    // around it.
    const bool capital = target->lower != target->upper && target->keysym == target->upper;
    const bool add_shift =
        down && capital &&
        (xkb_state_mod_name_is_active(impl.state.get(), XKB_MOD_NAME_SHIFT,
                                      XKB_STATE_MODS_EFFECTIVE) <= 0);
    if (add_shift) {
        impl.send_key(SHIFT_KEYCODE, true);
    }
    impl.send_key(code, down);
    if (add_shift) {
        impl.send_key(SHIFT_KEYCODE, false);
    }
    impl.wait();
    return true;
}

void WlrInputInjector::release_all() {
    std::lock_guard lock(impl_->mutex);
    impl_->release_all();
    impl_->wait();
}

void WlrInputInjector::Impl::release_all() {
    Impl& impl = *this;
    const std::vector<int> keys(impl.pressed_keys.begin(), impl.pressed_keys.end());
    for (int code : keys) {
        impl.send_key(code, false);
    }
    const std::vector<std::uint32_t> buttons(impl.pressed_buttons.begin(),
                                             impl.pressed_buttons.end());
    for (std::uint32_t code : buttons) {
        zwlr_virtual_pointer_v1_button(impl.pointer, now_ms(), code,
                                       WL_POINTER_BUTTON_STATE_RELEASED);
        zwlr_virtual_pointer_v1_frame(impl.pointer);
    }
    impl.pressed_buttons.clear();
}

}  // namespace ondalume
