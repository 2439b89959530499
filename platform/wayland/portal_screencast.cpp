#include "platform/wayland/portal_screencast.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/platform_error.hpp"

namespace ondalume::portal {
namespace {

std::atomic<bool> abandoned{false};

// Cancels the portal calls under way when the program quits.
GCancellable* quitting() {
    static GCancellable* const cancellable = g_cancellable_new();
    return cancellable;
}

void throw_if_abandoned() {
    if (abandoned.load()) {
        throw PlatformError(QUITTING_TEXT);
    }
}

constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SCREENCAST = "org.freedesktop.portal.ScreenCast";
constexpr const char* REMOTE_DESKTOP = "org.freedesktop.portal.RemoteDesktop";

constexpr std::uint32_t DEVICE_KEYBOARD = 1;
constexpr std::uint32_t DEVICE_POINTER = 2;
// Each input call waits at most this long for the portal.
constexpr int INPUT_CALL_LIMIT_MS = 1000;

constexpr std::uint32_t SOURCE_MONITOR = 1;
constexpr std::uint32_t CURSOR_HIDDEN = 1;
constexpr std::uint32_t PERSIST_UNTIL_REVOKED = 2;

// Response codes of org.freedesktop.portal.Request.
constexpr std::uint32_t RESPONSE_SUCCESS = 0;
constexpr std::uint32_t RESPONSE_CANCELLED = 1;

struct VariantDeleter {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

struct ErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};

[[noreturn]] void unreachable_portal() {
    throw PlatformError("O portal de captura de tela do sistema não respondeu");
}

// A request's answer, delivered by its Response signal.
struct Answer {
    bool arrived = false;
    std::uint32_t code = 0;
    Variant results;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
    auto* answer = static_cast<Answer*>(data);
    if (answer->arrived || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
        return;
    }
    guint32 code = 0;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &code, &results);
    answer->arrived = true;
    answer->code = code;
    answer->results.reset(results);
}

}  // namespace

struct ScreenCastSession::Impl {
    GMainContext* context = nullptr;
    GDBusConnection* bus = nullptr;
    std::string sender;  // the unique name as request paths spell it: ":1.42" → "1_42"
    std::string session;
    std::vector<CastStream> streams;
    std::string restore_token;
    int pipewire_fd = -1;
    unsigned tokens = 0;
    std::chrono::steady_clock::time_point deadline;
    bool with_input = false;
    std::uint32_t devices = 0;  // what the person let the session control
    std::mutex calls;           // input calls, in the order they were made

    ~Impl() {
        if (bus != nullptr && !session.empty()) {
            // Closing is a courtesy: the portal also ends the session when this connection goes.
            g_dbus_connection_call(bus, PORTAL, session.c_str(), "org.freedesktop.portal.Session",
                                   "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 500, nullptr,
                                   nullptr, nullptr);
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        }
        if (pipewire_fd >= 0) ::close(pipewire_fd);
        if (bus != nullptr) g_object_unref(bus);
        if (context != nullptr) g_main_context_unref(context);
    }

    int left_ms() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<long long>(0, left.count()));
    }

    // Calls `method` of the portal's `interface` with `arguments` (its options last, where
    // "handle_token" is added) and waits for the request's Response. Returns the results.
    Variant request(const char* interface, const char* method,
                    GVariant* (*arguments)(Impl&, const char* token)) {
        const std::string token = "ondalume" + std::to_string(++tokens);
        const std::string path = std::string(PORTAL_PATH) + "/request/" + sender + "/" + token;
        Answer answer;
        // Subscribed before the call: the answer may come before the call returns.
        const guint subscription = g_dbus_connection_signal_subscribe(
            bus, PORTAL, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_response, &answer, nullptr);
        GError* raw_error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, PORTAL, PORTAL_PATH, interface, method, arguments(*this, token.c_str()),
            G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, std::max(1, left_ms()), quitting(),
            &raw_error);
        std::unique_ptr<GError, ErrorDeleter> error(raw_error);
        if (reply == nullptr) {
            g_dbus_connection_signal_unsubscribe(bus, subscription);
            throw_if_abandoned();
            unreachable_portal();
        }
        g_variant_unref(reply);
        while (!answer.arrived && left_ms() > 0 && !abandoned.load()) {
            if (!g_main_context_iteration(context, FALSE)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        g_dbus_connection_signal_unsubscribe(bus, subscription);
        if (!answer.arrived) {
            throw_if_abandoned();
            throw PlatformError("O pedido de captura de tela ficou sem resposta");
        }
        if (answer.code == RESPONSE_CANCELLED) {
            throw PlatformError("A captura de tela foi recusada no diálogo do sistema");
        }
        if (answer.code != RESPONSE_SUCCESS || !answer.results) {
            throw PlatformError("O portal de captura de tela recusou o pedido");
        }
        return std::move(answer.results);
    }
};

