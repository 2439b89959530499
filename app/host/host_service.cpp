#include "app/host/host_service.hpp"

#include <algorithm>
#include <utility>

#include "app/core/random_pin.hpp"
#include "app/host/host_connection.hpp"
#include "protocol/errors.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"
#include "protocol/tcp_stream.hpp"
#include "security/base64url.hpp"
#include "security/fingerprint.hpp"
#include "security/handshake.hpp"

namespace ondalume {
namespace {

constexpr int MAX_FAILED_ATTEMPTS = 5;
constexpr auto ATTEMPT_WINDOW = std::chrono::seconds(300);

const std::vector<std::string> HOST_CAPS = {"tiles",     "cursor", "chat",
                                            "clipboard", "resume", "filebrowser"};

std::string url_token() {
    return base64url_encode(random_bytes(24));
}

nlohmann::json monitor_json(const HostMonitor& monitor) {
    return {{"id", monitor.id},          {"label", monitor.label}, {"left", monitor.left},
            {"top", monitor.top},        {"width", monitor.width}, {"height", monitor.height},
            {"primary", monitor.primary}};
}

std::string text_member(const nlohmann::json& message, const char* key) {
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

struct HostService::Admission {
    std::string session_token;
    std::string resume_token;
    std::string controller_label;
    bool relay = false;
    bool accepted = false;
    bool registered = false;
};

HostService::HostService(std::string computer_id, std::string first_pin,
                         Ed25519PrivateKey identity_key, std::shared_ptr<KnownPeers> known_peers,
                         HostEvents& events, HostOptions options)
    : computer_id_(std::move(computer_id)),
      identity_key_(std::move(identity_key)),
      known_peers_(std::move(known_peers)),
      events_(events),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : SystemClock::instance()),
      pin_(std::move(first_pin)) {
    if (options_.home.empty()) {
        options_.home = home_dir();
    }
}

HostService::~HostService() {
    stop();
}

std::string HostService::_new_pin() {
    return options_.new_pin ? options_.new_pin() : random_pin();
}

std::string HostService::current_pin() const {
    std::lock_guard lock(code_mutex_);
    return pin_;
}

void HostService::start() {
    if (accept_thread_.joinable() || stopping_) {
        return;
    }
    try {
        listener_ = std::make_unique<TcpListener>(options_.bind_address, options_.port, 16);
        bound_port_ = listener_->port();
    } catch (const std::exception&) {
        // LAN admission stays off; relay tunnels still come in through handle_tunneled_client.
        events_.host_status("Porta 45888 indisponível", false);
        return;
    }
    events_.host_status("Pronto na rede local", true);
    accept_thread_ = std::thread([this] { _accept_loop(); });
}

void HostService::stop() {
    if (stopping_.exchange(true)) {
        return;
    }
    stop_event_.set();
    {
        // Nobody will answer these any more; a refusal and "no file" are the safe answers.
        std::lock_guard lock(pending_mutex_);
        for (const auto& record : pending_questions_) {
            record->set_ok(false);
            record->set_path(std::nullopt);
        }
    }
    disconnect_all("app_closed");
    if (accept_thread_.joinable()) {
        accept_thread_.join();
    }
    if (listener_) {
        listener_->close();
    }
    std::vector<OwnedThread> threads;
    for (;;) {
        {
            std::lock_guard lock(threads_mutex_);
            threads.swap(threads_);
        }
        if (threads.empty()) {
            break;
        }
        // Connections that finished admission meanwhile are closed here as well.
        disconnect_all(std::nullopt);
        for (auto& owned : threads) {
            owned.thread.join();
        }
        threads.clear();
    }
}

void HostService::_spawn(std::function<void()> body) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(threads_mutex_);
    threads_.push_back({std::thread([body = std::move(body), finished] {
                            body();
                            *finished = true;
                        }),
                        finished});
}

void HostService::_reap_finished() {
    std::vector<std::thread> done;
    {
        std::lock_guard lock(threads_mutex_);
        auto split = std::stable_partition(threads_.begin(), threads_.end(),
                                           [](const OwnedThread& t) { return !*t.finished; });
        for (auto it = split; it != threads_.end(); ++it) {
            done.push_back(std::move(it->thread));
        }
        threads_.erase(split, threads_.end());
    }
    for (auto& thread : done) {
        thread.join();
    }
}

void HostService::_accept_loop() {
    while (!stopping_) {
        std::unique_ptr<TcpStream> stream;
        try {
            stream = listener_->accept(std::chrono::seconds(1));
        } catch (const std::exception&) {
            break;
        }
        _reap_finished();
        if (!stream || stopping_) {
            continue;
        }
        std::string origin = stream->peer_address();
        auto shared = std::make_shared<std::unique_ptr<Stream>>(std::move(stream));
        _spawn([this, shared, origin] {
            _handle_connection(std::move(*shared), origin, std::nullopt, "", "", "");
        });
    }
}

void HostService::handle_tunneled_client(std::unique_ptr<Stream> tunnel, const std::string& origin,
                                         const std::optional<std::string>& expected_controller_key,
                                         const std::string& verified_name,
                                         const std::string& verified_controller_id,
                                         const std::string& relay_session_token) {
    _handle_connection(std::move(tunnel), origin, expected_controller_key, verified_name,
                       verified_controller_id, relay_session_token);
}

void HostService::_handle_connection(std::unique_ptr<Stream> stream, const std::string& origin,
                                     const std::optional<std::string>& expected_key,
                                     const std::string& verified_name,
                                     const std::string& verified_controller_id,
                                     const std::string& relay_session_token) {
    if (stopping_) {
        stream->close();
        return;
    }
    // A free slot or nothing: the newcomer is closed without a word.
    if (slots_in_use_.fetch_add(1) >= options_.max_connections) {
        slots_in_use_.fetch_sub(1);
        stream->close();
        return;
    }
    static std::atomic<std::uint64_t> next_serial{1};
    auto connection = std::make_shared<Connection>();
    connection->serial = next_serial++;
    connection->stream = std::move(stream);
    connection->origin = origin;

    Admission admission;
    admission.relay = !relay_session_token.empty();
    admission.session_token = admission.relay ? relay_session_token : "lan-" + url_token();
    connection->token = admission.session_token;
    try {
        connection->stream->set_timeout(options_.handshake_timeout);
        connection->channel =
            open_secure_host(*connection->stream, identity_key_,
                             expected_key && !expected_key->empty() ? expected_key : std::nullopt);
        connection->stream->set_timeout(std::nullopt);

        Frame first = recv_frame(*connection->channel);
        if (first.kind != 'J') {
            throw ProtocolError("hello ausente");
        }
        nlohmann::json hello = recv_json_payload(first.payload);
        if (!hello.is_object() || text_member(hello, "type") != "hello") {
            throw ProtocolError("hello ausente");
        }
        _admit(connection, admission, hello, verified_name, verified_controller_id);
    } catch (const std::exception&) {
        // Refusals were answered inside _admit; every other failure closes without a word.
    }
    _clean_up(connection, admission);
}

}  // namespace ondalume

