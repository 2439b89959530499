/*
 * Builds a throwaway GNOME test desktop and two clients of mutter's own D-Bus services.
 * HeadlessMutter makes a private temp folder and writes a session-bus config whose service folder
 * holds only copies of the portal's two activation files. It then starts dbus-daemon, PipeWire,
 * WirePlumber and mutter in that order, and before going on it waits for each part's socket file
 * or a D-Bus name probe. Every child gets environment_ and logs to its program name plus ".log" in
 * the folder, and children_ and names_ are kept index-aligned so kill and stop can find the
 * children. MutterScreenCast and MutterKeyboard each open their own bus connection, create and
 * start a mutter session through call_mutter, and stop it from their Impl destructor.
 */
#include "tests/support/headless_mutter.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.hpp"
#include "tests/support/wait_until.hpp"

namespace ondalume::test {
namespace {

// A call to one of mutter's own D-Bus services; std::runtime_error with mutter's reason when it
// refuses.
GVariant* call_mutter(GDBusConnection* bus, const char* service, const char* path,
                      const char* interface, const char* method, GVariant* arguments,
                      const GVariantType* reply_type) {
    // A null reply means the call failed; the GError text goes into the exception and the error is
    // freed before the throw. The 5000 ms timeout bounds each call, and the caller owns the
    // returned reply and must unref it.
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, service, path, interface, method, arguments, reply_type,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) {
        std::string text = std::string("mutter refused ") + method + ": " +
                           (error != nullptr ? error->message : "?");
        if (error != nullptr) g_error_free(error);
        throw std::runtime_error(text);
    }
    return reply;
}

// Upper bound for each readiness wait below: the bus socket, PipeWire's socket, mutter's display,
// Xwayland, and the D-Bus name probes.
constexpr auto READY_LIMIT = std::chrono::seconds(20);

}  // namespace