namespace {

GVariant* create_session_arguments(ScreenCastSession::Impl&, const char* token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(token));
    return g_variant_new("(a{sv})", &options);
}

GVariant* select_sources_arguments(ScreenCastSession::Impl& impl, const char* token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token));
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(SOURCE_MONITOR));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(CURSOR_HIDDEN));
    // A session that also controls the desktop is remembered through its devices' choice;
    // the portal refuses a persist mode on its sources.
    if (!impl.with_input) {
        g_variant_builder_add(&options, "{sv}", "persist_mode",
                              g_variant_new_uint32(PERSIST_UNTIL_REVOKED));
    }
    if (!impl.with_input && !impl.restore_token.empty()) {
        g_variant_builder_add(&options, "{sv}", "restore_token",
                              g_variant_new_string(impl.restore_token.c_str()));
    }
    return g_variant_new("(oa{sv})", impl.session.c_str(), &options);
}

GVariant* select_devices_arguments(ScreenCastSession::Impl& impl, const char* token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token));
    g_variant_builder_add(&options, "{sv}", "types",
                          g_variant_new_uint32(DEVICE_KEYBOARD | DEVICE_POINTER));
    g_variant_builder_add(&options, "{sv}", "persist_mode",
                          g_variant_new_uint32(PERSIST_UNTIL_REVOKED));
    if (!impl.restore_token.empty()) {
        g_variant_builder_add(&options, "{sv}", "restore_token",
                              g_variant_new_string(impl.restore_token.c_str()));
    }
    return g_variant_new("(oa{sv})", impl.session.c_str(), &options);
}

GVariant* start_arguments(ScreenCastSession::Impl& impl, const char* token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token));
    return g_variant_new("(osa{sv})", impl.session.c_str(), "", &options);
}

std::optional<std::string> string_result(GVariant* results, const char* key) {
    const gchar* value = nullptr;
    if (g_variant_lookup(results, key, "&s", &value) && value != nullptr) {
        return std::string(value);
    }
    return std::nullopt;
}

// OpenPipeWireRemote: a new PipeWire connection to the session's streams, as a descriptor.
int open_remote(ScreenCastSession::Impl& impl, int limit_ms) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    GUnixFDList* fds = nullptr;
    GError* raw_error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        impl.bus, PORTAL, PORTAL_PATH, SCREENCAST, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", impl.session.c_str(), &options), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, std::max(1, limit_ms), nullptr, &fds, quitting(), &raw_error);
    std::unique_ptr<GError, ErrorDeleter> error(raw_error);
    if (reply == nullptr || fds == nullptr) {
        if (reply != nullptr) g_variant_unref(reply);
        if (fds != nullptr) g_object_unref(fds);
        throw_if_abandoned();
        unreachable_portal();
    }
    gint32 handle = -1;
    g_variant_get(reply, "(h)", &handle);
    g_variant_unref(reply);
    const int fd = g_unix_fd_list_get(fds, handle, nullptr);
    g_object_unref(fds);
    if (fd < 0) {
        unreachable_portal();
    }
    return fd;
}

}  // namespace

