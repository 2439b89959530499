#pragma once
// One client connection to a Wayland compositor, with the globals Ondalume's backends use bound
// and every output's layout read. Private to platform/wayland: it hands out libwayland's own
// objects.
//
// Every wait on the compositor is bounded: a compositor that stops answering makes the waiting
// call throw PlatformError after its limit, and so does a lost connection or a protocol error.
//
// Threads: a connection belongs to one thread at a time (libwayland's default queue, no
// locking of its own); each capture object and the input injector open their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "platform/screen_capture.hpp"

struct wl_display;
struct wl_registry;
struct wl_compositor;
struct wl_shm;
struct wl_seat;
struct wl_output;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;
struct zwlr_screencopy_manager_v1;
struct zwlr_virtual_pointer_manager_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zwlr_layer_shell_v1;

namespace ondalume::wayland {

// How long one wait on the compositor may take before the call gives up.
inline constexpr std::chrono::milliseconds COMPOSITOR_LIMIT{2000};

struct Output {
    wl_output* output = nullptr;
    zxdg_output_v1* xdg_output = nullptr;
    std::uint32_t global = 0;  // the registry name, to notice its removal
    std::string name;          // "HEADLESS-1", "DP-2" …
    // The output's place in the layout, in logical units (what pointer motion uses).
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    // The current mode, in the output's pixels.
    int mode_width = 0;
    int mode_height = 0;
    bool logical_known = false;  // xdg-output reported a position and size
};

class Connection {
public:
    // display_name empty: the WAYLAND_DISPLAY environment variable (libwayland's default).
    // Throws PlatformError when the compositor cannot be reached or does not answer.
    explicit Connection(const std::string& display_name);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    wl_display* display() const { return display_; }
    wl_compositor* compositor() const { return compositor_; }
    wl_shm* shm() const { return shm_; }
    wl_seat* seat() const { return seat_; }
    zwlr_screencopy_manager_v1* screencopy() const { return screencopy_; }
    std::uint32_t screencopy_version() const { return screencopy_version_; }
    zwlr_virtual_pointer_manager_v1* virtual_pointer() const { return virtual_pointer_; }
    zwp_virtual_keyboard_manager_v1* virtual_keyboard() const { return virtual_keyboard_; }
    zwlr_layer_shell_v1* layer_shell() const { return layer_shell_; }
    // The seat's capabilities (WL_SEAT_CAPABILITY_*) as last announced, and whom to tell when
    // they change (the announcement comes once at binding, then on every change).
    std::uint32_t seat_capabilities() const { return seat_capabilities_; }
    void watch_seat(std::function<void(std::uint32_t capabilities)> watcher) {
        seat_watcher_ = std::move(watcher);
    }

    // The outputs as last read (refresh() reads them again), in the compositor's order.
    const std::list<Output>& outputs() const { return outputs_; }
    // Each output as a monitor in layout coordinates; the first is reported as primary.
    std::vector<MonitorGeometry> monitors() const;

    // Handles what the compositor sent meanwhile and waits until it has answered everything
    // asked so far: outputs added, removed or moved since show up afterwards.
    void refresh();

    // Sends what is queued as far as the socket takes it now, without waiting; never throws.
    void flush_now() noexcept;

    // Sends what is queued and handles the events that have arrived, without waiting.
    void poll_events();

    // Sends what is queued and handles events until done() holds, for at most `limit`.
    void dispatch_until(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = COMPOSITOR_LIMIT);

    // A registry event, as libwayland delivers it; public for the C listeners only.
    void on_global(wl_registry* registry, std::uint32_t name, const char* interface,
                   std::uint32_t version);
    void on_global_remove(std::uint32_t name);
    void on_seat_capabilities(std::uint32_t capabilities);

private:
    void _close();
    void _roundtrip();
    void _watch_output(Output& output);
    [[noreturn]] void _fail(const char* what) const;

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_compositor* compositor_ = nullptr;
    wl_shm* shm_ = nullptr;
    wl_seat* seat_ = nullptr;
    zxdg_output_manager_v1* xdg_outputs_ = nullptr;
    zwlr_screencopy_manager_v1* screencopy_ = nullptr;
    std::uint32_t screencopy_version_ = 0;
    zwlr_virtual_pointer_manager_v1* virtual_pointer_ = nullptr;
    zwp_virtual_keyboard_manager_v1* virtual_keyboard_ = nullptr;
    zwlr_layer_shell_v1* layer_shell_ = nullptr;
    std::uint32_t seat_capabilities_ = 0;
    std::function<void(std::uint32_t)> seat_watcher_;
    std::list<Output> outputs_;  // a list: the listeners hold pointers to its entries
};

// Whether a Wayland compositor answers on display_name (empty: WAYLAND_DISPLAY).
bool compositor_available(const std::string& display_name);

}  // namespace ondalume::wayland
