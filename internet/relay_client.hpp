#pragma once
// RelayClient: this computer's link with the relay server.
//
// It keeps the computer ID registered over one long-lived TLS connection (the control
// connection), learns there of technicians who want to reach this computer and opens the host's
// side of their tunnels; it opens controller tunnels, signs technicians in and keeps their access
// token alive, takes enrollment codes, and delivers the access log from a disk-backed queue. It
// is the only component that connects to the relay: every exchange opens its own connection
// through _open_server_socket and speaks one control line each way (control_line.hpp).
//
// One RelayClient exists per process. The main window creates it after the host service, wires
// the host's audit and event callbacks to record_consent and record_event, starts it after the
// host listener, and at the end stops the host service first, then calls flush_events(3 s), then
// stop().
//
// Threads (all owned by the client and joined by stop() / the destructor):
//   - the control loop (registration, "incoming" notices, reconnection with back-off) and, while
//     registered, a keep-alive thread that sends {"type":"ping"} after 15 s of silence;
//   - the access-log delivery loop;
//   - the technician token refresh loop (while a technician is signed in);
//   - one thread per incoming tunnel, which runs the whole host session through
//     HostService::handle_tunneled_client (stop() waits for them: stop the host service first);
//   - revocations started with revoke_token_in_background.
// The interface calls enabled, is_ready, status_detail, the login getters, set_enrollment_token,
// logout_technician(false), record_event and stop from the GUI thread; login_technician,
// change_password and open_controller_tunnel block on the network and belong on worker threads.
// Every public member is safe from any thread. Events reach the interface only through the
// RelayEvents sink and the on_logout callback, always from a worker thread of this client (or
// the thread that called start / the tunnel opener), never with a lock of this client held.
//
// Time: keep-alive, back-off, token refresh and expiry, the access-log waits and the 30-day limit
// read the Clock given in RelayClientOptions (a ManualClock in tests). Socket time limits (12 s to
// connect the control connection, 22 s for a tunnel request, …) are real time.
//
// Errors: RelayError for refusals, invalid replies and configurations that forbid connecting;
// PasswordChangeRequired from login_technician only; ConnectionError / TimeoutError for the
// network. Messages are the Portuguese texts shown to the user.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/clock.hpp"
#include "internet/event_queue.hpp"
#include "internet/relay_config.hpp"
#include "internet/relay_errors.hpp"
#include "internet/relay_events.hpp"
#include "protocol/stream.hpp"