std::unique_ptr<ScreenCastSession> ScreenCastSession::open(const std::string& restore_token,
                                                           std::chrono::milliseconds limit,
                                                           bool with_input) {
    throw_if_abandoned();
    auto impl = std::make_unique<Impl>();
    impl->with_input = with_input;
    impl->deadline = std::chrono::steady_clock::now() + limit;
    impl->context = g_main_context_new();
    // The signals subscribed from here on are delivered to this session's own context.
    g_main_context_push_thread_default(impl->context);
    struct PopContext {
        GMainContext* context;
        ~PopContext() { g_main_context_pop_thread_default(context); }
    } pop{impl->context};

    GError* raw_error = nullptr;
    const std::string address = [] {
        const char* value = g_getenv("DBUS_SESSION_BUS_ADDRESS");
        return value != nullptr ? std::string(value) : std::string();
    }();
    if (address.empty()) {
        throw PlatformError(
            "Sem barramento de sessão: o portal de captura de tela não está disponível");
    }
    // A connection of its own, so that closing it ends whatever the portal still holds.
    impl->bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, quitting(), &raw_error);
    std::unique_ptr<GError, ErrorDeleter> error(raw_error);
    if (impl->bus == nullptr) {
        throw_if_abandoned();
        throw PlatformError(
            "Sem barramento de sessão: o portal de captura de tela não está disponível");
    }
    std::string sender = g_dbus_connection_get_unique_name(impl->bus);
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    impl->sender = sender;
    impl->restore_token = restore_token;

    // A session that also controls the desktop is the RemoteDesktop portal's, with the screen
    // cast's sources chosen on it: one dialog, one session, one restore token for both.
    const char* owner = with_input ? REMOTE_DESKTOP : SCREENCAST;
    const Variant created = impl->request(owner, "CreateSession", create_session_arguments);
    const auto session = string_result(created.get(), "session_handle");
    if (!session || !g_variant_is_object_path(session->c_str())) {
        throw PlatformError("O portal de captura de tela recusou o pedido");
    }
    impl->session = *session;
    if (with_input) {
        impl->request(REMOTE_DESKTOP, "SelectDevices", select_devices_arguments);
    }
    impl->request(SCREENCAST, "SelectSources", select_sources_arguments);
    const Variant started = impl->request(owner, "Start", start_arguments);
    if (with_input) {
        g_variant_lookup(started.get(), "devices", "u", &impl->devices);
        if ((impl->devices & DEVICE_POINTER) == 0 && (impl->devices & DEVICE_KEYBOARD) == 0) {
            throw PlatformError("O controle do computador foi recusado no diálogo do sistema");
        }
    }

    impl->restore_token = string_result(started.get(), "restore_token").value_or("");
    GVariant* raw_streams =
        g_variant_lookup_value(started.get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
    const Variant streams(raw_streams);
    if (streams) {
        GVariantIter iter;
        g_variant_iter_init(&iter, streams.get());
        guint32 node = 0;
        GVariant* properties = nullptr;
        while (g_variant_iter_next(&iter, "(u@a{sv})", &node, &properties)) {
            const Variant owned(properties);
            CastStream stream;
            stream.node = node;
            g_variant_lookup(owned.get(), "position", "(ii)", &stream.x, &stream.y);
            g_variant_lookup(owned.get(), "size", "(ii)", &stream.width, &stream.height);
            impl->streams.push_back(stream);
        }
    }
    if (impl->streams.empty()) {
        throw PlatformError("O portal de captura de tela não entregou nenhuma tela");
    }

    // The PipeWire connection the streams are read on.
    impl->pipewire_fd = open_remote(*impl, impl->left_ms());
    return std::unique_ptr<ScreenCastSession>(new ScreenCastSession(std::move(impl)));
}

namespace {

// The unsigned property `name` of the portal's `interface`; nothing when it cannot be read.
std::optional<std::uint32_t> portal_property(GDBusConnection* bus, const char* interface,
                                             const char* name, int limit_ms) {
    GError* raw_error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, PORTAL, PORTAL_PATH, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        std::max(1, limit_ms), nullptr, &raw_error);
    std::unique_ptr<GError, ErrorDeleter> error(raw_error);
    if (reply == nullptr) {
        return std::nullopt;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    std::optional<std::uint32_t> result;
    if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
        result = g_variant_get_uint32(value);
    }
    if (value != nullptr) g_variant_unref(value);
    return result;
}

}  // namespace