namespace ondalume {

void HostService::_admit(const std::shared_ptr<Connection>& connection, Admission& admission,
                         const nlohmann::json& hello, const std::string& verified_name,
                         const std::string& verified_controller_id) {
    SecureChannel& channel = *connection->channel;
    const std::string peer_key = channel.peer_public_key();
    auto refuse = [&](std::string_view message) {
        send_json(channel, {{"type", "hello_error"}, {"message", message}},
                  &connection->send_mutex);
    };

    // Whose key is this? The relay vouches for a controller ID; on the LAN the controller
    // names its own; without either the key's fingerprint names it.
    std::string controller_id = verified_controller_id;
    if (controller_id.empty() && !admission.relay) {
        controller_id = text_member(hello, "controller_id");
    }
    const std::string peer_id = controller_id.empty()
                                    ? "controller-key:" + channel.peer_fingerprint()
                                    : "controller:" + controller_id;
    if (!known_peers_->matches(peer_id, peer_key)) {
        refuse(HELLO_ERROR_KEY_CHANGED);
        return;
    }

    const std::string controller_name = text_member(hello, "controller");
    const std::string resume = text_member(hello, "resume");
    const std::string offered_id = text_member(hello, "id");
    if (!resume.empty()) {
        bool valid = false;
        {
            std::lock_guard lock(registry_mutex_);
            auto it = resumables_.find(resume);
            if (it != resumables_.end() && !it->second.resumed &&
                constant_time_equal(it->second.peer_key, peer_key) &&
                constant_time_equal(offered_id, computer_id_)) {
                admission.session_token = it->second.session_token;
                admission.controller_label = it->second.controller_label;
                taken_over_.insert(resume);
                resumables_.erase(it);
                valid = true;
            }
        }
        if (!valid) {
            refuse(HELLO_ERROR_SESSION_EXPIRED);
            return;
        }
        connection->token = admission.session_token;
        admission.accepted = true;
    } else {
        auto refusal = _consume_pin(text_member(hello, "pin"), peer_key, connection->origin);
        if (!refusal && !constant_time_equal(offered_id, computer_id_)) {
            refusal = std::string(
                HELLO_ERROR_WRONG_ID);  // the code was right and is used up all the same
        }
        if (refusal) {
            refuse(refusal->c_str());
            return;
        }
        const std::string device_line = "Dispositivo " + channel.peer_fingerprint();
        if (admission.relay) {
            admission.controller_label =
                "Técnico " + verified_name + " — Pedravale (identidade verificada)\n" + device_line;
        } else {
            admission.controller_label =
                "Técnico " + (controller_name.empty() ? std::string("Ondalume") : controller_name) +
                " (LAN, identidade não verificada)\n" + device_line;
        }
        bool accepted =
            _ask_accept(admission.controller_label, connection->origin, admission.session_token);
        if (audit_callback_) {
            auto audit = audit_callback_;
            auto token = admission.session_token;
            _spawn([audit, token, accepted] {
                try {
                    audit(token, accepted);
                } catch (const std::exception&) {
                }
            });
        }
        if (!accepted) {
            refuse(HELLO_ERROR_REFUSED);
            return;
        }
        admission.accepted = true;
    }

    const std::string label = !verified_name.empty()     ? verified_name
                              : !controller_name.empty() ? controller_name
                                                         : std::string("Técnico");
    known_peers_->remember(peer_id, peer_key, label);

    if (resume.empty() && !admission.relay) {
        _report("lan_session_started", admission.session_token,
                {{"controller_id", controller_id}, {"transport", "lan"}});
    }

    auto monitors = available_monitors();
    HostMonitor first = monitors.front();
    for (const auto& monitor : monitors) {
        if (monitor.primary) {
            first = monitor;
            break;
        }
    }
    std::set<std::string> caps;
    if (auto it = hello.find("caps"); it != hello.end() && it->is_array()) {
        for (const auto& cap : *it) {
            if (cap.is_string()) {
                caps.insert(cap.get<std::string>());
            }
        }
    }
    {
        std::lock_guard lock(connection->state->lock);
        connection->state->monitor_index = first.id;
        connection->state->monitors = monitors;
        connection->state->quality = "auto";
        connection->state->caps = caps;
    }

    if (caps.count("resume") != 0) {
        admission.resume_token = url_token();
        std::lock_guard lock(registry_mutex_);
        resumables_[admission.resume_token] =
            Resumable{admission.session_token, peer_key, admission.controller_label, false};
    }

    int live = 0;
    {
        std::lock_guard lock(registry_mutex_);
        connections_.insert(connection);
        session_connections_[admission.session_token] = connection;
        live = static_cast<int>(connections_.size());
    }
    admission.registered = true;
    events_.host_connections(live);
    events_.host_session_started(admission.session_token, admission.controller_label,
                                 connection->origin);

    nlohmann::json monitor_list = nlohmann::json::array();
    for (const auto& monitor : monitors) {
        monitor_list.push_back(monitor_json(monitor));
    }
    send_json(channel,
              {{"type", "hello_ok"},
               {"host", options_.display_name},
               {"session", admission.session_token},
               {"screen_width", first.width},
               {"screen_height", first.height},
               {"monitors", monitor_list},
               {"selected_monitor", first.id},
               {"resume", admission.resume_token},
               {"caps", HOST_CAPS}},
              &connection->send_mutex);

    connection->sender = std::thread([this, connection] { _screen_sender(connection); });
    _command_loop(connection);
}

void HostService::_clean_up(const std::shared_ptr<Connection>& connection, Admission& admission) {
    // A session whose loop saw the application closing before stop() reached it still hears why.
    if (stopping_ && admission.registered) {
        connection->tell_end("app_closed");
    }
    connection->close();
    if (connection->sender.joinable()) {
        connection->sender.join();
    }
    _abandon_upload(connection);

    const std::string& token = admission.session_token;
    int live = 0;
    // A resumption may already have taken this session over on a newer connection (the host
    // had not noticed the drop yet); then this end belongs to nobody: the newer connection's
    // entries stay and nothing is reported.
    bool superseded = false;
    bool owner_end = false;
    {
        std::lock_guard lock(registry_mutex_);
        connections_.erase(connection);
        if (!admission.resume_token.empty() && taken_over_.erase(admission.resume_token) != 0) {
            superseded = true;
        }
        auto it = session_connections_.find(token);
        if (it != session_connections_.end()) {
            if (it->second == connection) {
                session_connections_.erase(it);
            } else {
                superseded = true;
            }
        }
        if (!superseded && owner_ended_.erase(token) != 0) {
            owner_end = true;
        }
        live = static_cast<int>(connections_.size());
    }
    events_.host_connections(live);
    if (!superseded) {
        set_protected_region(token, std::nullopt);
    }

    if (admission.accepted && !superseded) {
        bool clean = false;
        {
            std::lock_guard lock(connection->state->lock);
            clean = connection->state->clean_disconnect;
        }
        clean = clean || owner_end;
        bool resume_pending = false;
        if (!admission.resume_token.empty()) {
            std::lock_guard lock(registry_mutex_);
            resume_pending = resumables_.count(admission.resume_token) != 0;
        }
        const bool waiting = resume_pending && !clean && !stopping_;
        if (waiting) {
            events_.host_session_waiting(token);
            _start_resume_expiry(admission.resume_token);
        } else {
            if (!admission.resume_token.empty()) {
                std::lock_guard lock(registry_mutex_);
                resumables_.erase(admission.resume_token);
            }
            events_.host_session_ended(token);
            if (owner_end) {
                _report_end(token, "client", "owner_end");
            } else if (clean) {
                _report_end(token, "technician", "disconnect");
            } else if (stopping_) {
                _report_end(token, "client", "app_closed");
            } else {
                _report_end(token, "drop", "connection_lost");
            }
        }
    }
    slots_in_use_.fetch_sub(1);
}

void HostService::_start_resume_expiry(const std::string& resume_token) {
    _spawn([this, resume_token] {
        if (clock_.wait_for(stop_event_, options_.resume_window)) {
            return;  // the application is closing; nothing waits any more
        }
        std::string token;
        {
            std::lock_guard lock(registry_mutex_);
            auto it = resumables_.find(resume_token);
            if (it == resumables_.end() || it->second.resumed) {
                taken_over_.erase(resume_token);
                return;  // resumed, or ended by the owner meanwhile
            }
            token = it->second.session_token;
            resumables_.erase(it);
        }
        _report_end(token, "timeout", "resume_window_expired");
        events_.host_session_ended(token);
    });
}

std::optional<std::string> HostService::_consume_pin(const std::string& offered,
                                                     const std::string& key,
                                                     const std::string& origin) {
    std::lock_guard lock(code_mutex_);
    const auto now = clock_.monotonic_now();
    const std::pair<std::string, std::string> peer{"peer", key};
    const std::pair<std::string, std::string> source{"source", origin};
    for (const auto& history_key : {peer, source}) {
        auto it = attempts_.find(history_key);
        if (it == attempts_.end()) {
            continue;
        }
        auto& times = it->second;
        while (!times.empty() && now - times.front() > ATTEMPT_WINDOW) {
            times.pop_front();
        }
        if (times.empty()) {
            attempts_.erase(it);
            continue;
        }
        if (static_cast<int>(times.size()) >= MAX_FAILED_ATTEMPTS) {
            return std::string(HELLO_ERROR_TOO_MANY_ATTEMPTS);
        }
    }
    if (!constant_time_equal(offered, pin_)) {
        attempts_[peer].push_back(now);
        attempts_[source].push_back(now);
        return std::string(HELLO_ERROR_WRONG_CODE);
    }
    attempts_.erase(peer);
    pin_ = _new_pin();
    events_.pin_changed(pin_);
    return std::nullopt;
}

bool HostService::_ask_accept(const std::string& label, const std::string& origin,
                              const std::string& token) {
    auto record = std::make_shared<ResponseRecord>();
    {
        std::lock_guard lock(pending_mutex_);
        if (stopping_) {
            return false;
        }
        pending_questions_.insert(record);
    }
    events_.ask_accept(label, origin, token, record);
    bool answered = record->wait_for(options_.consent_timeout, clock_);
    {
        std::lock_guard lock(pending_mutex_);
        pending_questions_.erase(record);
    }
    if (!answered) {
        events_.host_session_ended(token);  // closes the consent panel
        return false;
    }
    return record->ok() && !stopping_;
}

std::optional<std::string> HostService::_ask_file() {
    auto record = std::make_shared<ResponseRecord>();
    {
        std::lock_guard lock(pending_mutex_);
        if (stopping_) {
            return std::nullopt;
        }
        pending_questions_.insert(record);
    }
    events_.ask_file(record);
    record->wait_for(options_.file_pick_timeout, clock_);
    {
        std::lock_guard lock(pending_mutex_);
        pending_questions_.erase(record);
    }
    return record->path();
}

void HostService::disconnect_all(const std::optional<std::string>& reason) {
    std::vector<std::pair<std::string, std::shared_ptr<Connection>>> sessions;
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard lock(registry_mutex_);
        all.assign(connections_.begin(), connections_.end());
        for (const auto& [token, connection] : session_connections_) {
            sessions.emplace_back(token, connection);
        }
    }
    if (reason) {
        for (const auto& [token, connection] : sessions) {
            connection->tell_end(reason->c_str());
        }
    }
    for (const auto& connection : all) {
        connection->close();
    }
}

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
    try {
        send_json(*connection->channel, message, &connection->send_mutex);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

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

bool HostService::disconnect_session(const std::string& session_token) {
    std::shared_ptr<Connection> connection;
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
        auto it = session_connections_.find(session_token);
        if (it != session_connections_.end()) {
            connection = it->second;
            owner_ended_.insert(session_token);
        }
    }
    if (!connection) {
        if (waiting_ended) {
            // A session waiting for its controller to come back, ended by the owner: it is over
            // for good, and the access log says so.
            _report_end(session_token, "client", "owner_end");
        }
        events_.host_session_ended(session_token);
        return false;
    }
    connection->tell_end("owner");
    connection->close();
    return true;
}