// The folder comes from mkdtemp and is narrowed to owner-only access; every socket, config and log
// of the parts lives inside it, so stop can remove all of it at once.
HeadlessMutter::HeadlessMutter(int width, int height, bool with_x11) {
    char folder[] = "/tmp/ondalume-mutter-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    folder_ = folder;
    ::chmod(folder_.c_str(), 0700);
    // The same string goes into bus.conf's listen element and into DBUS_SESSION_BUS_ADDRESS for
    // every child, so all parts meet on this one socket in the folder.
    bus_address_ = "unix:path=" + folder_ + "/bus";
    // Absolute form of the name given to mutter with --wayland-display below; mutter puts the
    // socket in XDG_RUNTIME_DIR, which is the folder.
    display_name_ = folder_ + "/wayland-test";
    // A bus that starts only the portal and its permission store: the desktop's other services
    // (the keyring, the accessibility bus) would leave their own sessions and outlive the test.
    std::filesystem::create_directories(folder_ + "/services");
    for (const char* service : {"org.freedesktop.portal.Desktop.service",
                                "org.freedesktop.impl.portal.PermissionStore.service"}) {
        // copy_file reports into the error code instead of throwing, so a service file missing
        // from the system is skipped and the bus then cannot activate that service.
        std::error_code ignored;
        std::filesystem::copy_file(std::string("/usr/share/dbus-1/services/") + service,
                                   folder_ + "/services/" + service, ignored);
    }
    {
        // Scoped so the stream is flushed and closed before dbus-daemon reads the file. The policy
        // lets any client own any name, send to any destination and eavesdrop.
        std::ofstream config(folder_ + "/bus.conf");
        config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                  "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>session</type><listen>"
               << bus_address_ << "</listen><servicedir>" << folder_
               << "/services</servicedir><policy context=\"default\"><allow "
                  "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                  "<allow own=\"*\"/></policy></busconfig>\n";
    }
    // start hands environment_ to start_child for every child, so all parts see HOME and
    // XDG_RUNTIME_DIR pointing at the folder and reach the private bus.
    environment_ = {"XDG_RUNTIME_DIR=" + folder_,
                    // No accessibility bus for the portal's dialogs.
                    "NO_AT_BRIDGE=1", "GTK_A11Y=none", "HOME=" + folder_,
                    "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
                    // Settings from the schemas' defaults, without a dconf service.
                    "GSETTINGS_BACKEND=memory", "XDG_CURRENT_DESKTOP=GNOME",
                    "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    // Any throw after a child has started lands in the catch below, which ends everything started
    // so far and removes the folder before rethrowing.
    try {
        start({"dbus-daemon", "--nofork", "--config-file=" + folder_ + "/bus.conf"});
        // The bus's socket file appearing in the folder is taken as dbus-daemon listening; nothing
        // else is started until then.
        if (!wait_for_file(READY_LIMIT, folder_ + "/bus")) {
            throw std::runtime_error("the session bus did not start");
        }
        start({"pipewire"});
        // pipewire-0 is PipeWire's socket in XDG_RUNTIME_DIR. WirePlumber, started next, is not
        // waited for by any check here.
        if (!wait_for_file(READY_LIMIT, folder_ + "/pipewire-0")) {
            throw std::runtime_error("PipeWire did not start");
        }
        start({"wireplumber"});
        std::vector<std::string> command{"mutter",
                                         "--headless",
                                         "--wayland",
                                         "--virtual-monitor",
                                         std::to_string(width) + "x" + std::to_string(height),
                                         "--wayland-display=wayland-test"};
        if (!with_x11) {
            // Index 3 puts --no-x11 right after --wayland, e.g. mutter --headless --wayland
            // --no-x11 --virtual-monitor 1280x800 --wayland-display=wayland-test.
            command.insert(command.begin() + 3, "--no-x11");
        }
        start(command);
        // The socket file appearing is taken as mutter being up; on failure mutter's log so far is
        // attached to the error.
        if (!wait_for_file(READY_LIMIT, display_name_)) {
            throw std::runtime_error("mutter did not start:\n" + log("mutter"));
        }
        if (with_x11) {
            _wait_for_xwayland();
        }
        // The socket alone does not show that the screen cast service is on the bus. This asks the
        // bus whether org.gnome.Mutter.ScreenCast has an owner, and grep turns the printed reply
        // into the exit status.
        const std::string ask = "DBUS_SESSION_BUS_ADDRESS=" + bus_address_ +
                                " timeout 5 gdbus call --session --dest org.freedesktop.DBus "
                                "--object-path /org/freedesktop/DBus --method "
                                "org.freedesktop.DBus.NameHasOwner org.gnome.Mutter.ScreenCast "
                                "| grep -q true";
        if (!until_it_succeeds(READY_LIMIT, ask)) {
            throw std::runtime_error("mutter's screen cast did not answer:\n" + log("mutter"));
        }
    } catch (...) {
        // Ends every child started so far and removes the folder, then rethrows the original
        // exception so the caller sees which part failed.
        stop();
        throw;
    }
}

// Polls every 50 ms until both the display announced in mutter's log and the cookie file in the
// folder are known, then probes the X server with xdotool; either step throws once READY_LIMIT
// passes.
void HeadlessMutter::_wait_for_xwayland() {
    // Mutter picks a free display number and names it in its log; its cookie file lies in the
    // runtime folder.
    const std::regex announced("Using public X11 display (:[0-9]+)");
    const auto deadline = std::chrono::steady_clock::now() + READY_LIMIT;
    while (x_display_.empty() || x_authority_.empty()) {
        std::smatch match;
        const std::string text = log("mutter");
        // The log is re-read on each pass because mutter keeps appending to it. A line "Using
        // public X11 display :1" gives x_display_ ":1", which is kept once found.
        if (x_display_.empty() && std::regex_search(text, match, announced)) {
            x_display_ = match[1];
        }
        std::error_code ignored;
        // Errors from reading the folder are ignored and the pass repeats. If several cookie files
        // match, the last one seen wins.
        for (const auto& entry : std::filesystem::directory_iterator(folder_, ignored)) {
            if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth.")) {
                x_authority_ = entry.path().string();
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // The error carries the log as read on this pass.
            throw std::runtime_error("mutter did not start Xwayland:\n" + text);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Known values are not enough: this probe succeeds only once Xwayland accepts a client that
    // uses that display and cookie.
    const std::string ask = "DISPLAY=" + x_display_ + " XAUTHORITY=" + x_authority_ +
                            " timeout 5 xdotool getdisplaygeometry";
    if (!until_it_succeeds(READY_LIMIT, ask)) {
        throw std::runtime_error("Xwayland did not answer on " + x_display_);
    }
}

HeadlessMutter::~HeadlessMutter() {
    stop();
}

// Children are stopped newest first. With a portal started, the order is portal, mutter,
// wireplumber, pipewire, then dbus-daemon. Clearing both vectors means a repeat call finds no
// children.
void HeadlessMutter::stop() {
    // Each part leads a process group of its own, which also holds what the bus started for it.
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
        stop_group(*it);
    }
    children_.clear();
    names_.clear();
    remove_folder(folder_);
}

// Without remote_desktop, a gnome.portal file that lists only ScreenCast is written and its folder
// is handed to the bus's activation environment, so the portal the bus starts later reads it in
// place of the system's files.
void HeadlessMutter::start_portal(bool remote_desktop) {
    if (!remote_desktop) {
        // The portal reads which backend offers what from its .portal files.
        const std::string portals = folder_ + "/portals";
        std::filesystem::create_directories(portals);
        std::ofstream(portals + "/gnome.portal")
            << "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.gnome\n"
               "Interfaces=org.freedesktop.impl.portal.ScreenCast;\nUseIn=gnome\n";
        // UpdateActivationEnvironment affects only services the bus activates afterwards, so it
        // must come before anything activates the portal.
        const std::string tell = "DBUS_SESSION_BUS_ADDRESS=" + bus_address_ +
                                 " timeout 5 gdbus call --session --dest org.freedesktop.DBus "
                                 "--object-path /org/freedesktop/DBus --method "
                                 "org.freedesktop.DBus.UpdateActivationEnvironment "
                                 "\"{'XDG_DESKTOP_PORTAL_DIR': '" +
                                 portals + "'}\"";
        if (!until_it_succeeds(READY_LIMIT, tell)) {
            throw std::runtime_error("the bus did not take the portal's folder");
        }
    }
    // Added to the shared environment, so this child and any later one find mutter's socket by
    // name in XDG_RUNTIME_DIR, which is the folder. Each call adds another copy of the entry.
    environment_.push_back("WAYLAND_DISPLAY=wayland-test");
    // Started directly, not by bus activation; the name probe below waits until it owns its bus
    // name.
    start({"/usr/libexec/xdg-desktop-portal-gnome"});
    const std::string ask = "DBUS_SESSION_BUS_ADDRESS=" + bus_address_ +
                            " timeout 5 gdbus call --session --dest org.freedesktop.DBus "
                            "--object-path /org/freedesktop/DBus --method "
                            "org.freedesktop.DBus.NameHasOwner "
                            "org.freedesktop.impl.portal.desktop.gnome | grep -q true";
    if (!until_it_succeeds(READY_LIMIT, ask)) {
        throw std::runtime_error("GNOME's portal backend did not answer:\n" +
                                 log("xdg-desktop-portal-gnome"));
    }
}

// Reads the whole file. A log that does not exist gives an empty string, because the unopened
// stream supplies no characters.
std::string HeadlessMutter::log(const std::string& program) const {
    std::ifstream in(folder_ + "/" + program + ".log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The negative pid signals the child's whole process group, and waitpid then reaps the leader.
// Only the first child with that name is ended, and both vectors lose the same index so they stay
// aligned. An unknown name does nothing.
void HeadlessMutter::kill(const std::string& program) {
    for (std::size_t i = 0; i < children_.size(); ++i) {
        if (names_[i] == program) {
            ::kill(-children_[i], SIGKILL);
            ::waitpid(children_[i], nullptr, 0);
            children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(i));
            names_.erase(names_.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

pid_t HeadlessMutter::start(const std::vector<std::string>& command) {
    // The log file and the recorded name both come from the program's file name. For example,
    // /usr/libexec/xdg-desktop-portal-gnome gives xdg-desktop-portal-gnome.log and the name that
    // kill and log take. command must not be empty.
    const std::string log =
        folder_ + "/" + std::filesystem::path(command[0]).filename().string() + ".log";
    const pid_t pid = start_child(command, environment_, log);
    children_.push_back(pid);
    names_.push_back(std::filesystem::path(command[0]).filename().string());
    return pid;
}

// Holds the screen cast's connection, the private main context that receives its stream signal,
// the session's object path and the signal's result. The destructor stops the session before
// releasing the connection and context.
struct MutterScreenCast::Impl {
    GMainContext* context = nullptr;
    GDBusConnection* bus = nullptr;
    std::string session;
    bool added = false;
    std::uint32_t node = 0;

    ~Impl() {
        // An empty session means CreateSession never answered, so there is nothing to stop. The
        // Stop reply's error is discarded so that teardown never throws.
        if (bus != nullptr && !session.empty()) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.gnome.Mutter.ScreenCast", session.c_str(),
                "org.gnome.Mutter.ScreenCast.Session", "Stop", nullptr, nullptr,
                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (reply != nullptr) g_variant_unref(reply);
        }
        if (bus != nullptr) g_object_unref(bus);
        if (context != nullptr) g_main_context_unref(context);
    }

    GVariant* call(const char* path, const char* interface, const char* method, GVariant* arguments,
                   const GVariantType* reply_type) {
        return call_mutter(bus, "org.gnome.Mutter.ScreenCast", path, interface, method, arguments,
                           reply_type);
    }
};

namespace {

// Runs on the constructor's private context. A payload of any other type is ignored, so added
// stays false and the constructor waits until its limit.
void on_stream_added(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* parameters, gpointer data) {
    auto* impl = static_cast<MutterScreenCast::Impl*>(data);
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(u)"))) {
        guint32 node = 0;
        g_variant_get(parameters, "(u)", &node);
        impl->node = node;
        impl->added = true;
    }
}

}  // namespace

// The private context is made thread-default before the connection is created, so GDBus delivers
// this connection's signals there. The wait loop can then pump them without touching the caller's
// context. Pop restores the previous default on every exit, including throws.
MutterScreenCast::MutterScreenCast(const std::string& bus_address, const std::string& connector,
                                   std::chrono::milliseconds limit)
    : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.context = g_main_context_new();
    g_main_context_push_thread_default(impl.context);
    struct Pop {
        GMainContext* context;
        ~Pop() { g_main_context_pop_thread_default(context); }
    } pop{impl.context};
    GError* error = nullptr;
    // MESSAGE_BUS_CONNECTION registers the connection with the bus, which the calls by service
    // name and the signal subscription below rely on.
    impl.bus = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (impl.bus == nullptr) {
        if (error != nullptr) g_error_free(error);
        throw std::runtime_error("cannot reach the session bus");
    }
    // CreateSession is given an empty option dictionary.
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
    GVariant* created =
        impl.call("/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast", "CreateSession",
                  g_variant_new("(a{sv})", &none), G_VARIANT_TYPE("(o)"));
    const gchar* session = nullptr;
    // "&o" borrows the path from created, so it is copied into impl.session before the unref.
    g_variant_get(created, "(&o)", &session);
    impl.session = session;
    g_variant_unref(created);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    // Sets the cursor-mode option behind the header's promise to record without the pointer.
    g_variant_builder_add(&options, "{sv}", "cursor-mode", g_variant_new_uint32(0));
    GVariant* recorded =
        impl.call(impl.session.c_str(), "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                  g_variant_new("(sa{sv})", connector.c_str(), &options), G_VARIANT_TYPE("(o)"));
    const gchar* stream = nullptr;
    g_variant_get(recorded, "(&o)", &stream);
    // Subscribing before Start means the PipeWireStreamAdded signal, which carries the node id,
    // cannot be missed, and the match is limited to this stream's object path. stream still
    // borrows from recorded, so recorded is released only afterwards.
    const guint subscription = g_dbus_connection_signal_subscribe(
        impl.bus, nullptr, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", stream,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_stream_added, &impl, nullptr);
    g_variant_unref(recorded);

    g_variant_unref(impl.call(impl.session.c_str(), "org.gnome.Mutter.ScreenCast.Session", "Start",
                              nullptr, nullptr));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Pumps the private context without blocking and sleeps 5 ms when nothing was dispatched,
    // until the signal arrives or limit passes.
    while (!impl.added && std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(impl.context, FALSE)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Unsubscribing before the possible throw keeps the callback from writing into impl once the
    // failed constructor has destroyed it.
    g_dbus_connection_signal_unsubscribe(impl.bus, subscription);
    if (!impl.added) {
        throw std::runtime_error("mutter announced no PipeWire stream");
    }
    node_ = impl.node;
}

MutterScreenCast::~MutterScreenCast() = default;

// Same shape as the screen cast's Impl, but it has no private context, because nothing here waits
// for a signal.
struct MutterKeyboard::Impl {
    GDBusConnection* bus = nullptr;
    std::string session;

    ~Impl() {
        if (bus != nullptr && !session.empty()) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.gnome.Mutter.RemoteDesktop", session.c_str(),
                "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr, nullptr,
                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (reply != nullptr) g_variant_unref(reply);
        }
        if (bus != nullptr) g_object_unref(bus);
    }

    GVariant* call(const char* path, const char* interface, const char* method, GVariant* arguments,
                   const GVariantType* reply_type) {
        return call_mutter(bus, "org.gnome.Mutter.RemoteDesktop", path, interface, method,
                           arguments, reply_type);
    }
};

// Creates a remote desktop session and starts it. tap and click then send their Notify calls to
// this session's path.
MutterKeyboard::MutterKeyboard(const std::string& bus_address) : impl_(std::make_unique<Impl>()) {
    GError* error = nullptr;
    impl_->bus = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (impl_->bus == nullptr) {
        if (error != nullptr) g_error_free(error);
        throw std::runtime_error("cannot reach the session bus");
    }
    GVariant* created =
        impl_->call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop",
                    "CreateSession", nullptr, G_VARIANT_TYPE("(o)"));
    const gchar* session = nullptr;
    g_variant_get(created, "(&o)", &session);
    impl_->session = session;
    g_variant_unref(created);
    g_variant_unref(impl_->call(impl_->session.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                                "Start", nullptr, nullptr));
}

MutterKeyboard::~MutterKeyboard() = default;

// Sends the keysym down and then up as two checked calls. If the press is refused, the exception
// leaves before the release is sent.
void MutterKeyboard::tap(std::uint32_t keysym) {
    for (const bool down : {true, false}) {
        g_variant_unref(
            impl_->call(impl_->session.c_str(), "org.gnome.Mutter.RemoteDesktop.Session",
                        "NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, down), nullptr));
    }
}

// The first motion is far larger than any monitor, so it pushes the pointer against the top-left
// corner. The second then moves it by (x, y), so click(200, 150) lands at desktop position (200,
// 150).
void MutterKeyboard::click(int x, int y) {
    const char* session = impl_->session.c_str();
    const char* interface = "org.gnome.Mutter.RemoteDesktop.Session";
    g_variant_unref(impl_->call(session, interface, "NotifyPointerMotionRelative",
                                g_variant_new("(dd)", -100000.0, -100000.0), nullptr));
    g_variant_unref(impl_->call(
        session, interface, "NotifyPointerMotionRelative",
        g_variant_new("(dd)", static_cast<double>(x), static_cast<double>(y)), nullptr));
    // As a person's hand does: the pointer rests on its target before the button goes down,
    // and the button stays down a moment. Sent in the same instant as the motion, the press
    // did not reach an X11 window under Xwayland here.
    for (const bool down : {true, false}) {
        // The 60 ms pause comes before both the press and the release.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        g_variant_unref(impl_->call(session, interface, "NotifyPointerButton",
                                    g_variant_new("(ib)", 0x110, down), nullptr));
    }
}

}  // namespace ondalume::test
