#include "internet/relay_client.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <openssl/crypto.h>

#include "app/core/host_info.hpp"
#include "internet/control_line.hpp"
#include "protocol/diagnostic_log.hpp"
#include "protocol/errors.hpp"
#include "security/base64url.hpp"
#include "security/crypto.hpp"
#include "security/identity.hpp"
#include "security/known_peers.hpp"
#include "security/secret_store.hpp"

namespace ondalume {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* INCOMING_PREFIX = "Não foi possível preparar a sessão de ";
constexpr const char* INTERNET_ORIGIN = "Internet • ";
constexpr const char* DEFAULT_TECHNICIAN = "Técnico";
constexpr const char* NO_HOST_SERVICE = "Este computador não está aceitando acessos.";
constexpr const char* NO_SECRET_STORE = "armazenamento protegido indisponível";

constexpr milliseconds CONTROL_TIMEOUT = seconds(12);
constexpr milliseconds HOST_TUNNEL_TIMEOUT = seconds(15);
constexpr milliseconds REVOKE_TIMEOUT = seconds(6);
constexpr milliseconds AUDIT_TIMEOUT = seconds(8);
constexpr Clock::Duration KEEPALIVE_SILENCE = seconds(15);
// The relay answers every ping at once; without a line within this time the path to it is taken
// for dead (a cable pulled, a NAT that forgot the connection) long before TCP would give up.
constexpr Clock::Duration PONG_WAIT = seconds(10);
constexpr double CONTROL_MAX_DELAY = 15.0;
constexpr double CONTROL_DELAY_FACTOR = 1.7;
constexpr double EVENT_MAX_DELAY = 30.0;
constexpr Clock::Duration EVENT_IDLE_WAIT = seconds(5);
constexpr Clock::Duration EVENT_NOT_READY_WAIT = seconds(3);
constexpr double REFRESH_MIN_WAIT = 15.0;
constexpr double REFRESH_MARGIN = 120.0;

// A raw Ed25519 public key in base64url: 43 characters of the URL-safe alphabet, 32 bytes.
bool is_public_key_text(const std::string& text) {
    constexpr std::size_t KEY_TEXT_SIZE = 43;
    constexpr std::size_t KEY_SIZE = 32;
    const bool alphabet = std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
    return text.size() == KEY_TEXT_SIZE && alphabet && base64url_decode(text).size() == KEY_SIZE;
}

Clock::Duration seconds_duration(double value) {
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(value));
}

// A reply field as text: strings as they are, absent or null as empty text, anything else in
// its JSON form.
std::string text_field(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return {};
    }
    if (found->is_string()) {
        return found->get<std::string>();
    }
    return found->dump();
}

bool reply_ok(const json& reply) {
    const auto found = reply.find("ok");
    return found != reply.end() && found->is_boolean() && found->get<bool>();
}

std::string refusal_text(const json& reply, const char* fallback) {
    std::string text = text_field(reply, "error");
    return text.empty() ? std::string(fallback) : text;
}

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

// `expires_in` in whole seconds; DEFAULT_ACCESS_LIFETIME when missing, zero or unreadable.
std::int64_t lifetime_of(const json& reply) {
    const auto found = reply.find("expires_in");
    std::int64_t value = 0;
    if (found != reply.end()) {
        if (found->is_number_integer() || found->is_number_unsigned()) {
            value = found->get<std::int64_t>();
        } else if (found->is_number_float() && std::isfinite(found->get<double>())) {
            value = static_cast<std::int64_t>(found->get<double>());
        } else if (found->is_string()) {
            try {
                value = std::stoll(found->get<std::string>());
            } catch (const std::exception&) {
                value = 0;
            }
        }
    }
    return value > 0 ? value : DEFAULT_ACCESS_LIFETIME;
}

}  // namespace

// One registered control connection: the stream, and the doorbell of its keep-alive thread
// (rung for every line received and when the connection ends).
struct RelayClient::ControlConnection {
    std::shared_ptr<Stream> stream;
    Event doorbell;
    std::atomic<bool> done{false};

