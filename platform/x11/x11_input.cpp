#include "platform/x11/x11_input.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/key_names.hpp"
#include "platform/platform_error.hpp"
#include "platform/x11/x11_display.hpp"
#include "platform/x11/x11_keysyms.hpp"

namespace ondalume {

namespace {

constexpr unsigned BUTTON_LEFT = 1;
constexpr unsigned BUTTON_RIGHT = 3;
constexpr unsigned BUTTON_WHEEL_UP = 4;
constexpr unsigned BUTTON_WHEEL_DOWN = 5;

struct ModifierKeycodes {
    std::vector<int> all;
    std::vector<int> shift;
};

}  // namespace

struct X11InputInjector::Impl {
    explicit Impl(const std::string& display_name);

    void sync_checked();
    x11::CoreKeymap fetch_keymap();
    ModifierKeycodes modifier_keycodes();
    std::vector<int> held_down(const std::vector<int>& keycodes);
    void fake_key(int keycode, bool down);
    std::optional<x11::KeyLocation> place_on_spare(const x11::CoreKeymap& keymap,
                                                   const x11::KeyTarget& target);
    bool press(const x11::KeyTarget& target);
    void release(const x11::KeyTarget& target);
    void release_all();
    void restore_spares();

    x11::DisplayConnection display;
    std::mutex mutex;

    std::map<x11::KeySymValue, int> held_keys;  // keysym pressed → keycode it was pressed on
    std::vector<unsigned> held_buttons;

    // Spare keycodes, found on first need, with the keysym pair each one was given and when it
    // was last used (the least recently used one is taken for the next missing character).
    struct Spare {
        int keycode = 0;
        x11::KeySymValue lower = 0;
        x11::KeySymValue upper = 0;
        bool assigned = false;
        std::uint64_t last_use = 0;
    };
    std::optional<std::vector<Spare>> spares;
    std::uint64_t use_counter = 0;
};

X11InputInjector::Impl::Impl(const std::string& display_name) : display(display_name) {
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor) == 0) {
        throw PlatformError("A extensão XTEST não está disponível na tela X11");
    }
    // Injected input must not wait behind another client's server grab.
    XTestGrabControl(display.get(), True);
    sync_checked();
}

void X11InputInjector::Impl::sync_checked() {
    if (display.sync_and_take_error() != 0) {
        throw PlatformError("A tela X11 recusou a entrada injetada");
    }
}

x11::CoreKeymap X11InputInjector::Impl::fetch_keymap() {
    int min_keycode = 0;
    int max_keycode = 0;
    XDisplayKeycodes(display.get(), &min_keycode, &max_keycode);
    const int count = max_keycode - min_keycode + 1;
    int per_keycode = 0;
    x11::CoreKeymap keymap;
    keymap.min_keycode = min_keycode;
    KeySym* syms =
        XGetKeyboardMapping(display.get(), static_cast<KeyCode>(min_keycode), count, &per_keycode);
    display.throw_if_lost();
    if (syms != nullptr) {
        keymap.syms_per_keycode = per_keycode;
        keymap.syms.assign(syms, syms + static_cast<std::ptrdiff_t>(count) * per_keycode);
        XFree(syms);
    }
    return keymap;
}

ModifierKeycodes X11InputInjector::Impl::modifier_keycodes() {
    ModifierKeycodes result;
    XModifierKeymap* map = XGetModifierMapping(display.get());
    display.throw_if_lost();
    if (map == nullptr) {
        return result;
    }
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int i = 0; i < map->max_keypermod; ++i) {
            const int keycode = map->modifiermap[modifier * map->max_keypermod + i];
            if (keycode != 0) {
                result.all.push_back(keycode);
                if (modifier == ShiftMapIndex) {
                    result.shift.push_back(keycode);
                }
            }
        }
    }
    XFreeModifiermap(map);
    return result;
}

std::vector<int> X11InputInjector::Impl::held_down(const std::vector<int>& keycodes) {
    char state[32] = {};
    XQueryKeymap(display.get(), state);
    display.throw_if_lost();
    std::vector<int> down;
    for (int keycode : keycodes) {
        if (keycode >= 0 && keycode < 256 &&
            (static_cast<unsigned char>(state[keycode / 8]) & (1u << (keycode % 8))) != 0) {
            down.push_back(keycode);
        }
    }
    return down;
}

