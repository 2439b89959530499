// The service's life (start, stop), the session registry and the GUI's entry points: sending to
// a session, ending it, the owner panel's protected regions, the access-log reports.

#include "app/host/host_service.hpp"

#include <algorithm>
#include <utility>

#include "app/host/host_connection.hpp"
#include "protocol/diagnostic_log.hpp"
#include "protocol/messages.hpp"
#include "protocol/tcp_stream.hpp"

namespace ondalume {
namespace {

// Connections the system holds for the accept loop. Under a flood of connections a short queue
// drops a technician's first SYN, and TCP tries again only a second later.
constexpr int ACCEPT_BACKLOG = 128;

}  // namespace

HostService::HostService(std::string computer_id, std::string first_pin,
                         Ed25519PrivateKey identity_key, std::shared_ptr<KnownPeers> known_peers,
                         HostEvents& events, HostOptions options)
    : computer_id_(std::move(computer_id)),
      identity_key_(std::move(identity_key)),
      known_peers_(std::move(known_peers)),
      events_(events),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : SystemClock::instance()),
      file_turn_(std::make_unique<FileSendTurn>()) {
    code_.pin = std::move(first_pin);
    if (options_.home.empty()) {
        options_.home = home_dir();
    }
}

HostService::~HostService() {
    stop();
}

std::string HostService::current_pin() const {
    std::lock_guard lock(registry_mutex_);
    return code_.pin;
}

// A second call does nothing while the accept thread is running, and nothing once stop() has
// begun; a failed bind leaves accept_thread_ unjoinable, so start() may be called again.
void HostService::start() {
    if (accept_thread_.joinable() || stopping_) {
        return;
    }
    try {
        listener_ =
            std::make_unique<TcpListener>(options_.bind_address, options_.port, ACCEPT_BACKLOG);
        // The port is read back from the listener rather than taken from options_.port.
        bound_port_ = listener_->port();
    } catch (const std::exception& error) {
        // LAN admission stays off; relay tunnels still come in through handle_tunneled_client.
        log_failure("host", "", std::string("porta local: ") + error.what());
        events_.host_status("Porta " + std::to_string(options_.port) + " indisponível", false);
        return;
    }
    events_.host_status("Pronto na rede local", true);
    accept_thread_ = std::thread([this] { _accept_loop(); });
}

// Only the first call acts, because exchange returns the earlier value; the destructor relies on
// this to stop a service that was already stopped.
void HostService::stop() {
    if (stopping_.exchange(true)) {
        return;
    }
    stop_event_.set();
    {
        // Nobody will answer these any more; a refusal and "no file" are the safe answers.
        std::lock_guard lock(pending_mutex_);
        // Each record gets both answers whatever it asked, so a thread waiting for consent sees a
        // refusal and one waiting for a file sees no path.
        for (const auto& record : pending_questions_) {
            record->set_ok(false);
            record->set_path(std::nullopt);
        }
    }
    // The listener closes and the accept thread is joined before the registry is read, so no
    // connection spawned from the accept loop is missed by the sweep below; one arriving later is
    // refused because _handle_connection checks stopping_ under the registry mutex.
    if (listener_) {
        listener_->close();  // the accept loop returns at once
    }
    if (accept_thread_.joinable()) {
        accept_thread_.join();
    }
    // Every connection, admitted or still in admission: admitted sessions hear why.
    std::vector<std::pair<std::shared_ptr<Connection>, bool>> all;  // with "admitted"
    {
        std::lock_guard lock(registry_mutex_);
        for (const auto& connection : connections_) {
            all.emplace_back(connection, connection->admitted);
        }
    }
    // Only admitted sessions get the SESSION_END_APP_CLOSED farewell; connections still in
    // admission are cut without a word.
    for (const auto& [connection, admitted] : all) {
        if (admitted) {
            connection->end(SESSION_END_APP_CLOSED);
        } else {
            connection->cut();
        }
    }
    // Wakes whatever waits on the shared file turn before the service's threads are joined.
    file_turn_->wake();
    std::vector<OwnedThread> threads;
    // threads_ is swapped out repeatedly until it stays empty, because a thread being joined may
    // still call _spawn, for example the consent audit started from _admit.
    for (;;) {
        {
            std::lock_guard lock(threads_mutex_);
            threads.swap(threads_);
        }
        if (threads.empty()) {
            break;
        }
        for (auto& owned : threads) {
            owned.thread.join();
        }
        threads.clear();
    }
}

// Only admitted sessions in session_connections_ are reached; connections still in admission stay
// open. With a reason the farewell is queued; without one each connection is cut.
void HostService::disconnect_all(const std::optional<std::string>& reason) {
    std::vector<std::shared_ptr<Connection>> sessions;
    {
        std::lock_guard lock(registry_mutex_);
        for (const auto& [token, connection] : session_connections_) {
            sessions.push_back(connection);
        }
    }
    for (const auto& connection : sessions) {
        if (reason) {
            connection->end(*reason);
        } else {
            connection->cut();
        }
    }
}

