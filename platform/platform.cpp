/*
 * Chooses the desktop backend at run time and builds the matching capture, input and autostart
 * objects. detect_desktop_backend probes in order: a wlroots compositor offering screencopy,
 * virtual pointer, virtual keyboard and seat; then the desktop portal; then Xwayland; and, outside
 * Wayland or when a display name is given, plain X11. Each factory reruns detection when called.
 * Portal captures and injectors share one PortalDesktop, kept in a mutex-guarded function-local
 * static together with the grant store that set_portal_grant_store replaces.
 */
#include "platform/platform.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "platform/linux/xdg_autostart.hpp"
#include "platform/platform_error.hpp"
#include "platform/wayland/portal_capture.hpp"
#include "platform/wayland/portal_input.hpp"
#include "platform/wayland/portal_screencast.hpp"
#include "platform/wayland/sway_ipc.hpp"
#include "platform/wayland/wayland_connection.hpp"
#include "platform/wayland/wlr_capture.hpp"
#include "platform/wayland/wlr_input.hpp"
#include "platform/x11/x11_capture.hpp"
#include "platform/x11/x11_display.hpp"
#include "platform/x11/x11_input.hpp"

namespace ondalume {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// "sway" from XDG_CURRENT_DESKTOP's first entry; "wlroots" when it names none.
std::string compositor_name() {
    // For example, "ubuntu:GNOME" gives "ubuntu", and "SWAY" gives "sway".
    std::string name = environment("XDG_CURRENT_DESKTOP");
    name = name.substr(0, name.find(':'));
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return name.empty() ? "wlroots" : name;
}

// How long start-up waits for the portal to say what it offers.
constexpr std::chrono::seconds PORTAL_PROBE_LIMIT{2};

constexpr const char* PORTAL_LABEL = "Wayland (portal)";
constexpr const char* SEE_ONLY =
    "Nesta sessão Wayland o técnico pode ver a tela, mas não controlar o computador.";

// The one portal session of this process, shared by its captures and its injector (the
// person answers one dialog for both), made on first need with what the portal offers.
struct PortalState {
    std::mutex mutex;
    PortalGrantStore grants;
    std::shared_ptr<PortalDesktop> desktop;
};

PortalState& portal_state() {
    // A function-local static is built on first use, and its initialisation is thread-safe.
    static PortalState state;
    return state;
}

std::shared_ptr<PortalDesktop> shared_portal_desktop(bool with_input) {
    PortalState& state = portal_state();
    std::lock_guard lock(state.mutex);
    // The desktop is rebuilt only when the input need changes. Callers holding the earlier
    // shared_ptr keep using the earlier desktop.
    if (!state.desktop || state.desktop->with_input() != with_input) {
        PortalDesktop::Options options;
        options.with_input = with_input;
        // The grants are copied when the desktop is made, so a later set_portal_grant_store
        // affects only desktops made after it.
        options.grants = state.grants;
        state.desktop = std::make_shared<PortalDesktop>(std::move(options));
    }
    return state.desktop;
}

}  // namespace

void abandon_desktop_waits() {
    portal::abandon_waits();
}

void set_portal_grant_store(PortalGrantStore store) {
    PortalState& state = portal_state();
    std::lock_guard lock(state.mutex);
    state.grants = std::move(store);
}

DesktopBackend detect_desktop_backend(const std::string& display_name) {
    // A non-empty display name skips every Wayland probe and checks that X display only.
    if (display_name.empty()) {
        const bool wayland_session =
            !environment("WAYLAND_DISPLAY").empty() || environment("XDG_SESSION_TYPE") == "wayland";
        if (wayland_session) {
            try {
                // Constructing the connection throws PlatformError when no compositor answers; the
                // catch below turns that into falling through to the portal probe.
                wayland::Connection compositor({});
                if (compositor.screencopy() != nullptr && compositor.virtual_pointer() != nullptr &&
                    compositor.virtual_keyboard() != nullptr && compositor.seat() != nullptr) {
                    // The final field is true only when the compositor offers both the layer shell
                    // and the compositor globals.
                    return {DesktopKind::wayland_wlroots, "Wayland (" + compositor_name() + ")",
                            "",
                            compositor.layer_shell() != nullptr &&
                                compositor.compositor() != nullptr};
                }
            } catch (const PlatformError&) {
                // No compositor answers: what X offers is all there is.
            }
            // GNOME, KDE: the portals, when they offer at least the picture.
            const portal::PortalOffer offer = portal::probe_portal(PORTAL_PROBE_LIMIT);
            // Without remote_desktop, the limitation text is non-empty, which make_input_injector
            // turns into an error and make_screen_capture turns into a session without input.
            if (offer.screen_cast) {
                return {DesktopKind::wayland_portal, PORTAL_LABEL,
                        offer.remote_desktop ? "" : SEE_ONLY};
            }
            if (x11::display_available({})) {
                return {
                    DesktopKind::xwayland, "Xwayland",
                    "Esta sessão Wayland só deixa ver e controlar os programas X11 (Xwayland)."};
            }
            return {DesktopKind::none, "Wayland",
                    "Esta sessão Wayland não permite capturar a tela nem controlar o computador."};
        }
    }
    if (x11::display_available(display_name)) {
        return {DesktopKind::x11, "X11", ""};
    }
    return {DesktopKind::none, "Sem área de trabalho",
            "Nenhuma área de trabalho encontrada: a tela não pode ser compartilhada."};
}