    void end() {
        done = true;
        doorbell.set();
    }
};

// Registers a stream for the length of one exchange, so that stop() can cut it.
class RelayClient::InFlight {
public:
    InFlight(RelayClient& client, Stream& stream) : client_(client), stream_(&stream) {
        std::lock_guard lock(client_.inflight_mutex_);
        client_.inflight_.insert(stream_);
        if (client_.stopped_.load()) {
            stream_->shutdown();  // stop() has already gone through the set
        }
    }
    ~InFlight() {
        std::lock_guard lock(client_.inflight_mutex_);
        client_.inflight_.erase(stream_);
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    RelayClient& client_;
    Stream* stream_;
};

RelayClient::RelayClient(std::string session_id, DeviceIdentity& identity,
                         TunnelHandler host_service, RelayEvents& events,
                         std::filesystem::path config_path, std::string app_version,
                         std::string role, RelayClientOptions options)
    : session_id_(std::move(session_id)),
      identity_(identity),
      host_service_(std::move(host_service)),
      events_(events),
      config_path_(std::move(config_path)),
      app_version_(std::move(app_version)),
      role_(role == "technician" ? "technician" : "client"),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : SystemClock::instance()),
      secrets_(options_.secrets ? options_.secrets : identity.secrets),
      queue_(options_.queue_dir,
             std::chrono::duration_cast<seconds>(clock_.system_now().time_since_epoch()).count()) {
    if (options_.writable_config.empty()) {
        options_.writable_config = writable_config_path();
    }
    if (options_.device_name.empty()) {
        options_.device_name =
            host_display_name(role_ == "technician" ? BuildRole::technician : BuildRole::client);
    }
    config_ = load_relay_config(config_path_, options_.writable_config, secrets_.get());
    enabled_ = relay_enabled(config_);
    if (queue_.empty()) {
        queue_emptied_.set();
    }
}

RelayClient::~RelayClient() {
    stop();
}

// ---- configuration and control connection ----

bool RelayClient::enabled() const {
    return enabled_;
}

bool RelayClient::is_ready() const {
    return enabled_ && ready_event_.is_set();
}

std::string RelayClient::status_detail() const {
    if (!enabled_) {
        return RELAY_DETAIL_NOT_CONFIGURED;
    }
    if (is_ready()) {
        return RELAY_DETAIL_READY;
    }
    std::lock_guard lock(last_error_mutex_);
    return last_error_.empty() ? std::string(RELAY_DETAIL_UNAVAILABLE) : last_error_;
}

RelayConfig RelayClient::config() const {
    std::lock_guard lock(config_mutex_);
    return config_;
}

std::string RelayClient::device_token() const {
    std::lock_guard lock(identity_mutex_);
    return identity_.device_token;
}

void RelayClient::start() {
    if (stopped_.load() || started_.exchange(true)) {
        return;
    }
    if (!enabled_) {
        _status(RELAY_STATUS_NOT_CONFIGURED, false);
        return;
    }
    control_thread_ = std::thread([this] { _control_loop(); });
    event_thread_ = std::thread([this] { _event_loop(); });
}

void RelayClient::stop() {
    stopped_ = true;
    // Connections still being opened (name look-up, TCP, TLS) give up at once.
    connect_cancel_.cancel();
    stop_event_.set();
    ready_event_.clear();
    queue_wake_.set();
    std::shared_ptr<ControlConnection> connection;
    {
        std::lock_guard lock(control_sock_mutex_);
        connection = std::move(control_sock_);
        control_sock_.reset();
    }
    if (connection) {
        connection->end();
        connection->stream->shutdown();
        connection->stream->close();
    }
    {
        std::lock_guard lock(inflight_mutex_);
        for (Stream* stream : inflight_) {
            stream->shutdown();
        }
    }
    if (control_thread_.joinable()) {
        control_thread_.join();
    }
    if (event_thread_.joinable()) {
        event_thread_.join();
    }
    std::thread refresh;
    {
        std::lock_guard lock(refresh_mutex_);
        refresh = std::move(refresh_thread_);
    }
    if (refresh.joinable()) {
        refresh.join();
    }
    _reap(true);
}

