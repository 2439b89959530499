#include "server/relay_server.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <nlohmann/json.hpp>
#include "server/asio_include.hpp"

#include "internet/control_line.hpp"
#include "internet/relay_errors.hpp"
#include "security/crypto.hpp"
#include "server/accounts.hpp"
#include "server/devices.hpp"
#include "server/messages.hpp"
#include "server/rate_limiter.hpp"
#include "server/relay_log.hpp"
#include "server/secrets.hpp"
#include "server/store.hpp"
#include "server/tls_socket.hpp"

namespace ondalume {

namespace {

using Json = nlohmann::json;
using tcp = asio::ip::tcp;

// Read size while a connection speaks control lines; small, since an idle control connection
// keeps it for its whole life.
constexpr std::size_t LINE_READ_SIZE = 512;
// Read size of each direction of a tunnel (several TLS records per read and write).
constexpr std::size_t TUNNEL_BUFFER_SIZE = 64 * 1024;
// Lines a registered computer may send on its control connection (pings) are short; a long one
// is a misbehaving client, refused before it can pin memory.
constexpr std::size_t MAX_KEEPALIVE_LINE = 1024;
// Decisions waiting for or running on the worker pool. Beyond this, new requests are refused
// at once rather than queued behind minutes of password hashing.
constexpr std::size_t MAX_QUEUED_DECISIONS = 512;
// Of those, the ones that hash a password (Argon2id, 64 MiB and tens of milliseconds each):
// a flood of sign-ins is refused as "busy" instead of delaying every registration and request.
constexpr std::size_t MAX_QUEUED_PASSWORD_WORK = 32;
// Control lines queued for a connection that are not yet written. A registered computer only
// gets pongs and notices; one that sends pings without reading the answers is dropped here
// instead of growing the relay's memory.
constexpr std::size_t MAX_QUEUED_OUTPUT = 64 * 1024;
// Registration challenges handed out and not yet used; beyond this the relay is "busy" until
// some are used or expire.
constexpr std::size_t MAX_OUTSTANDING_CHALLENGES = 10000;
constexpr auto CHALLENGE_LIFETIME = std::chrono::seconds(60);
// The windows of the per-technician, per-computer and per-address rate limits.
constexpr std::int64_t RATE_WINDOW_SECONDS = 60;
constexpr std::chrono::seconds HOUSEKEEPING_INTERVAL{60};
constexpr std::int64_t RETENTION_INTERVAL_SECONDS = 3600;
// The relay's own access-log entries waiting for the worker pool; beyond this (a disk far
// slower than the network) they are left out with a line in the journal.
constexpr std::size_t MAX_PENDING_LOG_WRITES = 4096;
// Pause before accepting again after accept() failed (out of descriptors, for instance).
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(100);

// Tunnels have no time limit of their own (a quiet session is normal), so a peer that vanished
// without a FIN or RST is found by TCP keep-alive: first probe after 60 s of silence, then every
// 10 s, given up after 6 unanswered probes.
void enable_keepalive(tcp::socket& socket) {
    const int fd = socket.native_handle();
    const int on = 1;
    const int idle = 60;
    const int interval = 10;
    const int count = 6;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

std::string text_field(const Json& message, const char* key) {
    const auto found = message.find(key);
    return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Overwrites a secret field of a parsed line once it has been used.
void wipe_field(Json& message, const char* key) {
    const auto found = message.find(key);
    if (found != message.end() && found->is_string()) {
        auto& text = found->get_ref<std::string&>();
        OPENSSL_cleanse(text.data(), text.size());
    }
}

std::chrono::steady_clock::duration seconds(double value) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(value));
}

}  // namespace

struct RelayContextDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

namespace {

std::unique_ptr<SSL_CTX, RelayContextDeleter> make_server_context(const ServerConfig& config) {
    std::unique_ptr<SSL_CTX, RelayContextDeleter> context(SSL_CTX_new(TLS_server_method()));
    if (!context) {
        throw std::runtime_error("OpenSSL: não foi possível criar o contexto TLS.");
    }
    SSL_CTX* ctx = context.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // No session tickets or cache: clients open a fresh connection per exchange anyway, and
    // every ticket would cost memory and a write on each connection.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF |
                                 SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Tunnels decrypt and re-encrypt every byte: AES-128-GCM first (hardware AES makes it the
    // cheapest), and read-ahead so that one recv() brings in several records.
    SSL_CTX_set_ciphersuites(ctx,
                             "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                             "TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set_read_ahead(ctx, 1);
    // Room for several records per recv() while a tunnel is busy; an idle connection holds no
    // read buffer at all (released buffers).
    SSL_CTX_set_default_read_buffer_len(ctx, 64 * 1024);
    if (SSL_CTX_use_certificate_chain_file(ctx, config.cert_file.c_str()) != 1) {
        ERR_clear_error();
        throw std::runtime_error("Não foi possível ler o certificado " + config.cert_file.string() +
                                 ".");
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, config.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        throw std::runtime_error("Não foi possível ler a chave " + config.key_file.string() +
                                 " ou ela não corresponde ao certificado.");
    }
    return context;
}

}  // namespace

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

    // Worker pool side.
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

// One accepted connection, from its first line to its end (see the header for the modes).
class RelayConnection : public std::enable_shared_from_this<RelayConnection> {
public:
    enum class Phase { opening, deciding, control, waiting_pair, tunnel, closing, closed };

    RelayConnection(RelayServer::Impl& server, tcp::socket socket, std::string peer_address)
        : address(std::move(peer_address)),
          server_(server),
          tls_(std::move(socket), server.tls.get()),
          timer_(server.io) {}

    void start() {
        _arm_timer(server_.config.limits.first_line_timeout, &RelayConnection::close_now);
        tls_.async_handshake([self = shared_from_this()](std::error_code ec) {
            if (ec) {
                self->close_now();
                return;
            }
            self->_read_lines();
        });
    }

    // Sends one control line; done (optional) runs once it was written or failed.
    void send_line(const Json& line, std::function<void(std::error_code)> done = {}) {
        Outgoing item;
        item.owned = encode_control_line(line);
        item.done = std::move(done);
        queued_output_ += item.owned.size();
        if (queued_output_ > MAX_QUEUED_OUTPUT) {
            relay_log("conexão de " + address + (device_id.empty() ? "" : " (" + device_id + ")") +
                      " encerrada: não lê o que o relay envia");
            close_now();
            return;
        }
        outbox_.push_back(std::move(item));
        _write_next();
    }

    // Sends the reply, then ends the connection.
    void finish_with(const Json& reply) {
        if (phase == Phase::closed || phase == Phase::closing) {
            return;
        }
        phase = Phase::deciding;
        const auto ok = reply.find("ok");
        if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) {
            ++server_.refusals;
        }
        send_line(reply, [self = shared_from_this()](std::error_code) {
            self->tls_.shutdown_send();
            self->close_now();
        });
    }

    void become_control(const std::string& id, const Json& reply) {
        phase = Phase::control;
        device_id = id;
        reader_ = ControlLineReader(MAX_KEEPALIVE_LINE);
        send_line(reply);
        _arm_timer(server_.config.limits.control_idle_timeout, &RelayConnection::close_now);
        // Lines the client sent right behind its registration.
        const std::string rest = std::move(leftover);
        leftover.clear();
        _consume(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
    }

    void wait_for_pair(const std::string& token) {
        phase = Phase::waiting_pair;
        session = token;
        _arm_timer(server_.config.limits.pairing_timeout, &RelayConnection::_pair_timed_out);
    }

    bool is_waiting_pair() const { return phase == Phase::waiting_pair; }
    bool is_closed() const { return phase == Phase::closed; }

    // Both ends of a new tunnel: replies are already queued; bytes read past the first line go
    // out first, then each side pumps into the other.
    static void join(const std::shared_ptr<RelayConnection>& a,
                     const std::shared_ptr<RelayConnection>& b) {
        a->_disarm_timer();
        b->_disarm_timer();
        a->session.clear();
        a->phase = Phase::tunnel;
        b->phase = Phase::tunnel;
        a->tunnel_started_ = true;
        b->tunnel_started_ = true;
        a->server_.tunnel_ends += 2;
        a->peer_ = b;
        b->peer_ = a;
        if (!a->leftover.empty()) {
            b->_send_owned(std::exchange(a->leftover, {}));
        }
        if (!b->leftover.empty()) {
            a->_send_owned(std::exchange(b->leftover, {}));
        }
        a->_pump();
        b->_pump();
    }

    // Ends at once: no more reads or writes, descriptor released.
    void close_now() {
        if (phase == Phase::closed) {
            return;
        }
        auto self = shared_from_this();
        phase = Phase::closed;
        if (tunnel_started_) {
            --server_.tunnel_ends;
            server_.log_event(server_.relay_event("relay_tunnel_end", tunnel_device, tunnel_session,
                                                  tunnel_technician,
                                                  Json{{"bytes_sent", bytes_forwarded_}}, address));
            relay_log("túnel de " + tunnel_device + " encerrado, sessão " +
                      tunnel_session.substr(0, 8) + "… (" + tunnel_technician +
                      "): " + std::to_string(bytes_forwarded_) + " bytes enviados");
        }
        _disarm_timer();
        tls_.close();
        if (!writing_) {
            outbox_.clear();
        }
        server_.forget(*this);
        if (auto other = std::move(peer_)) {
            other->peer_.reset();
            other->_linger_close();
        }
    }

    std::string address;
    bool opening_counted = false;  // counted among its address's connections without a first line
    std::string device_id;         // a registered control connection's computer
    std::string session;           // a request waiting for its host
    std::string leftover;          // bytes that arrived behind the first line
    // A tunnel end, for the access log: its computer, session and technician.
    std::string tunnel_device;
    std::string tunnel_session;
    std::string tunnel_technician;

private:
    struct Outgoing {
        std::string owned;        // a line or leftover bytes
        asio::const_buffer view;  // tunnel bytes in the peer's buffer
        bool is_view = false;
        std::function<void(std::error_code)> done;
    };

    using Expiry = void (RelayConnection::*)();

    void _arm_timer(double limit, Expiry on_expiry) {
        const unsigned generation = ++timer_generation_;
        timer_.expires_after(seconds(limit));
        timer_.async_wait([self = shared_from_this(), generation, on_expiry](std::error_code ec) {
            if (ec || generation != self->timer_generation_ || self->phase == Phase::closed) {
                return;
            }
            (self.get()->*on_expiry)();
        });
    }

    void _disarm_timer() {
        ++timer_generation_;
        timer_.cancel();
    }

    void _read_lines() {
        tls_.async_read_some(asio::buffer(line_buffer_), [self = shared_from_this()](
                                                             std::error_code ec, std::size_t n) {
            if (self->phase != Phase::opening && self->phase != Phase::control) {
                return;
            }
            if (ec) {
                self->close_now();
                return;
            }
            self->_consume(self->line_buffer_.data(), n);
        });
    }

    void _consume(const std::uint8_t* data, std::size_t size) {
        auto self = shared_from_this();
        for (std::size_t i = 0; i < size; ++i) {
            Json message;
            try {
                if (!reader_.push(data[i])) {
                    continue;
                }
                message = decode_control_line(reader_.line());
            } catch (const RelayError&) {
                // Over-long or not a JSON object: a broken or hostile client.
                reader_.reset();
                close_now();
                return;
            }
            reader_.reset();
            if (phase == Phase::opening) {
                leftover.assign(reinterpret_cast<const char*>(data + i + 1), size - i - 1);
                phase = Phase::deciding;
                _disarm_timer();
                if (opening_counted) {
                    opening_counted = false;
                    server_.identified(address);
                }
                server_.dispatch(self, std::move(message));
                return;
            }
            if (phase != Phase::control) {
                return;
            }
            _arm_timer(server_.config.limits.control_idle_timeout, &RelayConnection::close_now);
            if (text_field(message, "type") == "ping") {
                send_line(Json{{"type", "pong"}});
            }
        }
        if (phase == Phase::opening || phase == Phase::control) {
            _read_lines();
        }
    }

    void _pair_timed_out() {
        if (phase != Phase::waiting_pair) {
            return;
        }
        auto self = shared_from_this();
        server_.forget(*this);  // leaves the table of pending tunnels
        session.clear();
        finish_with(refusal(relay_text::TARGET_NO_ANSWER));
    }

    void _send_owned(std::string bytes) {
        Outgoing item;
        item.owned = std::move(bytes);
        outbox_.push_back(std::move(item));
        _write_next();
    }

    void _send_view(asio::const_buffer bytes, std::function<void(std::error_code)> done) {
        Outgoing item;
        item.view = bytes;
        item.is_view = true;
        item.done = std::move(done);
        outbox_.push_back(std::move(item));
        _write_next();
    }

    void _write_next() {
        if (writing_ || outbox_.empty() || phase == Phase::closed) {
            return;
        }
        writing_ = true;
        const Outgoing& front = outbox_.front();
        const asio::const_buffer bytes = front.is_view ? front.view : asio::buffer(front.owned);
        tls_.async_write(bytes, [self = shared_from_this()](std::error_code ec) {
            self->writing_ = false;
            if (self->outbox_.empty()) {
                return;
            }
            auto done = std::move(self->outbox_.front().done);
            self->queued_output_ -= self->outbox_.front().owned.size();
            self->outbox_.pop_front();
            if (done) {
                done(ec);
            } else if (ec) {
                self->close_now();
            }
            if (self->phase == Phase::closed) {
                if (!self->writing_) {
                    self->outbox_.clear();
                }
                return;
            }
            if (ec && self->ending_output_) {
                self->outbox_.clear();  // the end is unreachable: nothing more goes out
            }
            if (self->ending_output_ && !self->writing_ && self->outbox_.empty()) {
                self->_output_flushed();
                return;
            }
            self->_write_next();
        });
    }

    // A tunnel carries two directions that end on their own, as TCP does. When an end stops
    // sending (end of stream, or its connection broke), what the relay already took from it is
    // still written to the other end, then close_notify and FIN follow; the other direction goes
    // on until it ends too, or until the linger time runs out. When an end cannot be written to,
    // what comes for it is read and dropped. Once nothing more can go out to either end, both
    // wait for their peers to close (reading and dropping), so neither gets a reset that could
    // discard bytes it has not read yet.
    //
    // One direction: read from this end, write to the peer, repeat. The next read starts only
    // when the peer has taken the bytes, so a slow reader slows the writer down instead of
    // filling the relay's memory.
    void _pump() {
        if (phase != Phase::tunnel || input_ended_) {
            return;
        }
        if (!tunnel_buffer_) {
            tunnel_buffer_ = std::make_unique<std::uint8_t[]>(TUNNEL_BUFFER_SIZE);
        }
        reading_ = true;
        tls_.async_read_some(asio::buffer(tunnel_buffer_.get(), TUNNEL_BUFFER_SIZE),
                             [self = shared_from_this()](std::error_code ec, std::size_t n) {
                                 self->reading_ = false;
                                 if (self->phase == Phase::closing) {
                                     self->_drain();  // the tunnel ended meanwhile
                                     return;
                                 }
                                 if (self->phase != Phase::tunnel) {
                                     return;
                                 }
                                 if (ec) {
                                     self->_input_ended();
                                     return;
                                 }
                                 const auto other = self->peer_;
                                 if (!other || other->phase != Phase::tunnel ||
                                     other->output_ended_ || other->ending_output_) {
                                     self->_pump();  // nowhere to go: dropped
                                     return;
                                 }
                                 self->bytes_forwarded_ += n;
                                 self->server_.tunnel_bytes += n;
                                 other->_send_view(asio::buffer(self->tunnel_buffer_.get(), n),
                                                   [self, other](std::error_code write_error) {
                                                       if (write_error) {
                                                           other->_output_failed();
                                                       }
                                                       if (self->phase == Phase::tunnel) {
                                                           self->_pump();
                                                       }
                                                   });
                             });
    }

    // This end sent its last byte (or its connection broke): the peer gets what is queued for
    // it, then the end of its stream.
    void _input_ended() {
        input_ended_ = true;
        _start_linger_clock();
        if (peer_) {
            peer_->_end_output();
        } else {
            _linger_close();
        }
    }

    void _end_output() {
        if (output_ended_ || ending_output_ || phase == Phase::closed) {
            return;
        }
        ending_output_ = true;
        if (!writing_ && outbox_.empty()) {
            _output_flushed();
        }  // else the write completions flush the queue first
    }

    void _output_flushed() {
        ending_output_ = false;
        output_ended_ = true;
        _send_shutdown();
        _maybe_finish();
    }

    // A write to this end failed: nothing more can reach it.
    void _output_failed() {
        if (output_ended_ || phase != Phase::tunnel) {
            return;
        }
        ending_output_ = false;
        output_ended_ = true;
        if (!writing_) {
            outbox_.clear();
        }
        _start_linger_clock();
        _maybe_finish();
    }

    void _start_linger_clock() {
        if (linger_clock_started_) {
            return;
        }
        linger_clock_started_ = true;
        _arm_timer(server_.config.limits.tunnel_linger, &RelayConnection::close_now);
        if (peer_) {
            peer_->_start_linger_clock();
        }
    }

    // Both directions are over once nothing more can go out to either end.
    void _maybe_finish() {
        const auto other = peer_;
        if (!output_ended_ || (other && !other->output_ended_)) {
            return;
        }
        _linger_close();
        if (other) {
            other->_linger_close();
        }
    }

    void _send_shutdown() {
        if (!shutdown_sent_) {
            shutdown_sent_ = true;
            tls_.shutdown_send();
        }
    }

    // Ends this side gently: the bytes already queued for it still go out, then close_notify
    // and FIN; whatever its peer still sends is read and dropped until it closes (or the linger
    // time passes), so it gets an orderly end instead of a reset that could discard bytes it has
    // not read yet.
    void _linger_close() {
        if (phase == Phase::closed || phase == Phase::closing) {
            return;
        }
        phase = Phase::closing;
        if (auto other = std::move(peer_)) {
            other->peer_.reset();
        }
        _arm_timer(server_.config.limits.tunnel_linger, &RelayConnection::close_now);
        if (output_ended_) {
            outbox_.clear();
        } else {
            ending_output_ = true;
            if (!writing_) {
                outbox_.clear();
                _send_shutdown();
            }  // else the write completions flush the queue, then shut down
        }
        if (!reading_) {
            _drain();
        }  // else the tunnel read in flight turns into the drain when it completes
    }

    void _drain() {
        tls_.socket().async_read_some(asio::buffer(line_buffer_),
                                      [self = shared_from_this()](std::error_code ec, std::size_t) {
                                          if (self->phase != Phase::closing) {
                                              return;
                                          }
                                          if (ec) {
                                              self->close_now();
                                              return;
                                          }
                                          self->_drain();
                                      });
    }

    RelayServer::Impl& server_;
    TlsSocket tls_;
    asio::steady_timer timer_;
    unsigned timer_generation_ = 0;
    Phase phase = Phase::opening;
    ControlLineReader reader_{MAX_CONTROL_LINE};
    std::array<std::uint8_t, LINE_READ_SIZE> line_buffer_{};
    std::list<Outgoing> outbox_;
    std::size_t queued_output_ = 0;  // bytes of the owned items in outbox_
    bool writing_ = false;
    bool reading_ = false;        // a tunnel read is outstanding
    bool input_ended_ = false;    // this end will send nothing more
    bool ending_output_ = false;  // flushing the queue, then close_notify and FIN
    bool output_ended_ = false;   // nothing more goes out to this end
    bool shutdown_sent_ = false;
    bool linger_clock_started_ = false;
    bool tunnel_started_ = false;
    std::uint64_t bytes_forwarded_ = 0;  // read from this end and handed to the other
    std::shared_ptr<RelayConnection> peer_;
    std::unique_ptr<std::uint8_t[]> tunnel_buffer_;
};

// ---------------------------------------------------------------------------------------------
// Network thread

void RelayServer::Impl::accept_next() {
    acceptor.async_accept([this](std::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || stopping) {
            return;
        }
        if (ec) {
            relay_log("accept falhou: " + ec.message());
            accept_pause.expires_after(ACCEPT_RETRY);
            accept_pause.async_wait([this](std::error_code wait_error) {
                if (!wait_error && !stopping) {
                    accept_next();
                }
            });
            return;
        }
        std::error_code ignored;
        asio::ip::address remote = socket.remote_endpoint(ignored).address();
        if (remote.is_v6() && remote.to_v6().is_v4_mapped()) {
            remote = asio::ip::make_address_v4(asio::ip::v4_mapped, remote.to_v6());
        }
        const std::string peer = remote.to_string();
        if (live.size() >= config.limits.max_connections || !admit(peer)) {
            ++refusals;
            socket.close(ignored);
        } else {
            socket.set_option(tcp::no_delay(true), ignored);
            enable_keepalive(socket);
            try {
                auto connection = std::make_shared<RelayConnection>(*this, std::move(socket), peer);
                connection->opening_counted = true;
                live.emplace(connection.get(), connection);
                live_count.store(live.size());
                connection->start();
            } catch (const std::exception& error) {
                released(peer, true);
                relay_log(std::string("conexão descartada: ") + error.what());
            }
        }
        accept_next();
    });
}

void RelayServer::Impl::forget(RelayConnection& connection) {
    if (!connection.device_id.empty()) {
        const auto found = controls.find(connection.device_id);
        if (found != controls.end() && found->second.get() == &connection) {
            controls.erase(found);
            control_count.store(controls.size());
        }
    }
    if (!connection.session.empty()) {
        const auto found = pending.find(connection.session);
        if (found != pending.end() && found->second.requester.get() == &connection) {
            pending.erase(found);
        }
    }
    if (connection.is_closed()) {
        if (live.erase(&connection) > 0) {
            live_count.store(live.size());
            released(connection.address, connection.opening_counted);
            connection.opening_counted = false;
        }
    }
}

bool RelayServer::Impl::admit(const std::string& address) {
    AddressUse& use = addresses[address];
    if (use.open >= config.limits.max_connections_per_address ||
        use.opening >= config.limits.max_opening_per_address) {
        if (use.open == 0) {
            addresses.erase(address);
        }
        return false;
    }
    ++use.open;
    ++use.opening;
    return true;
}

void RelayServer::Impl::identified(const std::string& address) {
    const auto found = addresses.find(address);
    if (found != addresses.end() && found->second.opening > 0) {
        --found->second.opening;
    }
}

void RelayServer::Impl::released(const std::string& address, bool was_opening) {
    const auto found = addresses.find(address);
    if (found == addresses.end()) {
        return;
    }
    if (found->second.open > 0) {
        --found->second.open;
    }
    if (was_opening && found->second.opening > 0) {
        --found->second.opening;
    }
    if (found->second.open == 0) {
        addresses.erase(found);
    }
}

template <class Work, class Done>
void RelayServer::Impl::offload(std::shared_ptr<RelayConnection> connection, Work job, Done done,
                                bool hashes_password) {
    using Result = std::invoke_result_t<Work&>;
    if (queued_decisions >= MAX_QUEUED_DECISIONS ||
        (hashes_password && queued_password_work >= MAX_QUEUED_PASSWORD_WORK)) {
        relay_log("pedido de " + connection->address + " recusado: servidor ocupado");
        connection->finish_with(refusal(relay_text::SERVER_BUSY));
        return;
    }
    ++queued_decisions;
    if (hashes_password) {
        ++queued_password_work;
    }
    asio::post(*workers, [this, connection = std::move(connection), job = std::move(job),
                          done = std::move(done), hashes_password]() mutable {
        std::optional<Result> result;
        try {
            result.emplace(job());
        } catch (const std::exception& error) {
            relay_log(std::string("falha interna: ") + error.what());
        }
        // The connection travels back to the network thread: its last reference is never
        // dropped on a worker.
        asio::post(io, [this, connection = std::move(connection), done = std::move(done),
                        result = std::move(result), hashes_password]() mutable {
            --queued_decisions;
            if (hashes_password) {
                --queued_password_work;
            }
            if (connection->is_closed()) {
                return;
            }
            if (stopping) {
                connection->close_now();
                return;
            }
            if (!result) {
                connection->finish_with(refusal(relay_text::SERVER_ERROR));
                return;
            }
            done(connection, std::move(*result));
        });
    });
}

void RelayServer::Impl::dispatch(const std::shared_ptr<RelayConnection>& connection, Json message) {
    if (stopping) {
        connection->close_now();
        return;
    }
    const std::string mode = text_field(message, "mode");
    const std::string address = connection->address;
    const auto reply_and_close = [](const std::shared_ptr<RelayConnection>& c, Json reply) {
        c->finish_with(reply);
    };
    if (mode == "control") {
        if (!registrations_per_address.allow(address, clock.now())) {
            relay_log("registro recusado para " + address + ": muitos registros seguidos");
            connection->finish_with(refusal(relay_text::RATE_LIMITED));
            return;
        }
        std::string challenge = take_challenge(message);
        offload(
            connection,
            [this, message = std::move(message), address,
             challenge = std::move(challenge)]() mutable {
                return decide_control(std::move(message), address, challenge);
            },
            [this](const std::shared_ptr<RelayConnection>& c, RelayDecision d) {
                on_control(c, std::move(d));
            });
    } else if (mode == "challenge") {
        if (!registrations_per_address.allow(address, clock.now())) {
            connection->finish_with(refusal(relay_text::RATE_LIMITED));
            return;
        }
        connection->finish_with(issue_challenge(message));
    } else if (mode == "request") {
        offload(
            connection,
            [this, message = std::move(message)]() mutable {
                return decide_request(std::move(message));
            },
            [this](const std::shared_ptr<RelayConnection>& c, RelayDecision d) {
                on_request(c, std::move(d));
            });
    } else if (mode == "peer_key") {
        offload(
            connection,
            [this, message = std::move(message), address]() mutable {
                return decide_peer_key(std::move(message), address);
            },
            reply_and_close);
    } else if (mode == "health") {
        connection->finish_with(accepted());
    } else if (mode == "host_tunnel") {
        offload(
            connection,
            [this, message = std::move(message)]() mutable {
                return decide_host_tunnel(std::move(message));
            },
            [this](const std::shared_ptr<RelayConnection>& c, RelayDecision d) {
                on_host_tunnel(c, std::move(d));
            });
    } else if (mode == "login") {
        offload(
            connection,
            [this, message = std::move(message), address]() mutable {
                return decide_login(std::move(message), address);
            },
            reply_and_close, true);
    } else if (mode == "change_password") {
        offload(
            connection,
            [this, message = std::move(message), address]() mutable {
                return decide_change_password(std::move(message), address);
            },
            reply_and_close, true);
    } else if (mode == "refresh") {
        offload(
            connection,
            [this, message = std::move(message)]() {
                return accounts.refresh(text_field(message, "controller_id"),
                                        text_field(message, "access_token"));
            },
            reply_and_close);
    } else if (mode == "logout") {
        offload(
            connection,
            [this, message = std::move(message)]() {
                return accounts.logout(text_field(message, "controller_id"),
                                       text_field(message, "access_token"));
            },
            reply_and_close);
    } else if (mode == "audit") {
        offload(
            connection,
            [this, message = std::move(message), address]() mutable {
                return decide_audit(std::move(message), address);
            },
            reply_and_close);
    } else {
        connection->finish_with(refusal(relay_text::UNKNOWN_MODE));
    }
}

void RelayServer::Impl::on_control(const std::shared_ptr<RelayConnection>& connection,
                                   RelayDecision decision) {
    if (!decision.accepted) {
        connection->finish_with(decision.reply);
        return;
    }
    // One live control connection per computer: the newest wins, since the older one is most
    // likely a connection the computer already gave up on.
    const auto found = controls.find(decision.device_id);
    if (found != controls.end() && found->second != connection) {
        auto older = found->second;
        controls.erase(found);
        older->close_now();
    }
    controls[decision.device_id] = connection;
    control_count.store(controls.size());
    connection->become_control(decision.device_id, decision.reply);
}

void RelayServer::Impl::on_request(const std::shared_ptr<RelayConnection>& connection,
                                   RelayDecision decision) {
    if (!decision.accepted) {
        connection->finish_with(decision.reply);
        return;
    }
    const auto target = controls.find(decision.target_id);
    if (target == controls.end()) {
        log_event(relay_event("relay_request", decision.controller_id, "", decision.technician,
                              Json{{"target", decision.target_id}, {"result", "offline"}},
                              connection->address));
        relay_log("pedido de " + decision.controller_id + " (" + decision.technician + ") para " +
                  decision.target_id + ": computador offline");
        connection->finish_with(refusal(relay_text::TARGET_OFFLINE));
        return;
    }
    std::string session = random_token(SESSION_TOKEN_BYTES);
    Json reply = {{"ok", true},
                  {"target_name", decision.target_name},
                  {"target_key", decision.target_key},
                  {"session", session}};
    pending[session] = Pending{connection, decision.target_id, std::move(reply),
                               decision.controller_id, decision.technician};
    connection->tunnel_device = decision.controller_id;
    connection->tunnel_session = session;
    connection->tunnel_technician = decision.technician;
    log_event(relay_event("relay_request", decision.controller_id, session, decision.technician,
                          Json{{"target", decision.target_id}, {"result", "notified"}},
                          connection->address));
    connection->wait_for_pair(session);
    target->second->send_line(Json{{"type", "incoming"},
                                   {"session", session},
                                   {"controller", decision.controller},
                                   {"controller_id", decision.controller_id},
                                   {"controller_key", decision.controller_key}});
    relay_log("pedido de " + decision.controller_id + " (" + decision.technician + ") para " +
              decision.target_id + ", sessão " + session.substr(0, 8) +
              "…: aguardando o túnel do computador");
}

void RelayServer::Impl::on_host_tunnel(const std::shared_ptr<RelayConnection>& connection,
                                       RelayDecision decision) {
    if (!decision.accepted) {
        connection->finish_with(decision.reply);
        return;
    }
    const auto found = pending.find(decision.session);
    if (found == pending.end() || found->second.target_id != decision.device_id ||
        !found->second.requester->is_waiting_pair()) {
        relay_log("túnel de " + decision.device_id + " recusado: sessão desconhecida");
        connection->finish_with(refusal(relay_text::TUNNEL_UNKNOWN));
        return;
    }
    const auto requester = found->second.requester;
    const Json reply = std::move(found->second.reply);
    const std::string controller_id = found->second.controller_id;
    const std::string technician = found->second.technician;
    pending.erase(found);
    connection->tunnel_device = decision.device_id;
    connection->tunnel_session = decision.session;
    connection->tunnel_technician = technician;
    log_event(relay_event("relay_tunnel_open", decision.device_id, decision.session, technician,
                          Json{{"controller_id", controller_id}}, connection->address));
    start_tunnel(requester, connection, reply);
    relay_log("túnel aberto de " + controller_id + " (" + technician + ") para " +
              decision.device_id + ", sessão " + decision.session.substr(0, 8) + "…");
}

void RelayServer::Impl::start_tunnel(const std::shared_ptr<RelayConnection>& requester,
                                     const std::shared_ptr<RelayConnection>& host,
                                     const Json& reply) {
    host->send_line(accepted());
    requester->send_line(reply);
    RelayConnection::join(requester, host);
}

// ---------------------------------------------------------------------------------------------
// Worker pool

Json RelayServer::Impl::issue_challenge(const Json& message) {
    const std::string id = text_field(message, "id");
    if (!is_device_id(id)) {
        return refusal(relay_text::INVALID_DEVICE);
    }
    const auto now = std::chrono::steady_clock::now();
    if (challenges.size() >= MAX_OUTSTANDING_CHALLENGES) {
        std::erase_if(challenges, [&](const auto& item) { return item.second.expires <= now; });
        if (challenges.size() >= MAX_OUTSTANDING_CHALLENGES) {
            return refusal(relay_text::SERVER_BUSY);
        }
    }
    std::string challenge = random_token();
    challenges[challenge] = Challenge{id, now + CHALLENGE_LIFETIME};
    return Json{{"ok", true}, {"challenge", std::move(challenge)}};
}

std::string RelayServer::Impl::take_challenge(const Json& message) {
    const std::string challenge = text_field(message, "challenge");
    const auto found = challenges.find(challenge);
    if (challenge.empty() || found == challenges.end()) {
        return {};
    }
    const bool valid = found->second.device_id == text_field(message, "id") &&
                       found->second.expires > std::chrono::steady_clock::now();
    challenges.erase(found);
    return valid ? challenge : std::string();
}

RelayDecision RelayServer::Impl::decide_control(Json message, const std::string& address,
                                                const std::string& challenge) {
    Registration registration;
    registration.id = text_field(message, "id");
    registration.name = text_field(message, "name");
    registration.role = text_field(message, "role");
    registration.version = text_field(message, "version");
    registration.public_key = text_field(message, "public_key");
    registration.device_token = text_field(message, "device_token");
    registration.enrollment_token = text_field(message, "enrollment_token");
    registration.source_address = address;
    wipe_field(message, "device_token");
    wipe_field(message, "enrollment_token");
    const std::string proof = text_field(message, "key_proof");
    if (!proof.empty()) {
        const auto signature = base64url_decode(proof);
        const auto key = base64url_decode(registration.public_key);
        const std::string signed_text =
            key_proof_message(registration.id, registration.public_key, challenge);
        registration.key_proven = !challenge.empty() && signature && key &&
                                  ed25519_verify(*key, as_bytes(signed_text), *signature);
        if (!registration.key_proven) {
            wipe_text(registration.device_token);
            wipe_text(registration.enrollment_token);
            RelayDecision refused;
            refused.reply = refusal(relay_text::KEY_PROOF_INVALID);
            relay_log("registro de " + registration.id + " (" + address +
                      ") recusado: prova da chave inválida");
            return refused;
        }
    }
    const RegistrationResult result = devices.register_device(registration);
    wipe_text(registration.device_token);
    wipe_text(registration.enrollment_token);

    RelayDecision decision;
    decision.device_id = registration.id;
    decision.accepted = result.ok;
    if (!result.ok) {
        decision.reply = refusal(result.error);
        relay_log("registro de " + registration.id + " (" + address +
                  ") recusado: " + result.error);
        return decision;
    }
    decision.reply = accepted();
    if (!result.device_token.empty()) {
        decision.reply["device_token"] = result.device_token;
    }
    relay_log("registro de " + registration.id + " (" + registration.role + ", " + address + ")" +
              (result.device_token.empty() ? "" : ": novo token do computador"));
    return decision;
}

RelayDecision RelayServer::Impl::decide_request(Json message) {
    RelayDecision decision;
    const std::string target = trim(text_field(message, "target"));
    const std::string controller_id = text_field(message, "controller_id");
    std::string token = text_field(message, "access_token");
    wipe_field(message, "access_token");
    if (!is_device_id(target) || !is_device_id(controller_id)) {
        decision.reply = refusal(relay_text::INVALID_MESSAGE);
        return decision;
    }
    const auto access = accounts.check_access(controller_id, token);
    wipe_text(token);
    if (!access) {
        decision.reply = refusal(relay_text::TOKEN_EXPIRED);
        return decision;
    }
    // Every request costs the target computer a notice and a tunnel connection, so a
    // technician, and all technicians together for one computer, may ask only so often.
    const std::int64_t now = clock.now();
    if (!requests_per_technician.allow(std::to_string(access->technician_id), now) ||
        !requests_per_target.allow(target, now)) {
        relay_log("pedido de " + controller_id + " (" + access->username + ") para " + target +
                  " recusado: muitos pedidos seguidos");
        decision.reply = refusal(relay_text::RATE_LIMITED);
        return decision;
    }
    const auto controller = store.device(controller_id);
    if (!controller) {
        decision.reply = refusal(relay_text::CONTROLLER_UNKNOWN);
        return decision;
    }
    const auto target_device = store.device(target);
    if (!target_device) {
        decision.reply = refusal(relay_text::TARGET_OFFLINE);
        return decision;
    }
    decision.accepted = true;
    decision.target_id = target;
    decision.target_name = target_device->name;
    decision.target_key = target_device->public_key;
    decision.controller = access->display_name;
    decision.controller_id = controller_id;
    decision.controller_key = controller->public_key;
    decision.technician = access->username;
    return decision;
}

Json RelayServer::Impl::decide_peer_key(Json message, const std::string& address) {
    const std::string target = trim(text_field(message, "target"));
    const std::string controller_id = text_field(message, "controller_id");
    std::string token = text_field(message, "access_token");
    wipe_field(message, "access_token");
    if (!is_device_id(target) || !is_device_id(controller_id)) {
        wipe_text(token);
        return refusal(relay_text::INVALID_MESSAGE);
    }
    const auto access = accounts.check_access(controller_id, token);
    wipe_text(token);
    if (!access) {
        return refusal(relay_text::TOKEN_EXPIRED);
    }
    if (!key_lookups_per_technician.allow(std::to_string(access->technician_id), clock.now())) {
        relay_log("consulta de chave de " + controller_id + " (" + access->username +
                  ") recusada: muitos pedidos seguidos");
        return refusal(relay_text::RATE_LIMITED);
    }
    // Only a key the computer proved with its device token is vouched for; a key the
    // administrator allowed to be replaced says nothing about the computer any more.
    const auto device = store.device(target);
    const bool known = device && device->token_digest && !device->key_reset &&
                       !device->public_key.empty();
    log_event_now(relay_event("relay_key_lookup", controller_id, "", access->username,
                              Json{{"target", target}, {"result", known ? "known" : "unknown"}},
                              address));
    if (!known) {
        return refusal(relay_text::KEY_UNKNOWN);
    }
    return Json{{"ok", true}, {"target_key", device->public_key}, {"target_name", device->name}};
}

RelayDecision RelayServer::Impl::decide_host_tunnel(Json message) {
    RelayDecision decision;
    decision.device_id = text_field(message, "id");
    decision.session = text_field(message, "session");
    const bool authenticated = devices.authenticate(
        decision.device_id, text_field(message, "public_key"), text_field(message, "device_token"));
    wipe_field(message, "device_token");
    if (!authenticated) {
        decision.reply = refusal(relay_text::DEVICE_NOT_AUTHENTICATED);
        return decision;
    }
    decision.accepted = true;
    return decision;
}

Json RelayServer::Impl::decide_login(Json message, const std::string& address) {
    Credentials credentials{text_field(message, "controller_id"), text_field(message, "username"),
                            text_field(message, "password"), text_field(message, "otp"), address};
    wipe_field(message, "password");
    Json reply = accounts.login(credentials);
    wipe_text(credentials.password);
    const bool ok = reply.value("ok", false);
    log_event_now(relay_event(
        "relay_login",
        is_device_id(credentials.controller_id) ? credentials.controller_id : std::string(), "",
        lower_ascii(trim(credentials.username)).substr(0, MAX_USERNAME_BYTES),
        ok ? Json{{"result", "aceito"}} : Json{{"result", reply.value("error", std::string())}},
        address));
    relay_log(
        "login de " + lower_ascii(trim(credentials.username)) + " em " + credentials.controller_id +
        " (" + address + "): " +
        (reply.value("ok", false) ? std::string("aceito") : reply.value("error", std::string())));
    return reply;
}

Json RelayServer::Impl::decide_change_password(Json message, const std::string& address) {
    Credentials credentials{text_field(message, "controller_id"), text_field(message, "username"),
                            text_field(message, "password"), text_field(message, "otp"), address};
    std::string new_password = text_field(message, "new_password");
    wipe_field(message, "password");
    wipe_field(message, "new_password");
    Json reply = accounts.change_password(credentials, new_password);
    wipe_text(credentials.password);
    wipe_text(new_password);
    relay_log(
        "troca de senha de " + lower_ascii(trim(credentials.username)) + " (" + address + "): " +
        (reply.value("ok", false) ? std::string("aceita") : reply.value("error", std::string())));
    return reply;
}

Json RelayServer::Impl::decide_audit(Json message, const std::string& address) {
    AuditReport report;
    report.id = text_field(message, "id");
    report.public_key = text_field(message, "public_key");
    report.device_token = text_field(message, "device_token");
    report.session = text_field(message, "session");
    report.event = text_field(message, "event");
    const auto detail = message.find("detail");
    report.detail = detail != message.end() && detail->is_object() ? *detail : Json::object();
    const std::string token = text_field(message, "access_token");
    if (!token.empty()) {
        if (const auto owner = accounts.token_owner(token)) {
            report.technician = owner->username;
        }
    }
    report.source_address = address;
    wipe_field(message, "device_token");
    wipe_field(message, "access_token");
    // Counted only for a computer that proved itself, so nobody else can use up its share.
    if (devices.authenticate(report.id, report.public_key, report.device_token) &&
        !audits_per_device.allow(report.id, clock.now())) {
        wipe_text(report.device_token);
        relay_log("registro de acesso de " + report.id + " recusado: muitos eventos seguidos");
        return refusal(relay_text::RATE_LIMITED);
    }
    Json reply = devices.record_audit(report);
    wipe_text(report.device_token);
    return reply;
}

AuditEntry RelayServer::Impl::relay_event(std::string event, std::string device_id,
                                          std::string session, std::string technician,
                                          const Json& detail, std::string address) {
    AuditEntry entry;
    entry.received_at = clock.now();
    entry.device_id = std::move(device_id);
    entry.session = std::move(session);
    entry.event = std::move(event);
    entry.detail = detail.dump(-1, ' ', false, Json::error_handler_t::replace);
    entry.technician = std::move(technician);
    entry.source_address = std::move(address);
    return entry;
}

void RelayServer::Impl::log_event_now(const AuditEntry& entry) {
    try {
        store.add_audit(entry);
    } catch (const std::exception& error) {
        relay_log("registro de acesso do relay não gravado (" + entry.event + "): " + error.what());
    }
}

void RelayServer::Impl::log_event(AuditEntry entry) {
    if (stopping || !workers) {
        log_event_now(entry);  // closing down: the pool may already be joining
        return;
    }
    if (pending_log_writes.load() >= MAX_PENDING_LOG_WRITES) {
        relay_log("registro de acesso do relay descartado (" + entry.event + "): fila cheia");
        return;
    }
    ++pending_log_writes;
    asio::post(*workers, [this, entry = std::move(entry)] {
        log_event_now(entry);
        --pending_log_writes;
    });
}

// ---------------------------------------------------------------------------------------------
// RelayServer

RelayServer::RelayServer(const ServerConfig& config, const RelayClock& clock)
    : impl_(std::make_unique<Impl>(config, clock)) {}

RelayServer::~RelayServer() {
    stop();
}

void RelayServer::start() {
    Impl& s = *impl_;
    if (s.started) {
        return;
    }
    std::error_code ec;
    const auto address = asio::ip::make_address(s.config.listen_address, ec);
    if (ec) {
        throw std::runtime_error("Endereço de escuta inválido: " + s.config.listen_address + ".");
    }
    const tcp::endpoint endpoint(address, s.config.port);
    s.acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        s.acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        throw std::runtime_error("Não foi possível escutar em " + s.config.listen_address + ":" +
                                 std::to_string(s.config.port) + ": " + ec.message() + ".");
    }
    s.bound_port.store(s.acceptor.local_endpoint().port());
    s.work.emplace(s.io.get_executor());
    s.workers = std::make_unique<asio::thread_pool>(static_cast<std::size_t>(s.config.workers));
    s.started = true;
    s.accounts.set_require_mfa(s.config.require_mfa);
    s.accept_next();
    asio::post(s.io, [&s] {
        s.run_retention();
        s.schedule_housekeeping();
    });
    s.io_thread = std::thread([&s] {
        for (;;) {
            try {
                s.io.run();
                return;
            } catch (const std::exception& error) {
                relay_log(std::string("erro no laço de rede: ") + error.what());
            }
        }
    });
}

void RelayServer::Impl::schedule_housekeeping() {
    housekeeping.expires_after(HOUSEKEEPING_INTERVAL);
    housekeeping.async_wait([this](std::error_code ec) {
        if (ec || stopping) {
            return;
        }
        relay_log(metrics_text(metrics_now()));
        run_retention();
        schedule_housekeeping();
    });
}

void RelayServer::Impl::run_retention() {
    const std::int64_t now = clock.now();
    if (config.log_retention_days <= 0 || now - last_retention_run < RETENTION_INTERVAL_SECONDS) {
        return;
    }
    last_retention_run = now;
    const std::int64_t before = now - std::int64_t{config.log_retention_days} * 86400;
    asio::post(*workers, [this, before] {
        try {
            const std::size_t removed = store.purge_audit(before);
            if (removed > 0) {
                relay_log("registro de acessos: " + std::to_string(removed) +
                          " evento(s) além do prazo de guarda removido(s)");
            }
        } catch (const std::exception& error) {
            relay_log(std::string("limpeza do registro de acessos falhou: ") + error.what());
        }
    });
}

RelayServer::Metrics RelayServer::Impl::metrics_now() const {
    Metrics m;
    m.connections = live_count.load();
    m.controls = control_count.load();
    m.tunnels = tunnel_ends.load() / 2;
    m.tunnel_bytes = tunnel_bytes.load();
    m.refusals = refusals.load();
    return m;
}

std::string RelayServer::Impl::metrics_text(const Metrics& m) {
    return "métricas: conexões=" + std::to_string(m.connections) +
           " computadores=" + std::to_string(m.controls) + " túneis=" + std::to_string(m.tunnels) +
           " bytes_túneis=" + std::to_string(m.tunnel_bytes) +
           " recusas=" + std::to_string(m.refusals);
}

RelayServer::Metrics RelayServer::metrics() const {
    return impl_->metrics_now();
}

std::string RelayServer::metrics_line() const {
    return Impl::metrics_text(impl_->metrics_now());
}

void RelayServer::reload(const ServerConfig& fresh) {
    Impl& s = *impl_;
    auto context = make_server_context(fresh);
    const auto apply = [&s, &fresh](std::unique_ptr<SSL_CTX, RelayContextDeleter> tls) {
        s.tls = std::move(tls);
        s.config.cert_file = fresh.cert_file;
        s.config.key_file = fresh.key_file;
        s.config.require_mfa = fresh.require_mfa;
        s.config.log_retention_days = fresh.log_retention_days;
        s.accounts.set_require_mfa(fresh.require_mfa);
    };
    if (!s.started || s.stopped) {
        apply(std::move(context));
        return;
    }
    // Connections take the context on the network thread when they are accepted; the swap
    // happens there too, and each open connection holds its own reference to the old one.
    std::promise<void> swapped;
    auto done = swapped.get_future();
    asio::post(s.io, [&apply, &swapped, &context] {
        apply(std::move(context));
        swapped.set_value();
    });
    done.wait();
    relay_log(std::string("configuração recarregada: certificado e chave, MFA ") +
              (fresh.require_mfa ? "exigido" : "opcional") + ", guarda do registro " +
              (fresh.log_retention_days > 0
                   ? std::to_string(fresh.log_retention_days) + " dia(s)"
                   : std::string("sem prazo")));
}

std::uint16_t RelayServer::port() const {
    return impl_->bound_port.load();
}

std::size_t RelayServer::control_connections() const {
    return impl_->control_count.load();
}

void RelayServer::stop() {
    Impl& s = *impl_;
    if (!s.started || s.stopped) {
        return;
    }
    s.stopped = true;
    asio::post(s.io, [&s] {
        s.stopping = true;
        std::error_code ignored;
        s.acceptor.close(ignored);
        s.accept_pause.cancel();
        s.housekeeping.cancel();
        s.pending.clear();
        s.controls.clear();
        std::vector<std::shared_ptr<RelayConnection>> open;
        for (const auto& [pointer, weak] : s.live) {
            if (auto connection = weak.lock()) {
                open.push_back(std::move(connection));
            }
        }
        for (const auto& connection : open) {
            connection->close_now();
        }
        s.live.clear();
        s.live_count.store(0);
        s.control_count.store(0);
    });
    // Work already on the pool finishes and posts its result, which finds its connection
    // closed; then the network thread runs out of work and returns.
    s.workers->join();
    s.work.reset();
    s.io_thread.join();
}

}  // namespace ondalume
