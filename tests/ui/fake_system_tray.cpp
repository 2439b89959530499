/*
 * Acts as the X system tray for a test display. The constructor opens its own connection, creates
 * the tray window, takes the per-screen tray selection and broadcasts the MANAGER message. It then
 * starts a thread that reads the connection, reparents each icon that sends the dock opcode into
 * the tray window, and counts it in docked_. The destructor writes a byte to a pipe that wakes and
 * ends the thread, joins it, and only then closes the connection.
 */
#include "tests/ui/fake_system_tray.hpp"

#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace ondalume::test {

namespace {
// The opcode value a dock request carries in data.l[1].
constexpr long SYSTEM_TRAY_REQUEST_DOCK = 0;

// An icon window may go away before it is reparented; that must not end the test program.
int ignore_x_errors(Display*, XErrorEvent*) {
    // Returning 0 drops the error; XSetErrorHandler is process-wide, so this applies to every Xlib
    // connection in the program.
    return 0;
}
}  // namespace

FakeSystemTray::FakeSystemTray(const std::string& display_name, bool show_icons)
    : show_icons_(show_icons) {
    XSetErrorHandler(ignore_x_errors);
    display_ = XOpenDisplay(display_name.c_str());
    if (display_ == nullptr) {
        throw std::runtime_error("cannot open display " + display_name);
    }
    const int screen = DefaultScreen(display_);
    const Window root = RootWindow(display_, screen);
    if (show_icons_) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        // The tray sits in the bottom-right corner; on a 1280x800 screen it starts at (1248, 768).
        x_ = DisplayWidth(display_, screen) - ICON_SIZE;
        y_ = DisplayHeight(display_, screen) - ICON_SIZE;
        window_ = XCreateWindow(display_, root, x_, y_, ICON_SIZE, ICON_SIZE, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
        XMapRaised(display_, window_);
    } else {
        // A 1x1 window off screen that is never mapped, so docked icons stay invisible.
        window_ = XCreateSimpleWindow(display_, root, -10, -10, 1, 1, 0, 0, 0);
    }
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    const Atom selection = XInternAtom(display_, name.c_str(), False);
    opcode_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
    XSetSelectionOwner(display_, selection, window_, CurrentTime);
    // Another client may already own the selection; reading the owner back tells whether this
    // window got it.
    if (XGetSelectionOwner(display_, selection) != window_) {
        XCloseDisplay(display_);
        throw std::runtime_error("the system tray selection is taken");
    }
    // The announcement a tray makes when it starts.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = root;
    event.xclient.message_type = XInternAtom(display_, "MANAGER", False);
    event.xclient.format = 32;
    // The message carries the timestamp, the selection atom and the owner window, in that order.
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = static_cast<long>(selection);
    event.xclient.data.l[2] = static_cast<long>(window_);
    // Sent to the root window with StructureNotifyMask, so it reaches clients that watch the root
    // for a tray manager.
    XSendEvent(display_, root, False, StructureNotifyMask, &event);
    XFlush(display_);
    if (::pipe(wake_) != 0) {
        XCloseDisplay(display_);
        throw std::runtime_error("pipe failed");
    }
    // The thread is the only user of display_ from here until the destructor has joined it.
    thread_ = std::thread([this] { _run(); });
}

FakeSystemTray::~FakeSystemTray() {
    const char stop = 1;
    // One byte is enough to wake poll; the write's result is ignored.
    static_cast<void>(::write(wake_[1], &stop, 1));
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    XCloseDisplay(display_);
}

void FakeSystemTray::_run() {
    // The first entry is the X connection's socket and the second the wake pipe.
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
        // Events Xlib has already read into its queue would not show on the socket, so the queue
        // is drained before each poll.
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == ClientMessage && event.xclient.message_type == opcode_ &&
                event.xclient.data.l[1] == SYSTEM_TRAY_REQUEST_DOCK) {
                // data.l[2] holds the window of the icon asking to dock.
                const auto icon = static_cast<Window>(event.xclient.data.l[2]);
                // An icon that has gone away causes an X error here, which the handler drops.
                XReparentWindow(display_, icon, window_, 0, 0);
                if (show_icons_) {
                    // Every shown icon takes the same spot, so the last one docked covers the
                    // others.
                    XResizeWindow(display_, icon, ICON_SIZE, ICON_SIZE);
                    XMapRaised(display_, icon);
                }
                XFlush(display_);
                ++docked_;
            }
        }
        // A timeout only loops again; the thread ends only when the wake pipe is readable.
        if (::poll(fds, 2, 1000) > 0 && (fds[1].revents & POLLIN) != 0) {
            return;
        }
    }
}

}  // namespace ondalume::test