std::unique_ptr<Stream> RelayClient::_open_server_socket(milliseconds timeout) {
    RelayEndpoint endpoint;
    {
        std::lock_guard lock(config_mutex_);
        endpoint = relay_endpoint(config_, config_path_);
    }
    return open_relay_connection(endpoint, timeout, &connect_cancel_);
}

void RelayClient::_status(const std::string& text, bool online) {
    events_.internet_status(text, online);
}

void RelayClient::_control_loop() {
    double delay = 1.0;
    while (!stop_event_.is_set()) {
        _control_attempt(delay);
        if (stop_event_.is_set()) {
            break;
        }
        if (clock_.wait_for(stop_event_, seconds_duration(delay))) {
            break;
        }
        delay = std::min(CONTROL_MAX_DELAY, delay * CONTROL_DELAY_FACTOR);
    }
}

void RelayClient::_control_attempt(double& delay) {
    std::shared_ptr<ControlConnection> connection;
    std::thread keepalive;
    bool failed = false;
    try {
        _status(RELAY_STATUS_CONNECTING, false);
        // Asked before the control connection opens, so that it does not wait in silence.
        const json proof = device_token().empty() ? _key_proof() : json::object();
        connection = std::make_shared<ControlConnection>();
        connection->stream = _open_server_socket(CONTROL_TIMEOUT);
        {
            std::lock_guard lock(control_sock_mutex_);
            if (stop_event_.is_set()) {
                throw ConnectionError(CONTROL_CONNECTION_CLOSED);
            }
            control_sock_ = connection;
        }

        std::string code;
        {
            std::lock_guard lock(config_mutex_);
            code = text_field(config_, "enrollment_token");
        }
        json registration = {{"mode", "control"},
                             {"id", session_id_},
                             {"name", options_.device_name},
                             {"role", role_},
                             {"version", app_version_},
                             {"public_key", identity_.public_key()},
                             {"device_token", device_token()},
                             {"enrollment_token", code}};
        registration.update(proof);
        send_control(*connection->stream, registration, &control_lock_);
        const json reply = recv_control(*connection->stream);
        if (!reply_ok(reply)) {
            throw RelayError(refusal_text(reply, RELAY_REGISTRATION_REFUSED));
        }

        const std::string token = text_field(reply, "device_token");
        if (!token.empty()) {
            {
                std::lock_guard lock(identity_mutex_);
                identity_.set_device_token(token);
            }
            RelayConfig copy;
            {
                std::lock_guard lock(config_mutex_);
                config_["enrollment_token"] = "";
                copy = config_;
            }
            try {
                if (secrets_) {
                    save_relay_config(copy, options_.writable_config, *secrets_);
                }
            } catch (const std::exception&) {
                // The token is stored with the identity and the code is blank in memory; the
                // file may still hold the used code, which the next start presents again.
            }
        }

        connection->stream->set_timeout(std::nullopt);
        ready_event_.set();
        {
            std::lock_guard lock(last_error_mutex_);
            last_error_.clear();
        }
        _status(RELAY_STATUS_READY, true);
        queue_wake_.set();
        delay = 1.0;

        keepalive = std::thread([this, connection] { _keepalive_loop(connection); });
        while (!stop_event_.is_set()) {
            const json message = recv_control(*connection->stream);
            connection->doorbell.set();
            if (text_field(message, "type") != "incoming") {
                continue;  // "pong" and anything this version does not know
            }
            const std::string session = text_field(message, "session");
            if (session.empty()) {
                continue;
            }
            std::string technician = text_field(message, "controller");
            if (technician.empty()) {
                technician = DEFAULT_TECHNICIAN;
            }
            const std::string technician_key = text_field(message, "controller_key");
            const std::string technician_id = text_field(message, "controller_id");
            _spawn([this, session, technician, technician_id, technician_key] {
                _accept_internet_session(session, technician, technician_id, technician_key);
            });
        }
    } catch (const std::exception& error) {
        std::lock_guard lock(last_error_mutex_);
        last_error_ = error.what();
        failed = true;
    }
    ready_event_.clear();
    if (connection) {
        connection->end();
        if (keepalive.joinable()) {
            keepalive.join();
        }
        if (connection->stream) {
            connection->stream->close();
        }
        std::lock_guard lock(control_sock_mutex_);
        if (control_sock_ == connection) {
            control_sock_.reset();
        }
    }
    // Reported once the attempt is wound up: whoever hears "offline" finds is_ready() false.
    if (failed && !stop_event_.is_set()) {
        _status(RELAY_STATUS_OFFLINE, false);
    }
}