void X11InputInjector::Impl::fake_key(int keycode, bool down) {
    XTestFakeKeyEvent(display.get(), static_cast<unsigned>(keycode), down ? True : False,
                      CurrentTime);
}

std::optional<x11::KeyLocation> X11InputInjector::Impl::place_on_spare(
    const x11::CoreKeymap& keymap, const x11::KeyTarget& target) {
    if (!spares) {
        spares.emplace();
        for (int keycode : x11::spare_keycodes(keymap, modifier_keycodes().all)) {
            spares->push_back({keycode});
        }
    }
    Spare* chosen = nullptr;
    for (Spare& spare : *spares) {
        const bool held = std::any_of(held_keys.begin(), held_keys.end(), [&](const auto& entry) {
            return entry.second == spare.keycode;
        });
        // Still ours: empty, or carrying what this injector put there. A keyboard layout loaded
        // meanwhile may have given the keycode a real key; that one is left alone.
        const auto levels = x11::group1_levels(keymap, spare.keycode);
        const bool empty = keymap.at(spare.keycode, 0) == 0 && keymap.at(spare.keycode, 1) == 0;
        const bool ours =
            spare.assigned && levels.first == spare.lower && levels.second == spare.upper;
        if (held || !(empty || ours)) {
            continue;
        }
        if (chosen == nullptr || spare.last_use < chosen->last_use) {
            chosen = &spare;
        }
    }
    if (chosen == nullptr) {
        return std::nullopt;
    }
    KeySym syms[2] = {target.lower, target.upper};
    display.take_error();
    XChangeKeyboardMapping(display.get(), chosen->keycode, 2, syms, 1);
    if (display.sync_and_take_error() != 0) {
        return std::nullopt;
    }
    chosen->lower = target.lower;
    chosen->upper = target.upper;
    chosen->assigned = true;
    chosen->last_use = ++use_counter;
    const bool second_level = target.keysym == target.upper && target.lower != target.upper;
    return x11::KeyLocation{chosen->keycode, second_level ? 1 : 0};
}

bool X11InputInjector::Impl::press(const x11::KeyTarget& target) {
    const x11::CoreKeymap keymap = fetch_keymap();
    auto location = x11::find_keysym(keymap, target.keysym);
    if (location && spares) {
        for (Spare& spare : *spares) {
            if (spare.keycode == location->keycode) {
                spare.last_use = ++use_counter;
            }
        }
    }
    if (!location) {
        location = place_on_spare(keymap, target);
        if (!location) {
            return false;
        }
    }
    const int keycode = location->keycode;
    if (target.shift == x11::ShiftRule::level) {
        const ModifierKeycodes modifiers = modifier_keycodes();
        const std::vector<int> shift_down = held_down(modifiers.shift);
        if (location->level == 1 && shift_down.empty() && !modifiers.shift.empty()) {
            fake_key(modifiers.shift.front(), true);
            fake_key(keycode, true);
            fake_key(modifiers.shift.front(), false);
        } else if (location->level == 0 && !shift_down.empty()) {
            for (int shift : shift_down) {
                fake_key(shift, false);
            }
            fake_key(keycode, true);
            for (int shift : shift_down) {
                fake_key(shift, true);
            }
        } else {
            fake_key(keycode, true);
        }
    } else {
        fake_key(keycode, true);
    }
    held_keys[target.keysym] = keycode;
    sync_checked();
    return true;
}

void X11InputInjector::Impl::release(const x11::KeyTarget& target) {
    int keycode = 0;
    if (const auto held = held_keys.find(target.keysym); held != held_keys.end()) {
        keycode = held->second;
        held_keys.erase(held);
    } else {
        // Not pressed through this injector (pressed by the person at the computer, or the press
        // was lost): release the key that carries the keysym, if any.
        const auto location = x11::find_keysym(fetch_keymap(), target.keysym);
        if (!location) {
            return;
        }
        keycode = location->keycode;
    }
    fake_key(keycode, false);
    sync_checked();
}