WindowSystem preferred_window_system(DesktopKind kind, bool x_display, bool chosen_by_person) {
    // Only a portal session with an X display available, and no explicit choice by the person,
    // switches to X11.
    if (kind == DesktopKind::wayland_portal && x_display && !chosen_by_person) {
        return WindowSystem::x11;
    }
    return WindowSystem::as_is;
}

bool panel_place_unknown(DesktopKind kind, bool on_x11, bool compositor_places) {
    // For example, wlroots without compositor placement and not on X11 gives true; any X11 window
    // gives false.
    const bool places_nothing = kind == DesktopKind::wayland_portal ||
                                (kind == DesktopKind::wayland_wlroots && !compositor_places);
    return places_nothing && !on_x11;
}

bool desktop_available(const std::string& display_name) {
    return detect_desktop_backend(display_name).kind != DesktopKind::none;
}

std::unique_ptr<ScreenCapture> make_screen_capture(const std::string& display_name) {
    const DesktopBackend backend = detect_desktop_backend(display_name);
    if (backend.kind == DesktopKind::wayland_wlroots) {
        return std::make_unique<WlrCapture>();
    }
    if (backend.kind == DesktopKind::wayland_portal) {
        // An empty limitation means input is offered, so the capture asks for the same
        // input-capable session the injector will share.
        return std::make_unique<PortalCapture>(shared_portal_desktop(backend.limitation.empty()));
    }
    // All remaining kinds, x11, xwayland and none, get the X11 capture.
    X11CaptureOptions options;
    options.display_name = display_name;
    return std::make_unique<X11Capture>(options);
}

std::unique_ptr<InputInjector> make_input_injector(const std::string& display_name) {
    const DesktopBackend backend = detect_desktop_backend(display_name);
    if (backend.kind == DesktopKind::wayland_wlroots) {
        return std::make_unique<WlrInputInjector>();
    }
    if (backend.kind == DesktopKind::wayland_portal) {
        if (!backend.limitation.empty()) {
            // In a see-only portal session, no injector is built; the limitation text becomes the
            // error message.
            throw PlatformError(backend.limitation);
        }
        return std::make_unique<PortalInputInjector>(shared_portal_desktop(true));
    }
    return std::make_unique<X11InputInjector>(display_name);
}

std::unique_ptr<Autostart> make_autostart(std::filesystem::path executable,
                                          std::filesystem::path folder) {
    // An empty folder means the default folder from the environment.
    if (folder.empty()) {
        folder = default_autostart_folder();
    }
    return std::make_unique<XdgAutostart>(std::move(executable), std::move(folder));
}

bool compositor_places_windows() {
    // Both a sway socket path and a Wayland display must be present.
    return !sway::socket_path().empty() && !environment("WAYLAND_DISPLAY").empty();
}

std::optional<DesktopRect> compositor_window_rect(const std::string& title, int width, int height) {
    if (!compositor_places_windows()) {
        return std::nullopt;
    }
    // This process's own pid identifies its window among windows with the same title.
    return sway::window_rect(sway::socket_path(), static_cast<int>(::getpid()), title, width,
                             height);
}

bool compositor_pin_window(const std::string& title, int margin) {
    if (!compositor_places_windows()) {
        return false;
    }
    return sway::pin_to_top_right(sway::socket_path(), static_cast<int>(::getpid()), title, margin);
}

bool exclude_window_from_capture(std::uintptr_t native_window) {
    // The window handle is unused and the result is always false.
    static_cast<void>(native_window);
    return false;
}

}  // namespace ondalume
