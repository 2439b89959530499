#pragma once
// The relay server's shared state, for its own source files only:
//   relay_server.cpp      the server object: listener, start/stop, metrics, reload, housekeeping;
//   relay_connection.cpp  one connection: TLS reads and writes, queued output, tunnel pumping;
//   relay_dispatch.cpp    the network thread's side of a first line: dispatch by mode, the
//                         tables of control connections and pending tunnels, pairing;
//   relay_decisions.cpp   the worker pool's side: decide_* on the store, and the relay's own
//                         access-log entries.
// Everything here but the worker-pool members is owned by the network thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include <openssl/ssl.h>
#include <nlohmann/json.hpp>
#include "server/asio_include.hpp"

#include "server/accounts.hpp"
#include "server/devices.hpp"
#include "server/rate_limiter.hpp"
#include "server/relay_server.hpp"
#include "server/store.hpp"

namespace ondalume {

using Json = nlohmann::json;
using tcp = asio::ip::tcp;

// The windows of the per-technician, per-computer and per-address rate limits.
inline constexpr std::int64_t RATE_WINDOW_SECONDS = 60;

// A text field of a parsed line; empty when absent or not text.
inline std::string text_field(const Json& message, const char* key) {
    const auto found = message.find(key);
    return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

struct RelayContextDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// The TLS context of the listener, from the configuration's certificate and key. Throws
// std::runtime_error with a Portuguese message when either cannot be used.
std::unique_ptr<SSL_CTX, RelayContextDeleter> make_server_context(const ServerConfig& config);

// What the worker pool decided about one first line; applied on the network thread.
struct RelayDecision {
    Json reply;
    bool accepted = false;
    std::string device_id;  // control, host_tunnel: the computer
    std::string session;    // host_tunnel
    // request
    std::string target_id;
    std::string target_name;
    std::string target_key;
    std::string controller;
    std::string controller_id;
    std::string controller_key;
    std::string technician;  // the user name behind the access token
};

class RelayConnection;

struct RelayServer::Impl {
    Impl(const ServerConfig& cfg, const RelayClock& server_clock)
        : config(cfg),
          clock(server_clock),
          store(cfg.db_path),
          accounts(store, server_clock, cfg.limits),
          devices(store, server_clock, cfg.require_enrollment, cfg.require_key_proof),
          tls(make_server_context(cfg)),
          requests_per_technician(cfg.limits.requests_per_technician, RATE_WINDOW_SECONDS),
          requests_per_target(cfg.limits.requests_per_target, RATE_WINDOW_SECONDS),
          key_lookups_per_technician(cfg.limits.requests_per_technician, RATE_WINDOW_SECONDS),
          audits_per_device(cfg.limits.audits_per_device, RATE_WINDOW_SECONDS),
          registrations_per_address(cfg.limits.registrations_per_address, RATE_WINDOW_SECONDS) {}

    void accept_next();
    void dispatch(const std::shared_ptr<RelayConnection>& connection, Json message);
    template <class Work, class Done>
    void offload(std::shared_ptr<RelayConnection> connection, Work job, Done done,
                 bool hashes_password = false);
    // Per-address accounting of connections (network thread): admit() at accept, identified()
    // once the first line arrived, released() when the connection closes.
    bool admit(const std::string& address);
    void identified(const std::string& address);
    void released(const std::string& address, bool was_opening);

    // Worker pool side. decide() runs the decision for any mode decided there (control,
    // request, host_tunnel, peer_key, login, change_password, refresh, logout, audit); a mode
    // it does not know is refused. It touches no connection, so it can be called on any thread
    // that is not the network thread.
    RelayDecision decide(const std::string& line_mode, Json message, const std::string& address,
                         const std::string& challenge);
    RelayDecision decide_control(Json message, const std::string& address,
                                 const std::string& challenge);
    // Hands out a one-time registration challenge for a computer ID (network thread).
    Json issue_challenge(const Json& message);
    // The challenge named by a registration, used up; empty when it names none that is valid
    // for its ID (network thread).
    std::string take_challenge(const Json& message);
    RelayDecision decide_request(Json message);
    Json decide_peer_key(Json message, const std::string& address);
    RelayDecision decide_host_tunnel(Json message);
    Json decide_login(Json message, const std::string& address);
    Json decide_change_password(Json message, const std::string& address);
    Json decide_audit(Json message, const std::string& address);

    // Network thread side.
    void on_control(const std::shared_ptr<RelayConnection>& connection, RelayDecision decision);
    void on_request(const std::shared_ptr<RelayConnection>& connection, RelayDecision decision);
    void on_host_tunnel(const std::shared_ptr<RelayConnection>& connection, RelayDecision decision);
    void start_tunnel(const std::shared_ptr<RelayConnection>& requester,
                      const std::shared_ptr<RelayConnection>& host, const Json& reply);
    void forget(RelayConnection& connection);

    ServerConfig config;
    const RelayClock& clock;
    Store store;
    AccountService accounts;
    DeviceService devices;
    std::unique_ptr<SSL_CTX, RelayContextDeleter> tls;
    RateLimiter requests_per_technician;
    RateLimiter requests_per_target;
    RateLimiter key_lookups_per_technician;
    RateLimiter audits_per_device;
    RateLimiter registrations_per_address;

    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer accept_pause{io};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::unique_ptr<asio::thread_pool> workers;
    std::thread io_thread;
    std::atomic<std::uint16_t> bound_port{0};
    std::atomic<std::size_t> control_count{0};
    std::atomic<std::size_t> live_count{0};
    std::atomic<std::size_t> tunnel_ends{0};  // network thread writes; two per tunnel
    std::atomic<std::uint64_t> tunnel_bytes{0};
    std::atomic<std::uint64_t> refusals{0};
    // Once a minute: the metrics line in the journal; once an hour: the access log's retention.
    asio::steady_timer housekeeping{io};
    std::int64_t last_retention_run = 0;  // network thread only
    void schedule_housekeeping();
    void run_retention();
    using Metrics = RelayServer::Metrics;
    Metrics metrics_now() const;
    static std::string metrics_text(const Metrics& m);
    std::size_t queued_decisions = 0;      // network thread only
    std::size_t queued_password_work = 0;  // network thread only
    bool started = false;
    bool stopped = false;

    // Owned by the network thread.
    struct Pending {
        std::shared_ptr<RelayConnection> requester;
        std::string target_id;
        Json reply;
        std::string controller_id;
        std::string technician;
    };
    // The relay's own access-log entries. log_event_now on a worker; log_event on the network
    // thread hands the write to the pool.
    void log_event_now(const AuditEntry& entry);
    void log_event(AuditEntry entry);
    AuditEntry relay_event(std::string event, std::string device_id, std::string session,
                           std::string technician, const Json& detail, std::string address);
    std::atomic<std::size_t> pending_log_writes{0};
    bool stopping = false;
    std::unordered_map<std::string, std::shared_ptr<RelayConnection>> controls;
    std::unordered_map<std::string, Pending> pending;
    std::unordered_map<RelayConnection*, std::weak_ptr<RelayConnection>> live;
    struct AddressUse {
        std::size_t open = 0;     // every connection from the address
        std::size_t opening = 0;  // of those, the ones that have not sent their first line yet
    };
    std::unordered_map<std::string, AddressUse> addresses;
    struct Challenge {
        std::string device_id;
        std::chrono::steady_clock::time_point expires;
    };
    std::unordered_map<std::string, Challenge> challenges;
};

}  // namespace ondalume