void X11InputInjector::Impl::release_all() {
    for (const auto& [keysym, keycode] : held_keys) {
        fake_key(keycode, false);
    }
    held_keys.clear();
    for (unsigned button : held_buttons) {
        XTestFakeButtonEvent(display.get(), button, False, CurrentTime);
    }
    held_buttons.clear();
    sync_checked();
}

void X11InputInjector::Impl::restore_spares() {
    if (!spares) {
        return;
    }
    for (const Spare& spare : *spares) {
        if (spare.assigned) {
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(display.get(), spare.keycode, 1, &none, 1);
        }
    }
    XSync(display.get(), False);
}

X11InputInjector::X11InputInjector(const std::string& display_name)
    : impl_(std::make_unique<Impl>(display_name)) {}

X11InputInjector::~X11InputInjector() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->display.lost()) {
        return;
    }
    try {
        impl_->release_all();
    } catch (const PlatformError&) {
        // The display is going away; nothing is left to release.
    }
    impl_->restore_spares();
}

std::optional<Point> X11InputInjector::pointer_position() {
    std::lock_guard lock(impl_->mutex);
    Display* dpy = impl_->display.get();
    if (impl_->display.lost()) {
        return std::nullopt;
    }
    Window root_return = 0;
    Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned mask = 0;
    if (XQueryPointer(dpy, impl_->display.root(), &root_return, &child, &root_x, &root_y, &window_x,
                      &window_y, &mask) == 0 ||
        impl_->display.lost()) {
        return std::nullopt;
    }
    return Point{root_x, root_y};
}

ScreenSize X11InputInjector::screen_size() {
    std::lock_guard lock(impl_->mutex);
    impl_->display.throw_if_lost();
    Window root_return = 0;
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned depth = 0;
    if (XGetGeometry(impl_->display.get(), impl_->display.root(), &root_return, &x, &y, &width,
                     &height, &border, &depth) == 0) {
        impl_->display.throw_if_lost();
        throw PlatformError("Não foi possível ler a tela X11");
    }
    return {static_cast<int>(width), static_cast<int>(height)};
}

void X11InputInjector::move_to(int x, int y) {
    std::lock_guard lock(impl_->mutex);
    impl_->display.throw_if_lost();
    XTestFakeMotionEvent(impl_->display.get(), impl_->display.screen(), x, y, CurrentTime);
    impl_->sync_checked();
}

void X11InputInjector::button(MouseButton which, bool down) {
    std::lock_guard lock(impl_->mutex);
    impl_->display.throw_if_lost();
    const unsigned number = which == MouseButton::left ? BUTTON_LEFT : BUTTON_RIGHT;
    XTestFakeButtonEvent(impl_->display.get(), number, down ? True : False, CurrentTime);
    auto& held = impl_->held_buttons;
    held.erase(std::remove(held.begin(), held.end(), number), held.end());
    if (down) {
        held.push_back(number);
    }
    impl_->sync_checked();
}

void X11InputInjector::wheel(int steps) {
    steps = std::clamp(steps, -MAX_WHEEL_STEPS, MAX_WHEEL_STEPS);
    if (steps == 0) {
        return;
    }
    std::lock_guard lock(impl_->mutex);
    impl_->display.throw_if_lost();
    const unsigned number = steps > 0 ? BUTTON_WHEEL_UP : BUTTON_WHEEL_DOWN;
    for (int i = 0; i < std::abs(steps); ++i) {
        XTestFakeButtonEvent(impl_->display.get(), number, True, CurrentTime);
        XTestFakeButtonEvent(impl_->display.get(), number, False, CurrentTime);
    }
    impl_->sync_checked();
}

bool X11InputInjector::key(std::string_view host_key_name, bool down) {
    const auto target = x11::key_target(host_key_name);
    if (!target) {
        return false;
    }
    std::lock_guard lock(impl_->mutex);
    impl_->display.throw_if_lost();
    if (!down) {
        impl_->release(*target);
        return true;
    }
    return impl_->press(*target);
}

void X11InputInjector::release_all() {
    std::lock_guard lock(impl_->mutex);
    impl_->display.throw_if_lost();
    impl_->release_all();
}

}  // namespace ondalume