json RelayClient::_key_proof() {
    const json reply = _exchange(json{{"mode", "challenge"}, {"id", session_id_}}, CONTROL_TIMEOUT);
    const std::string challenge = text_field(reply, "challenge");
    if (!reply_ok(reply) || challenge.empty() || challenge.size() > 256) {
        return json::object();
    }
    const std::string text = key_proof_message(session_id_, identity_.public_key(), challenge);
    const Signature64 signature = identity_.private_key.sign(as_bytes(text));
    return json{{"challenge", challenge}, {"key_proof", base64url_encode(signature)}};
}

void RelayClient::_keepalive_loop(const std::shared_ptr<ControlConnection>& connection) {
    while (!connection->done.load()) {
        const bool rung = clock_.wait_for(connection->doorbell, KEEPALIVE_SILENCE);
        if (connection->done.load()) {
            return;
        }
        if (rung) {
            connection->doorbell.clear();
            continue;  // a line arrived: the silence starts again (done is re-checked above)
        }
        try {
            send_control(*connection->stream, json{{"type", "ping"}}, &control_lock_);
        } catch (const std::exception&) {
            // The reader sees the end of the connection and the loop reconnects.
            connection->stream->shutdown();
            return;
        }
        // The answer leaves the doorbell rung for the wait above, which then starts the next
        // silence.
        if (!clock_.wait_for(connection->doorbell, PONG_WAIT)) {
            if (!connection->done.load()) {
                connection->stream->shutdown();
            }
            return;
        }
    }
}

// ---- tunnels ----

void RelayClient::_accept_internet_session(const std::string& session,
                                           const std::string& technician_name,
                                           const std::string& technician_id,
                                           const std::string& technician_key) {
    std::unique_ptr<Stream> stream;
    try {
        if (!host_service_) {
            throw RelayError(NO_HOST_SERVICE);
        }
        stream = _open_server_socket(HOST_TUNNEL_TIMEOUT);
        const InFlight in_flight(*this, *stream);
        send_control(*stream, json{{"mode", "host_tunnel"},
                                   {"session", session},
                                   {"id", session_id_},
                                   {"public_key", identity_.public_key()},
                                   {"device_token", device_token()}});
        const json reply = recv_control(*stream);
        if (!reply_ok(reply)) {
            throw RelayError(refusal_text(reply, RELAY_TUNNEL_REFUSED));
        }
        stream->set_timeout(std::nullopt);
    } catch (const std::exception& error) {
        if (stream) {
            stream->close();
        }
        events_.notify(RELAY_INCOMING_TITLE,
                       INCOMING_PREFIX + technician_name + ":\n" + error.what());
        return;
    }
    try {
        host_service_(
            std::move(stream), INTERNET_ORIGIN + technician_name,
            technician_key.empty() ? std::nullopt : std::optional<std::string>(technician_key),
            technician_name, technician_id, session);
    } catch (const std::exception&) {
        // The host service owns the connection from the call on and has closed it.
    }
}