void HostService::set_protected_region(const std::string& session_token,
                                       const std::optional<DesktopRect>& rect) {
    std::lock_guard lock(regions_mutex_);
    if (rect) {
        protected_regions_[session_token] =
            DesktopRect{rect->left, rect->top, std::max(0, rect->width), std::max(0, rect->height)};
    } else {
        protected_regions_.erase(session_token);
    }
}

std::vector<DesktopRect> HostService::protected_regions() const {
    std::lock_guard lock(regions_mutex_);
    std::vector<DesktopRect> rects;
    for (const auto& entry : protected_regions_) {
        rects.push_back(entry.second);
    }
    return rects;
}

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
    if (token.empty() || !event_callback_) {
        return;
    }
    try {
        event_callback_(event, token, detail);
    } catch (const std::exception&) {
        // The access log queues; a failure there never ends a session.
    }
}

void HostService::_report_end(const std::string& token, const char* by, const char* reason) {
    _report("session_end", token, {{"by", by}, {"reason", reason}});
}

void HostService::_report_file(const std::string& token, const char* direction, const char* phase,
                               std::int64_t size) {
    _report("file_transfer", token, {{"direction", direction}, {"phase", phase}, {"size", size}});
}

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
    } catch (const std::exception&) {
        list.clear();
    }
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

}  // namespace ondalume