namespace ondalume {

struct DeviceIdentity;
class KnownPeers;
class SecretKeyStore;

// Longest wait, in seconds, between two refreshes of a technician's access.
inline constexpr std::int64_t ACCESS_REFRESH_INTERVAL = 300;
// Lifetime assumed when a login or refresh reply gives none (or 0).
inline constexpr std::int64_t DEFAULT_ACCESS_LIFETIME = 900;
// Shortest accepted enrollment code, after trimming.
inline constexpr std::size_t MIN_ENROLLMENT_TOKEN = 24;

// Status texts (internet_status) and status_detail texts.
inline constexpr const char* RELAY_STATUS_NOT_CONFIGURED = "Internet não configurada";
inline constexpr const char* RELAY_STATUS_CONNECTING = "Conectando ao servidor…";
inline constexpr const char* RELAY_STATUS_READY = "Internet pronta";
inline constexpr const char* RELAY_STATUS_OFFLINE = "Internet offline";
inline constexpr const char* RELAY_DETAIL_NOT_CONFIGURED = "Servidor relay não configurado.";
inline constexpr const char* RELAY_DETAIL_READY = "Servidor relay conectado.";
inline constexpr const char* RELAY_DETAIL_UNAVAILABLE = "Servidor relay indisponível.";

// Failure texts of this client (the relay's own refusal texts pass through unchanged).
inline constexpr const char* RELAY_REGISTRATION_REFUSED = "Registro recusado pelo servidor.";
inline constexpr const char* RELAY_TUNNEL_REFUSED = "Túnel recusado.";
inline constexpr const char* RELAY_NOT_CONFIGURED = "Servidor de internet não configurado.";
inline constexpr const char* RELAY_LOGIN_FIRST =
    "Entre como técnico com senha e MFA antes de conectar pela internet.";
inline constexpr const char* RELAY_SESSION_NOT_OPENED = "Não foi possível abrir a sessão.";
inline constexpr const char* RELAY_DEVICE_NOT_READY =
    "O dispositivo ainda não está autenticado no relay.";
inline constexpr const char* RELAY_SET_NEW_PASSWORD = "Defina uma nova senha.";
inline constexpr const char* RELAY_LOGIN_REFUSED = "Autenticação recusada.";
inline constexpr const char* RELAY_PASSWORD_NOT_CHANGED = "Não foi possível trocar a senha.";
inline constexpr const char* RELAY_NOBODY_LOGGED_IN = "Nenhum técnico logado.";
inline constexpr const char* RELAY_REFRESH_REFUSED = "Renovação do login recusada.";
inline constexpr const char* RELAY_NO_CONTACT =
    "Sem contato com o servidor; entre novamente como técnico.";
inline constexpr const char* RELAY_LOGIN_ENDED = "Sessão do técnico encerrada.";
inline constexpr const char* RELAY_ENROLLMENT_INVALID = "Código de cadastro inválido.";
inline constexpr const char* RELAY_ENROLLMENT_NOT_SAVED =
    "Não foi possível salvar o código de cadastro: ";
inline constexpr const char* RELAY_INCOMING_TITLE = "Conexão pela internet";
inline constexpr const char* RELAY_PINNED_KEY_CHANGED =
    "A identidade conhecida do computador remoto mudou. Conexão bloqueada.";
inline constexpr const char* RELAY_PEER_ADDRESS = "Internet via relay";

struct RelayClientOptions {
    // Folder of events_queue.jsonl (the data folder); nullopt keeps the queue in memory only.
    std::optional<std::filesystem::path> queue_dir;
    // The writable configuration copy; empty means writable_config_path().
    std::filesystem::path writable_config;
    // Protects the enrollment code on disk; null means the identity's own store.
    std::shared_ptr<SecretKeyStore> secrets;
    // Time rules; null means SystemClock::instance(). Must outlive the client.
    Clock* clock = nullptr;
    // Device name sent at registration; empty means "Console técnico" for the technician role
    // and the computer's host name otherwise.
    std::string device_name;
};

// The result of a successful "request": the open tunnel (no time limit any more; the session
// stream starts with its next byte) and what the relay said about the target.
struct ControllerTunnel {
    std::unique_ptr<Stream> stream;
    std::string name;  // `target_name`, or "PC " + the ID when the reply had none
    std::string transport = "relay";
    std::string target_key;  // the key the target registered with; empty when the reply had none
    std::string session;     // the relay's session token; empty when the reply had none
};

class RelayClient {
public:
    using LogoutCallback = std::function<void(const std::string& reason)>;
    // Admits one tunneled session and runs it on the calling thread, owning the tunnel from the
    // call on: HostService::handle_tunneled_client (host_tunnel_handler in host_tunnels.hpp
    // binds it). The arguments are the tunnel, the origin label ("Internet • " + technician),
    // the technician's key (nullopt when the relay gave none), the technician's name and
    // computer ID as vouched for by the relay, and the relay's session token.
    using TunnelHandler = std::function<void(
        std::unique_ptr<Stream> tunnel, const std::string& origin,
        const std::optional<std::string>& expected_controller_key, const std::string& verified_name,
        const std::string& verified_controller_id, const std::string& relay_session_token)>;

    // session_id: this computer's 9-digit ID (identity.device_id). identity: read for its public
    // key and device token, written through set_device_token; it must outlive the client and
    // nobody else may write it meanwhile (read the token through device_token()). host_service:
    // receives incoming tunnels; empty means they are refused locally (with a notice).
    // config_path: the shipped relay_config.json. role: "technician" or anything else for
    // "client". Loads the configuration and, last, the access-log queue.
    RelayClient(std::string session_id, DeviceIdentity& identity, TunnelHandler host_service,
                RelayEvents& events, std::filesystem::path config_path, std::string app_version,
                std::string role = "client", RelayClientOptions options = {});
    // stop().
    ~RelayClient();
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    // ---- configuration and control connection ----

    // The `enabled` key as a truth value.
    bool enabled() const;
    // enabled and the control connection is registered now.
    bool is_ready() const;
    // "Servidor relay não configurado." / "Servidor relay conectado." / the last failure of the
    // control connection / "Servidor relay indisponível.".
    std::string status_detail() const;
    // A copy of the configuration (with the `updates` block read by the update client).
    RelayConfig config() const;
    const std::string& session_id() const { return session_id_; }
    // "technician" or "client".
    const std::string& role() const { return role_; }
    // The identity's device token (empty until the relay issued one).
    std::string device_token() const;

    // Disabled: emits "Internet não configurada" (false) and starts nothing. Otherwise starts
    // the control loop and the access-log delivery loop. Once only.
    void start();
    // Sets the stop flag, closes the control connection, cuts every exchange in progress (a
    // tunnel not yet handed over, a delivery, a login) and joins every thread of the client. A
    // connection still being opened (name look-up, TCP connect, TLS handshake) is cut too, so
    // stop() waits for no peer. A stopped client stays stopped. Idempotent.
    void stop();