ControllerTunnel RelayClient::open_controller_tunnel(const std::string& target_id,
                                                     milliseconds timeout) {
    if (!enabled_) {
        throw RelayError(RELAY_NOT_CONFIGURED);
    }
    const std::string token = access_token();
    if (token.empty()) {
        throw RelayError(RELAY_LOGIN_FIRST);
    }
    std::unique_ptr<Stream> stream = _open_server_socket(timeout);
    json reply;
    try {
        const InFlight in_flight(*this, *stream);
        send_control(*stream, json{{"mode", "request"},
                                   {"target", target_id},
                                   {"controller_id", session_id_},
                                   {"access_token", token},
                                   {"version", app_version_}});
        reply = recv_control(*stream);
        if (!reply_ok(reply)) {
            const std::string text = refusal_text(reply, RELAY_SESSION_NOT_OPENED);
            if (lower_ascii(text).find("expirada") != std::string::npos) {
                _drop_login(text);
            }
            throw RelayError(text);
        }
        stream->set_timeout(std::nullopt);
    } catch (...) {
        stream->close();
        throw;
    }
    ControllerTunnel tunnel;
    tunnel.stream = std::move(stream);
    tunnel.name = text_field(reply, "target_name");
    if (tunnel.name.empty()) {
        tunnel.name = "PC " + target_id;
    }
    tunnel.target_key = text_field(reply, "target_key");
    tunnel.session = text_field(reply, "session");
    return tunnel;
}

std::optional<std::string> RelayClient::lookup_peer_key(const std::string& target_id,
                                                        milliseconds timeout) {
    if (!enabled_ || !is_ready()) {
        return std::nullopt;
    }
    const std::string token = access_token();
    if (token.empty()) {
        return std::nullopt;
    }
    json reply;
    try {
        reply = _exchange(json{{"mode", "peer_key"},
                               {"target", target_id},
                               {"controller_id", session_id_},
                               {"access_token", token},
                               {"version", app_version_}},
                          timeout);
    } catch (const std::exception& failure) {
        log_failure("relay", target_id,
                    std::string("consulta da chave do computador falhou: ") + failure.what());
        return std::nullopt;
    }
    if (!reply_ok(reply)) {
        const std::string text = refusal_text(reply, RELAY_SESSION_NOT_OPENED);
        if (lower_ascii(text).find("expirada") != std::string::npos) {
            _drop_login(text);
        }
        log_failure("relay", target_id, "o relay não confirmou a chave do computador: " + text);
        return std::nullopt;
    }
    std::string key = text_field(reply, "target_key");
    if (!is_public_key_text(key)) {
        log_failure("relay", target_id, "o relay respondeu uma chave inválida");
        return std::nullopt;
    }
    return key;
}

// ---- technician accounts ----

json RelayClient::_exchange(const json& line, milliseconds timeout) {
    std::unique_ptr<Stream> stream = _open_server_socket(timeout);
    try {
        const InFlight in_flight(*this, *stream);
        send_control(*stream, line);
        json reply = recv_control(*stream);
        stream->close();
        return reply;
    } catch (...) {
        stream->close();
        throw;
    }
}

std::string RelayClient::login_technician(const std::string& username, const std::string& password,
                                          const std::string& otp, milliseconds timeout) {
    if (!is_ready()) {
        throw RelayError(RELAY_DEVICE_NOT_READY);
    }
    const json reply = _exchange(json{{"mode", "login"},
                                      {"controller_id", session_id_},
                                      {"username", username},
                                      {"password", password},
                                      {"otp", otp}},
                                 timeout);
    if (!reply_ok(reply)) {
        const auto change = reply.find("must_change_password");
        if (change != reply.end() && change->is_boolean() && change->get<bool>()) {
            throw PasswordChangeRequired(refusal_text(reply, RELAY_SET_NEW_PASSWORD));
        }
        throw RelayError(refusal_text(reply, RELAY_LOGIN_REFUSED));
    }
    std::string name = text_field(reply, "display_name");
    if (name.empty()) {
        name = username;
    }
    const double expires_at = _now_exact() + static_cast<double>(lifetime_of(reply));
    {
        std::lock_guard lock(login_mutex_);
        access_token_ = text_field(reply, "access_token");
        technician_name_ = name;
        technician_username_ = lower_ascii(trim(username));
        access_expires_at_ = expires_at;
    }
    _start_refresh_thread();
    return name;
}