// Returns false when the token has no live session or when post() refuses the message. The local
// shared_ptr keeps the Connection, and with it the channel, alive while its Outbound is used.
bool HostService::send_to_session(const std::string& session_token, const nlohmann::json& message) {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(registry_mutex_);
        auto it = session_connections_.find(session_token);
        if (it == session_connections_.end()) {
            return false;
        }
        connection = it->second;
    }
    auto out = connection->out();
    return out && out->post(message);
}

// Sends over a snapshot of the tokens; a session that ends in between makes send_to_session return
// false, and it is skipped silently.
void HostService::broadcast(const nlohmann::json& message) {
    for (const auto& token : live_sessions()) {
        send_to_session(token, message);
    }
}

std::vector<std::string> HostService::live_sessions() const {
    std::lock_guard lock(registry_mutex_);
    std::vector<std::string> tokens;
    for (const auto& entry : session_connections_) {
        tokens.push_back(entry.first);
    }
    return tokens;
}

// Every resumable entry carrying the token is dropped, so a waiting session can no longer be
// resumed. The token goes into owner_ended_ only when an admitted, not superseded connection
// carries it; that connection's _clean_up then reports the end as the owner's. A connection
// superseded or still in admission is cut without a word.
bool HostService::disconnect_session(const std::string& session_token) {
    std::vector<std::shared_ptr<Connection>> carrying;
    bool live = false;
    bool waiting_ended = false;
    {
        std::lock_guard lock(registry_mutex_);
        for (auto it = resumables_.begin(); it != resumables_.end();) {
            if (it->second.session_token == session_token) {
                it = resumables_.erase(it);
                waiting_ended = true;
            } else {
                ++it;
            }
        }
        // Every connection that carries the session: the live one, an older one the host has
        // not seen drop, a resumption still in admission.
        for (const auto& connection : connections_) {
            if (connection->token == session_token) {
                carrying.push_back(connection);
                live = live || (connection->admitted && !connection->superseded);
            }
        }
        if (live) {
            owner_ended_.insert(session_token);
        }
    }
    for (const auto& connection : carrying) {
        if (connection->admitted && !connection->superseded) {
            connection->end(SESSION_END_OWNER);
        } else {
            connection->cut();
        }
    }
    // With no live carrier, the end is finished here: for example, a session waiting for its
    // controller is reported as owner_end, its region is cleared and the panel is told. This
    // method then returns false.
    if (!live) {
        if (waiting_ended) {
            // A session waiting for its controller to come back, ended by the owner: it is over
            // for good, and the access log says so.
            _report_end(session_token, "client", "owner_end");
        }
        set_protected_region(session_token, std::nullopt);
        events_.host_session_ended(session_token);
        return false;
    }
    return true;
}

// An empty list removes the session's entry entirely. Negative sizes are clamped to zero: a rect
// of width -5 is kept with width 0 and then contains no point.
void HostService::set_protected_regions(const std::string& session_token,
                                        const std::vector<DesktopRect>& rects) {
    std::lock_guard lock(regions_mutex_);
    if (rects.empty()) {
        protected_regions_.erase(session_token);
        return;
    }
    auto& kept = protected_regions_[session_token];
    kept.clear();
    for (const DesktopRect& r : rects) {
        kept.push_back(DesktopRect{r.left, r.top, std::max(0, r.width), std::max(0, r.height)});
    }
}

void HostService::set_protected_region(const std::string& session_token,
                                       const std::optional<DesktopRect>& rect) {
    set_protected_regions(session_token,
                          rect ? std::vector<DesktopRect>{*rect} : std::vector<DesktopRect>{});
}

// Flattens the rects of every session into one list, taken under regions_mutex_.
std::vector<DesktopRect> HostService::protected_regions() const {
    std::lock_guard lock(regions_mutex_);
    std::vector<DesktopRect> rects;
    for (const auto& entry : protected_regions_) {
        rects.insert(rects.end(), entry.second.begin(), entry.second.end());
    }
    return rects;
}

void HostService::set_keyboard_with_owner(bool with_owner) {
    // exchange returns the earlier value, so setting the same value again logs nothing and
    // releases nothing.
    if (keyboard_with_owner_.exchange(with_owner) == with_owner) {
        return;
    }
    log_info("host", "", with_owner ? "o painel de acesso tem o teclado: teclas do técnico retidas"
                                    : "o painel de acesso deixou o teclado");
    if (!with_owner) {
        return;
    }
    // Keys are released only when the panel takes the keyboard, on every registered connection,
    // including those still in admission.
    std::vector<std::shared_ptr<Connection>> live;
    {
        std::lock_guard lock(registry_mutex_);
        for (const auto& connection : connections_) {
            live.push_back(connection);
        }
    }
    for (const auto& connection : live) {
        connection->held.release_keys();
    }
}