    // Opens one relay connection (configuration, TLS and time-out rules of relay_config.hpp).
    // stop() cuts the connect, and so does `cancel` (optional) when it fires.
    std::unique_ptr<Stream> _open_server_socket(
        std::chrono::milliseconds timeout = std::chrono::seconds(12),
        const CancelSignal* cancel = nullptr);

    // ---- tunnels ----

    // Controller side: asks the relay for a tunnel to target_id. Fails with RelayError
    // "Servidor de internet não configurado." when disabled, "Entre como técnico com senha e
    // MFA antes de conectar pela internet." without a login, or the relay's refusal ("Não foi
    // possível abrir a sessão." when it gave no text), which carries the relay's code; a refusal
    // that says the sign-in expired (by code, or by the word "expirada" from a relay without
    // codes) also drops the login (on_logout is called with that text). `cancel` (optional) cuts
    // the request at any point before the tunnel is handed over: ConnectionError
    // "Conexão cancelada.".
    ControllerTunnel open_controller_tunnel(
        const std::string& target_id, std::chrono::milliseconds timeout = std::chrono::seconds(22),
        const CancelSignal* cancel = nullptr);

    // Controller side, before the first contact with a computer found on the local network: the
    // key target_id registered with, as the relay vouches for it (a signed-in technician asks),
    // so the LAN handshake can demand it before the code leaves this computer. nullopt when the
    // relay cannot say: disabled, not ready, nobody signed in, a relay that does not know the
    // exchange, no key on record, a malformed reply, a network failure or the time limit. Never
    // throws; a refusal that says the sign-in expired drops the login as a tunnel request would.
    // `cancel` (optional) ends the look-up at once with nullopt.
    std::optional<std::string> lookup_peer_key(
        const std::string& target_id, std::chrono::milliseconds timeout = std::chrono::seconds(4),
        const CancelSignal* cancel = nullptr);

    // Host side, for one "incoming" notice: opens the "host_tunnel" connection and hands it to
    // the tunnel handler (the host service), which runs the session on this thread. Failures before
    // the hand-over are shown through RelayEvents::notify. The control loop runs it on a thread of
    // its own.
    void _accept_internet_session(const std::string& session, const std::string& technician_name,
                                  const std::string& technician_id,
                                  const std::string& technician_key);

    // ---- technician accounts ----