PortalOffer probe_portal(std::chrono::milliseconds limit) {
    PortalOffer offer;
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') {
        return offer;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto left = [&] {
        return static_cast<int>(
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now())
                                       .count()));
    };
    GError* raw_error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw_error);
    std::unique_ptr<GError, ErrorDeleter> error(raw_error);
    if (bus == nullptr) {
        return offer;
    }
    // Reading a property starts the portal when it is not running yet, nothing more.
    const auto sources = portal_property(bus, SCREENCAST, "AvailableSourceTypes", left());
    offer.screen_cast = sources && (*sources & SOURCE_MONITOR) != 0;
    if (offer.screen_cast && left() > 0) {
        const auto devices = portal_property(bus, REMOTE_DESKTOP, "AvailableDeviceTypes", left());
        offer.remote_desktop =
            devices && (*devices & DEVICE_POINTER) != 0 && (*devices & DEVICE_KEYBOARD) != 0;
    }
    g_object_unref(bus);
    return offer;
}

ScreenCastSession::ScreenCastSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ScreenCastSession::~ScreenCastSession() = default;

const std::vector<CastStream>& ScreenCastSession::streams() const {
    return impl_->streams;
}

const std::string& ScreenCastSession::restore_token() const {
    return impl_->restore_token;
}

int ScreenCastSession::take_pipewire_fd() {
    std::lock_guard lock(impl_->calls);  // captures on several threads share the session
    return std::exchange(impl_->pipewire_fd, -1);
}

void abandon_waits() {
    abandoned.store(true);
    g_cancellable_cancel(quitting());
}

bool waits_abandoned() {
    return abandoned.load();
}

int ScreenCastSession::open_pipewire_remote() {
    std::lock_guard lock(impl_->calls);
    return open_remote(*impl_, 5000);
}

bool ScreenCastSession::controls_pointer() const {
    return (impl_->devices & DEVICE_POINTER) != 0;
}

bool ScreenCastSession::controls_keyboard() const {
    return (impl_->devices & DEVICE_KEYBOARD) != 0;
}

namespace {

void notify(ScreenCastSession::Impl& impl, const char* method, GVariant* arguments) {
    if (!impl.with_input) {
        g_variant_unref(g_variant_ref_sink(arguments));
        throw PlatformError("Esta sessão do portal não permite controlar o computador");
    }
    std::lock_guard lock(impl.calls);
    GError* raw_error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        impl.bus, PORTAL, PORTAL_PATH, REMOTE_DESKTOP, method, arguments, nullptr,
        G_DBUS_CALL_FLAGS_NONE, INPUT_CALL_LIMIT_MS, nullptr, &raw_error);
    std::unique_ptr<GError, ErrorDeleter> error(raw_error);
    if (reply == nullptr) {
        // The portal or its session is gone (the person stopped the sharing, the desktop
        // ended): the input cannot reach the desktop any more.
        throw PlatformError("O portal do sistema deixou de aceitar o controle do computador");
    }
    g_variant_unref(reply);
}

GVariant* empty_options() {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    return g_variant_builder_end(&options);
}

}  // namespace

void ScreenCastSession::pointer_motion_absolute(std::uint32_t node, double x, double y) {
    notify(*impl_, "NotifyPointerMotionAbsolute",
           g_variant_new("(o@a{sv}udd)", impl_->session.c_str(), empty_options(), node, x, y));
}

void ScreenCastSession::pointer_button(int evdev_button, bool down) {
    notify(*impl_, "NotifyPointerButton",
           g_variant_new("(o@a{sv}iu)", impl_->session.c_str(), empty_options(), evdev_button,
                         down ? 1u : 0u));
}

void ScreenCastSession::pointer_axis_discrete(int steps) {
    notify(*impl_, "NotifyPointerAxisDiscrete",
           g_variant_new("(o@a{sv}ui)", impl_->session.c_str(), empty_options(), 0u, steps));
}

void ScreenCastSession::keyboard_keysym(std::uint32_t keysym, bool down) {
    notify(*impl_, "NotifyKeyboardKeysym",
           g_variant_new("(o@a{sv}iu)", impl_->session.c_str(), empty_options(),
                         static_cast<gint32>(keysym), down ? 1u : 0u));
}

}  // namespace ondalume::portal