bool RelayClient::change_password(const std::string& username, const std::string& password,
                                  const std::string& otp, const std::string& new_password,
                                  milliseconds timeout) {
    if (!is_ready()) {
        throw RelayError(RELAY_DEVICE_NOT_READY);
    }
    const json reply = _exchange(json{{"mode", "change_password"},
                                      {"controller_id", session_id_},
                                      {"username", username},
                                      {"password", password},
                                      {"otp", otp},
                                      {"new_password", new_password}},
                                 timeout);
    if (!reply_ok(reply)) {
        throw RelayError(refusal_text(reply, RELAY_PASSWORD_NOT_CHANGED));
    }
    return true;
}

double RelayClient::refresh_access(milliseconds timeout) {
    const std::string token = access_token();
    if (token.empty()) {
        throw RelayError(RELAY_NOBODY_LOGGED_IN);
    }
    const json reply = _exchange(
        json{{"mode", "refresh"}, {"controller_id", session_id_}, {"access_token", token}},
        timeout);
    if (!reply_ok(reply)) {
        throw RelayError(refusal_text(reply, RELAY_REFRESH_REFUSED));
    }
    const double expires_at = _now_exact() + static_cast<double>(lifetime_of(reply));
    std::lock_guard lock(login_mutex_);
    if (access_token_ == token) {
        access_expires_at_ = expires_at;
    }
    return expires_at;
}

void RelayClient::_start_refresh_thread() {
    std::lock_guard lock(refresh_mutex_);
    if (refresh_running_ || stopped_.load()) {
        return;
    }
    if (refresh_thread_.joinable()) {
        refresh_thread_.join();  // it has already decided to end (refresh_running_ is false)
    }
    refresh_running_ = true;
    refresh_thread_ = std::thread([this] { _refresh_loop(); });
}

void RelayClient::_refresh_loop() {
    for (;;) {
        {
            std::lock_guard lock(refresh_mutex_);
            if (stop_event_.is_set() || !is_logged_in()) {
                refresh_running_ = false;
                return;
            }
        }
        const double left = access_expires_at() - _now_exact() - REFRESH_MARGIN;
        const double wait = std::max(REFRESH_MIN_WAIT,
                                     std::min(static_cast<double>(ACCESS_REFRESH_INTERVAL), left));
        if (clock_.wait_for(stop_event_, seconds_duration(wait))) {
            continue;  // stopping: the check above ends the loop
        }
        if (!is_logged_in()) {
            continue;
        }
        try {
            refresh_access();
        } catch (const RelayError& error) {
            _drop_login(error.what());
        } catch (const std::exception&) {
            if (_now_exact() >= access_expires_at()) {
                _drop_login(RELAY_NO_CONTACT);
            }
        }
    }
}

void RelayClient::_clear_login() {
    std::lock_guard lock(login_mutex_);
    _clear_login_locked();
}

void RelayClient::_clear_login_locked() {
    if (!access_token_.empty()) {
        OPENSSL_cleanse(access_token_.data(), access_token_.size());
    }
    access_token_.clear();
    technician_name_.clear();
    technician_username_.clear();
    access_expires_at_ = 0;
}

void RelayClient::logout_technician(bool notify_relay) {
    std::string token;
    {
        std::lock_guard lock(login_mutex_);
        token = access_token_;
        _clear_login_locked();
    }
    if (notify_relay) {
        revoke_token(token);
    }
}

