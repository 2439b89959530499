/*
 * Builds and runs the relay client object. The constructor resolves the options, loads the
 * configuration and the access-log queue, start() launches the control and delivery threads, and
 * stop() tears everything down. Short tasks run through _spawn, which pairs each thread with a
 * finished flag; later spawns join the finished ones and stop() joins the rest. Queue times,
 * status waits and token expiry read clock_, which a test may replace.
 */
#include "internet/relay_client.hpp"

#include "app/core/host_info.hpp"
#include "internet/relay_client_internal.hpp"
#include "protocol/diagnostic_log.hpp"
#include "security/identity.hpp"
#include "security/secret_store.hpp"

namespace ondalume {

using namespace relay_client_detail;

// The relay client as an object: configuration, status, start and stop, the threads it owns.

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
    // An empty loaded queue starts with queue_emptied_ set, so flush_events returns at once.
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
    // stopped_ is checked first so a stopped client never starts; the exchange lets only the first
    // call go on.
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
    // stop_event_ ends the loops, clearing ready_event_ makes is_ready false at once, and
    // queue_wake_ breaks the delivery loop's wait.
    stop_event_.set();
    ready_event_.clear();
    queue_wake_.set();
    std::shared_ptr<ControlConnection> connection;
    {
        std::lock_guard lock(control_sock_mutex_);
        // Moved out under the lock and closed outside it, so other threads see either the live
        // connection or none.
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
        // Shutdown only: each exchange closes its own stream, and a blocked send or receive
        // returns with an error.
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
        // Moved out under refresh_mutex_ because _start_refresh_thread assigns it; the join runs
        // without the lock, which the loop takes before it ends.
        refresh = std::move(refresh_thread_);
    }
    if (refresh.joinable()) {
        refresh.join();
    }
    // Last, every thread from _spawn is joined, tunnel sessions included, so the host service must
    // have ended them first.
    _reap(true);
}

std::unique_ptr<Stream> RelayClient::_open_server_socket(milliseconds timeout,
                                                         const CancelSignal* cancel) {
    RelayEndpoint endpoint;
    {
        std::lock_guard lock(config_mutex_);
        endpoint = relay_endpoint(config_, config_path_);
    }
    if (cancel == nullptr) {
        return open_relay_connection(endpoint, timeout, &connect_cancel_);
    }
    // The connect watches one signal: this one fires for stop() and for the caller's.
    CancelSignal either;
    const auto on_stop = connect_cancel_.watch([&either] { either.cancel(); });
    const auto on_cancel = cancel->watch([&either] { either.cancel(); });
    return open_relay_connection(endpoint, timeout, &either);
}

void RelayClient::_status(const std::string& text, bool online) {
    events_.internet_status(text, online);
}

void RelayClient::_spawn(std::function<void()> body) {
    std::lock_guard lock(threads_mutex_);
    if (stopped_.load()) {
        return;
    }
    // Finished threads are joined and dropped first, so threads_ holds mostly tasks still running.
    _reap_locked();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([body = std::move(body), finished] {
        try {
            body();
        } catch (const std::exception& error) {
            log_failure("relay", "",
                        std::string("tarefa do cliente relay falhou: ") + error.what());
        } catch (...) {
            log_failure("relay", "", "tarefa do cliente relay falhou com um erro desconhecido");
        }
        // Set after body() returns or throws, so a thread marked finished is about to end.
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

// Fractional seconds, used for token expiry; _now_seconds truncates to whole seconds for event
// timestamps.
double RelayClient::_now_exact() const {
    return std::chrono::duration<double>(clock_.system_now().time_since_epoch()).count();
}

}  // namespace ondalume