    // Signs in; returns the technician's name. RelayError "O dispositivo ainda não está
    // autenticado no relay." while not ready (nothing is sent), else the relay's refusal
    // ("Autenticação recusada." without text); PasswordChangeRequired when the password is
    // provisional (its text, or "Defina uma nova senha."). Starts the refresh loop.
    std::string login_technician(const std::string& username, const std::string& password,
                                 const std::string& otp,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Replaces a provisional password; true on success. The login state does not change.
    bool change_password(const std::string& username, const std::string& password,
                         const std::string& otp, const std::string& new_password,
                         std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Extends the token; returns the new expiry (seconds since the epoch). RelayError for a
    // refusal or without a login, ConnectionError when the relay cannot be reached.
    double refresh_access(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The technician signs out: the login is cleared at once (on_logout is not called), then,
    // when notify_relay, the token is revoked on the calling thread.
    void logout_technician(bool notify_relay = true);
    // Tells the relay the token is void. Best effort, blocking (6 s at most), never throws; does
    // nothing for an empty token or while not ready.
    void revoke_token(const std::string& token);
    // revoke_token on a thread owned by the client, so the caller never waits for the relay.
    void revoke_token_in_background(std::string token);
    // The login stopped being valid: clears it and calls on_logout with the reason ("Sessão do
    // técnico encerrada." when empty). Nothing when nobody is signed in.
    void _drop_login(const std::string& reason);
    // Stores a one-time enrollment code (saved protected in the writable configuration) and
    // makes the control connection present it by reconnecting. RelayError "Código de cadastro
    // inválido." for fewer than 24 characters after trimming, "Não foi possível salvar o código
    // de cadastro: …" when the file cannot be written (the code then stays in memory).
    void set_enrollment_token(const std::string& code);

    bool is_logged_in() const;
    std::string access_token() const;
    std::string technician_name() const;
    std::string technician_username() const;
    // Seconds since the epoch; 0 when nobody is signed in.
    double access_expires_at() const;
    // Told (on a worker thread) when the login ends without the technician asking.
    void set_on_logout(LogoutCallback callback);

    // ---- access log ----

    // Queues one event (written to disk before returning) and wakes the delivery loop; never
    // touches the network. Nothing is recorded while the relay is disabled. detail: any JSON
    // (a non-object counts as empty); it is copied, never changed.
    void record_event(const std::string& event, const std::string& session,
                      const nlohmann::json& detail = nlohmann::json());
    // "session_consented" with `allowed`.
    void record_consent(const std::string& session, bool allowed);
    std::size_t pending_events() const;
    // Wakes the delivery loop and waits (on the client's clock) until the queue is empty or the
    // time-out passed; true when empty. Sends nothing itself.
    bool flush_events(std::chrono::milliseconds timeout = std::chrono::seconds(3));

private:
    struct ControlConnection;
    class InFlight;

    void _control_loop();
    void _control_attempt(double& delay);
    void _keepalive_loop(const std::shared_ptr<ControlConnection>& connection);
    // The "challenge" and "key_proof" fields that prove this computer holds its key, for a
    // registration without a device token; empty when the relay hands out no challenge (a
    // relay from before them takes the registration without proof).
    nlohmann::json _key_proof();
    void _event_loop();
    bool _deliver(const EventItem& item);
    void _refresh_loop();
    void _start_refresh_thread();
    nlohmann::json _exchange(const nlohmann::json& line, std::chrono::milliseconds timeout,
                             const CancelSignal* cancel = nullptr);
    void _remove_event(const std::string& id);
    void _spawn(std::function<void()> body);
    void _reap(bool all);
    void _reap_locked();
    void _status(const std::string& text, bool online);
    void _clear_login();
    void _clear_login_locked();
    std::int64_t _now_seconds() const;
    double _now_exact() const;

    const std::string session_id_;
    DeviceIdentity& identity_;
    TunnelHandler host_service_;
    RelayEvents& events_;
    const std::filesystem::path config_path_;
    const std::string app_version_;
    const std::string role_;
    RelayClientOptions options_;
    Clock& clock_;
    std::shared_ptr<SecretKeyStore> secrets_;

    mutable std::mutex config_mutex_;
    RelayConfig config_;
    bool enabled_ = false;

    mutable std::mutex identity_mutex_;  // device token reads and set_device_token

    std::atomic<bool> started_{false};
    std::atomic<bool> stopped_{false};
    CancelSignal connect_cancel_;  // fired by stop(): every connect in progress gives up
    Event stop_event_;
    Event ready_event_;
    std::mutex control_lock_;  // writes on the control connection
    mutable std::mutex control_sock_mutex_;
    std::shared_ptr<ControlConnection> control_sock_;
    mutable std::mutex last_error_mutex_;
    std::string last_error_;

    // Technician login.
    mutable std::mutex login_mutex_;
    std::string access_token_;
    std::string technician_name_;
    std::string technician_username_;
    double access_expires_at_ = 0;
    LogoutCallback on_logout_;
    std::mutex refresh_mutex_;  // the refresh thread's start and its decision to end
    std::thread refresh_thread_;
    bool refresh_running_ = false;

    // Access-log queue.
    EventQueue queue_;
    std::mutex queue_state_mutex_;  // a change of the queue together with queue_emptied_
    Event queue_wake_;
    Event queue_emptied_;

    // Exchanges in progress, cut by stop().
    std::mutex inflight_mutex_;
    std::set<Stream*> inflight_;

    std::thread control_thread_;
    std::thread event_thread_;
    std::mutex threads_mutex_;
    struct OwnedThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::vector<OwnedThread> threads_;
};

// What a controller session needs to run through the relay: the same shape as a LAN peer record
// (name, address text, port, mode), with the open tunnel as its pre-connected socket.
struct RelayPeer {
    std::string name;  // the tunnel's name, or "PC " + ID
    std::string ip = RELAY_PEER_ADDRESS;
    std::uint16_t port = 0;
    std::string mode = "relay";
    std::optional<std::string> expected_peer_key;  // the relay's target_key; nullopt when empty
    std::string relay_session;                     // keys the controller's access-log events
    std::unique_ptr<Stream> preconnected_socket;
};

// The relay connect: opens a controller tunnel to target_id and refuses it with RelayError
// "A identidade conhecida do computador remoto mudou. Conexão bloqueada." when a key is pinned
// for "target:" + ID and differs from the relay's target_key (an empty target_key differs from
// any pinned key); the tunnel is closed before any byte of the session stream is sent.
// `cancel` as for open_controller_tunnel.
RelayPeer open_relay_peer(RelayClient& relay, const KnownPeers& known_peers,
                          const std::string& target_id,
                          std::chrono::milliseconds timeout = std::chrono::seconds(22),
                          const CancelSignal* cancel = nullptr);

// The relay half of a session's reconnector: nullopt when the relay client is not ready or no
// technician is signed in; otherwise open_relay_peer (whose failures propagate). The LAN lookup
// that comes first for LAN sessions is the caller's.
std::optional<RelayPeer> resume_relay_peer(RelayClient& relay, const KnownPeers& known_peers,
                                           const std::string& target_id,
                                           const CancelSignal* cancel = nullptr);

}  // namespace ondalume