void RelayClient::revoke_token(const std::string& token) {
    if (token.empty() || !is_ready()) {
        return;
    }
    try {
        _exchange(json{{"mode", "logout"}, {"controller_id", session_id_}, {"access_token", token}},
                  REVOKE_TIMEOUT);
    } catch (const std::exception&) {
        // Best effort: the relay's own expiry ends the token.
    }
}

void RelayClient::revoke_token_in_background(std::string token) {
    if (token.empty()) {
        return;
    }
    _spawn([this, token = std::move(token)] { revoke_token(token); });
}

void RelayClient::_drop_login(const std::string& reason) {
    LogoutCallback callback;
    {
        std::lock_guard lock(login_mutex_);
        if (access_token_.empty()) {
            return;
        }
        callback = on_logout_;
        _clear_login_locked();
    }
    if (callback) {
        try {
            callback(reason.empty() ? std::string(RELAY_LOGIN_ENDED) : reason);
        } catch (...) {
            // The interface's trouble is not the relay client's.
        }
    }
}

void RelayClient::set_enrollment_token(const std::string& code) {
    const std::string trimmed = trim(code);
    if (utf8_length(trimmed) < MIN_ENROLLMENT_TOKEN) {
        throw RelayError(RELAY_ENROLLMENT_INVALID);
    }
    RelayConfig copy;
    {
        std::lock_guard lock(config_mutex_);
        config_["enrollment_token"] = trimmed;
        copy = config_;
    }
    try {
        if (!secrets_) {
            throw std::runtime_error(NO_SECRET_STORE);
        }
        save_relay_config(copy, options_.writable_config, *secrets_);
    } catch (const std::exception& error) {
        throw RelayError(RELAY_ENROLLMENT_NOT_SAVED + std::string(error.what()));
    }
    std::shared_ptr<ControlConnection> connection;
    {
        std::lock_guard lock(control_sock_mutex_);
        connection = control_sock_;
    }
    if (connection) {
        connection->stream->shutdown();
    }
}

bool RelayClient::is_logged_in() const {
    std::lock_guard lock(login_mutex_);
    return !access_token_.empty();
}

std::string RelayClient::access_token() const {
    std::lock_guard lock(login_mutex_);
    return access_token_;
}

std::string RelayClient::technician_name() const {
    std::lock_guard lock(login_mutex_);
    return technician_name_;
}

std::string RelayClient::technician_username() const {
    std::lock_guard lock(login_mutex_);
    return technician_username_;
}

double RelayClient::access_expires_at() const {
    std::lock_guard lock(login_mutex_);
    return access_expires_at_;
}

void RelayClient::set_on_logout(LogoutCallback callback) {
    std::lock_guard lock(login_mutex_);
    on_logout_ = std::move(callback);
}

// ---- access log ----

void RelayClient::record_event(const std::string& event, const std::string& session,
                               const json& detail) {
    if (!enabled_) {
        return;
    }
    EventItem item = make_event_item(event, session, detail, _now_seconds());
    {
        std::lock_guard lock(queue_state_mutex_);
        queue_.push(std::move(item));
        queue_emptied_.clear();
    }
    queue_wake_.set();
}

void RelayClient::record_consent(const std::string& session, bool allowed) {
    record_event("session_consented", session, json{{"allowed", allowed}});
}

std::size_t RelayClient::pending_events() const {
    return queue_.size();
}

bool RelayClient::flush_events(milliseconds timeout) {
    const Clock::MonoTime deadline = clock_.monotonic_now() + std::max(milliseconds(0), timeout);
    queue_wake_.set();
    if (queue_.empty()) {
        return true;
    }
    clock_.wait_until(queue_emptied_, deadline);
    return queue_.empty();
}

void RelayClient::_remove_event(const std::string& id) {
    std::lock_guard lock(queue_state_mutex_);
    queue_.remove_head(id);
    if (queue_.empty()) {
        queue_emptied_.set();
    }
}

