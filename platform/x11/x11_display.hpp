#pragma once
// One Xlib display connection owned by one backend object (internal to the X11 backends).
//
// Xlib's defaults end the whole process on a protocol error or a lost connection; a remote
// support host must survive both (a window closing mid-request, the X server restarting). This
// connection records protocol errors so that the caller can check them after a sync, and marks
// itself lost instead of exiting when the server goes away; every later call then fails with
// PlatformError.
//
// Threads: not synchronised; the owning backend serialises its use.

#include <X11/Xlib.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace ondalume::x11 {

class DisplayConnection {
public:
    // name: an X display name such as ":1"; empty uses the DISPLAY environment variable.
    // Throws PlatformError when the display cannot be opened.
    explicit DisplayConnection(const std::string& name);
    ~DisplayConnection();
    DisplayConnection(const DisplayConnection&) = delete;
    DisplayConnection& operator=(const DisplayConnection&) = delete;

    Display* get() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }
    int screen() const { return DefaultScreen(display_); }

    bool lost() const;
    // Throws PlatformError("Conexão com a tela perdida") once the connection is lost.
    void throw_if_lost() const;

    // Waits until the server has handled every request sent so far, then returns the code of the
    // first protocol error recorded since the previous call (0 when there was none).
    int sync_and_take_error();
    // The first error recorded since the previous call, without waiting.
    int take_error();

    struct State {
        std::atomic<int> first_error{0};
        std::atomic<bool> lost{false};
    };

private:
    Display* display_ = nullptr;
    std::shared_ptr<State> state_;
};

// Keeps a lost connection that must not be closed: a connection that broke while another thread
// was reading it can leave libX11's reader lock taken, and XCloseDisplay would then wait forever.
// The connection stays open, held here for the rest of the process (a few kilobytes, once per
// lost X server; past MAX_KEPT_LOST_DISPLAYS further ones are simply let go unclosed).
inline constexpr std::size_t MAX_KEPT_LOST_DISPLAYS = 16;
void keep_lost_connection(std::unique_ptr<DisplayConnection> connection);

// Whether an X display can be opened (name empty: the DISPLAY environment variable).
bool display_available(const std::string& name);

}  // namespace ondalume::x11