// Bounds are half-open: with left 10 and width 5, x from 10 to 14 is inside and x = 15 is not.
bool HostService::_is_protected_point(int x, int y) const {
    for (const auto& r : protected_regions()) {
        if (r.left <= x && x < r.left + r.width && r.top <= y && y < r.top + r.height) {
            return true;
        }
    }
    return false;
}

void HostService::_report(const std::string& event, const std::string& token,
                          const nlohmann::json& detail) {
    // A report without a session token, or with no callback installed, is dropped.
    if (token.empty() || !event_callback_) {
        return;
    }
    try {
        event_callback_(event, token, detail);
    } catch (const std::exception& error) {
        // The access log queues; a failure there never ends a session.
        log_failure("host", token, std::string("registro de acesso: ") + error.what());
    }
}

void HostService::_report_end(const std::string& token, const char* by, const char* reason) {
    _report("session_end", token, {{"by", by}, {"reason", reason}});
}

void HostService::_report_file(const std::string& token, const char* direction, const char* phase,
                               std::int64_t size) {
    _report("file_transfer", token, {{"direction", direction}, {"phase", phase}, {"size", size}});
}

// Monitors are numbered from 1 in the order capture reports them, and zero or negative sizes
// become 1. A monitor is primary when it sits at 0,0. If none does, the first one is marked
// primary.
std::vector<HostMonitor> HostService::available_monitors() {
    std::vector<HostMonitor> list;
    try {
        if (options_.capture_factory) {
            auto capture = options_.capture_factory();
            int id = 1;
            for (const auto& geometry : capture->monitors()) {
                HostMonitor monitor;
                monitor.id = id;
                monitor.label = "Tela " + std::to_string(id);
                monitor.left = geometry.left;
                monitor.top = geometry.top;
                monitor.width = geometry.width > 0 ? geometry.width : 1;
                monitor.height = geometry.height > 0 ? geometry.height : 1;
                monitor.primary = geometry.left == 0 && geometry.top == 0;
                list.push_back(monitor);
                ++id;
            }
        }
    } catch (const std::exception& error) {
        // A failure part way through discards the partial list, so the single-monitor fallback
        // below is used instead.
        log_failure("host", "", std::string("lista de telas: ") + error.what());
        list.clear();
    }
    // The list returned always has at least one monitor, which _admit and open_detached_session
    // rely on when they call monitors.front(). The fallback size comes from the input injector,
    // clamped to at least 1, and any failure there is ignored.
    if (list.empty()) {
        HostMonitor only;
        only.label = "Tela 1";
        only.primary = true;
        if (options_.input) {
            try {
                auto size = options_.input->screen_size();
                only.width = std::max(1, size.width);
                only.height = std::max(1, size.height);
            } catch (const std::exception&) {
            }
        }
        list.push_back(only);
        return list;
    }
    if (std::none_of(list.begin(), list.end(), [](const HostMonitor& m) { return m.primary; })) {
        list.front().primary = true;
    }
    return list;
}

// A detached session uses plain frames and the fixed token "detached". It is put in neither
// connections_ nor session_connections_, so stop() and disconnect_all never reach it, and the
// caller must end it with close_detached_session. Its file callbacks do nothing, and its file
// question yields a null record.
std::shared_ptr<HostService::Connection> HostService::open_detached_session(
    std::unique_ptr<Stream> stream) {
    auto connection = std::make_shared<Connection>(options_.input.get());
    connection->stream = std::move(stream);
    connection->channel = std::make_unique<PlainFrames>(*connection->stream);
    connection->token = "detached";
    connection->open_out(connection->token);
    auto monitors = available_monitors();
    {
        std::lock_guard lock(connection->state->lock);
        connection->state->monitors = monitors;
        connection->state->monitor_index = monitors.front().id;
        // The full CONTROLLER_CAPS set is assumed, since there is no hello to read caps from.
        connection->state->caps = {CONTROLLER_CAPS.begin(), CONTROLLER_CAPS.end()};
    }
    Outbound& out = *connection->out();
    connection->files = std::make_unique<SessionFiles>(SessionFiles::Deps{
        out.file_lane(), connection->token, options_.home, *file_turn_,
        [](const char*, std::int64_t) {}, [](const std::string&, const std::string&) {},
        [] { return std::shared_ptr<ResponseRecord>(); },
        [](const std::shared_ptr<ResponseRecord>&) {}, clock_, options_.file_pick_timeout});
    return connection;
}

// Follows _clean_up's order (close, stop files, release held input, abandon the upload, release
// the connection) with a zero farewell limit. There is no registry to update and no sender thread
// to join here.
void HostService::close_detached_session(const std::shared_ptr<Connection>& connection) {
    connection->close_within(std::chrono::milliseconds(0));
    if (connection->files) {
        connection->files->stop();
    }
    connection->held.release_all();
    _abandon_upload(*connection);
    connection->release();
}

}  // namespace ondalume