void RelayClient::_event_loop() {
    double delay = 1.0;
    while (!stop_event_.is_set()) {
        const auto head = queue_.head();
        if (!head) {
            clock_.wait_for(queue_wake_, EVENT_IDLE_WAIT);
            queue_wake_.clear();
            continue;
        }
        if (!is_ready() || device_token().empty()) {
            clock_.wait_for(queue_wake_, EVENT_NOT_READY_WAIT);
            queue_wake_.clear();
            continue;
        }
        if (_now_seconds() - head->ts > EVENT_MAX_AGE) {
            _remove_event(head->id);
            continue;
        }
        if (_deliver(*head)) {
            _remove_event(head->id);
            delay = 1.0;
        } else {
            clock_.wait_for(queue_wake_, seconds_duration(delay));
            queue_wake_.clear();
            delay = std::min(EVENT_MAX_DELAY, delay * 2.0);
        }
    }
}

bool RelayClient::_deliver(const EventItem& item) {
    json line = {{"mode", "audit"},
                 {"id", session_id_},
                 {"public_key", identity_.public_key()},
                 {"device_token", device_token()},
                 {"session", item.session},
                 {"event", item.event},
                 {"detail", item.detail.is_object() ? item.detail : json::object()}};
    const std::string token = access_token();
    if (!token.empty()) {
        line["access_token"] = token;
    }
    try {
        _exchange(line, AUDIT_TIMEOUT);
        return true;  // accepted or refused: either way the relay has answered for good
    } catch (const std::exception&) {
        return false;
    }
}

// ---- threads and time ----

void RelayClient::_spawn(std::function<void()> body) {
    std::lock_guard lock(threads_mutex_);
    if (stopped_.load()) {
        return;
    }
    _reap_locked();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([body = std::move(body), finished] {
        try {
            body();
        } catch (...) {
        }
        finished->store(true);
    });
    threads_.push_back({std::move(thread), std::move(finished)});
}

void RelayClient::_reap(bool all) {
    std::vector<OwnedThread> joining;
    {
        std::lock_guard lock(threads_mutex_);
        if (!all) {
            _reap_locked();
            return;
        }
        joining = std::move(threads_);
        threads_.clear();
    }
    for (auto& owned : joining) {
        if (owned.thread.joinable()) {
            owned.thread.join();
        }
    }
}

void RelayClient::_reap_locked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->finished->load()) {
            it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

std::int64_t RelayClient::_now_seconds() const {
    return std::chrono::duration_cast<seconds>(clock_.system_now().time_since_epoch()).count();
}

double RelayClient::_now_exact() const {
    return std::chrono::duration<double>(clock_.system_now().time_since_epoch()).count();
}

// ---- relay peers ----

RelayPeer open_relay_peer(RelayClient& relay, const KnownPeers& known_peers,
                          const std::string& target_id, milliseconds timeout) {
    ControllerTunnel tunnel = relay.open_controller_tunnel(target_id, timeout);
    const auto pinned = known_peers.expected("target:" + target_id);
    if (pinned &&
        (tunnel.target_key.empty() ||
         !constant_time_equal(std::string_view(*pinned), std::string_view(tunnel.target_key)))) {
        tunnel.stream->shutdown();
        tunnel.stream->close();
        throw RelayError(RELAY_PINNED_KEY_CHANGED);
    }
    RelayPeer peer;
    peer.name = tunnel.name.empty() ? "PC " + target_id : tunnel.name;
    if (!tunnel.target_key.empty()) {
        peer.expected_peer_key = tunnel.target_key;
    }
    peer.relay_session = tunnel.session;
    peer.preconnected_socket = std::move(tunnel.stream);
    return peer;
}

std::optional<RelayPeer> resume_relay_peer(RelayClient& relay, const KnownPeers& known_peers,
                                           const std::string& target_id) {
    if (!relay.is_ready() || !relay.is_logged_in()) {
        return std::nullopt;
    }
    return open_relay_peer(relay, known_peers, target_id);
}

}  // namespace ondalume
