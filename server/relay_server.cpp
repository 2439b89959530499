/*
 * Sets up and runs the relay: a TLS context, a listening socket, one network thread running io and
 * a worker pool for blocking work. Accepted connections are checked against a global limit and
 * per-address counts of open and not-yet-identified connections. A timer logs metrics and purges
 * old audit events. reload swaps the TLS context and a few settings on the network thread, and
 * stop shuts down in order. Counts read from other threads are mirrored in atomics.
 */
#include "server/relay_server.hpp"

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <openssl/err.h>

#include "server/relay_connection.hpp"
#include "server/relay_log.hpp"
#include "server/relay_server_impl.hpp"


namespace ondalume {

namespace {

// Metrics are logged every 60 s; retention runs on the same tick but at most once per
// RETENTION_INTERVAL_SECONDS.
constexpr std::chrono::seconds HOUSEKEEPING_INTERVAL{60};
constexpr std::int64_t RETENTION_INTERVAL_SECONDS = 3600;
// Pause before accepting again after accept() failed (out of descriptors, for instance).
constexpr auto ACCEPT_RETRY = std::chrono::milliseconds(100);

// Tunnels have no time limit of their own (a quiet session is normal), so a peer that vanished
// without a FIN or RST is found by TCP keep-alive: first probe after 60 s of silence, then every
// 10 s, given up after 6 unanswered probes.
void enable_keepalive(tcp::socket& socket) {
    const int fd = socket.native_handle();
    const int on = 1;
    // In seconds: a silent dead peer is dropped after about 60 + 6 × 10 = 120 s.
    const int idle = 60;
    const int interval = 10;
    const int count = 6;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace

// Throws runtime_error when the context cannot be created or the certificate or key cannot be
// loaded.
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
    // Sets TLS 1.3 session tickets to zero, since SSL_OP_NO_TICKET governs TLS 1.2.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // Partial writes let SSL_write return after part of a buffer, and a retry may then pass a
    // buffer at a different address.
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
    // Loads the certificate together with any intermediates in the same file.
    if (SSL_CTX_use_certificate_chain_file(ctx, config.cert_file.c_str()) != 1) {
        // Clears OpenSSL's per-thread error queue so later calls on this thread do not see stale
        // errors.
        ERR_clear_error();
        throw std::runtime_error("Não foi possível ler o certificado " + config.cert_file.string() +
                                 ".");
    }
    // check_private_key confirms that the key matches the loaded certificate.
    if (SSL_CTX_use_PrivateKey_file(ctx, config.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        throw std::runtime_error("Não foi possível ler a chave " + config.key_file.string() +
                                 " ou ela não corresponde ao certificado.");
    }
    return context;
}

// ---------------------------------------------------------------------------------------------
// Accepting, and the per-address accounting of connections (network thread)

void RelayServer::Impl::accept_next() {
    // Each completion re-arms the accept, so exactly one accept is pending at a time.
    acceptor.async_accept([this](std::error_code ec, tcp::socket socket) {
        // operation_aborted arrives when stop closes the acceptor; the chain then ends.
        if (ec == asio::error::operation_aborted || stopping) {
            return;
        }
        // On error, the accept is re-armed after 100 ms instead of spinning, for example while
        // descriptors are exhausted.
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
        // The ::ffff:-mapped form seen on a dual-stack socket is turned into plain IPv4, so
        // per-address counts use one key per client.
        if (remote.is_v6() && remote.to_v6().is_v4_mapped()) {
            remote = asio::ip::make_address_v4(asio::ip::v4_mapped, remote.to_v6());
        }
        const std::string peer = remote.to_string();
        // The global limit is checked first, and short-circuiting means admit neither counts nor
        // creates an entry when the relay is full.
        if (live.size() >= config.limits.max_connections || !admit(peer)) {
            ++refusals;
            socket.close(ignored);
        } else {
            socket.set_option(tcp::no_delay(true), ignored);
            enable_keepalive(socket);
            try {
                auto connection = std::make_shared<RelayConnection>(*this, std::move(socket), peer);
                // Matches the opening count that admit just raised; released uses this flag to
                // undo it.
                connection->opening_counted = true;
                // live holds the connection only weakly, keyed by raw pointer; it is used for
                // counting and stop.
                live.emplace(connection.get(), connection);
                live_count.store(live.size());
                connection->start();
            } catch (const std::exception& error) {
                // Undoes admit's counts when construction or start throws.
                released(peer, true);
                relay_log(std::string("conexão descartada: ") + error.what());
            }
        }
        // Re-armed whether the connection was kept or refused.
        accept_next();
    });
}

// operator[] creates an entry, so a refused address with no open connections is erased again. With
// four opening allowed, a fifth unidentified connection is refused even below the open limit.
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

// Only the opening count drops, and never below zero.
void RelayServer::Impl::identified(const std::string& address) {
    const auto found = addresses.find(address);
    if (found != addresses.end() && found->second.opening > 0) {
        --found->second.opening;
    }
}

// The entry disappears once no connection from the address is open.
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

// ---------------------------------------------------------------------------------------------
// RelayServer

RelayServer::RelayServer(const ServerConfig& config, const RelayClock& clock)
    : impl_(std::make_unique<Impl>(config, clock)) {}

// Stopping in the destructor joins both threads before impl_ is destroyed.
RelayServer::~RelayServer() {
    stop();
}

// Calling start again after a start is a no-op.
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
        // reuse_address must be set before bind to take effect.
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
    // Reads the bound port, so a configured port of 0 reports the port the system chose.
    s.bound_port.store(s.acceptor.local_endpoint().port());
    // The work guard keeps io.run from returning while no handlers are queued; stop resets it.
    s.work.emplace(s.io.get_executor());
    s.workers = std::make_unique<asio::thread_pool>(static_cast<std::size_t>(s.config.workers));
    s.started = true;
    s.accounts.set_require_mfa(s.config.require_mfa);
    s.accept_next();
    // The first retention pass and the housekeeping chain run on the network thread.
    asio::post(s.io, [&s] {
        s.run_retention();
        s.schedule_housekeeping();
    });
    // An exception from a handler is logged and io.run resumes; the thread returns only when run
    // returns normally.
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

// Each expiry re-arms the timer; cancel in stop ends the chain through the error code.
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

// A retention of zero or fewer days disables purging. Otherwise, with 30 days, events before now
// minus 2,592,000 s are purged on a worker, off the network thread.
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
    // Each tunnel counts both ends, so five ends report two tunnels.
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

// The context is built on the caller's thread first, so bad files throw before anything changes.
// Only the certificate, key, MFA and retention settings are replaced.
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
    // The captures by reference stay valid because the caller blocks on the future until the
    // lambda finishes.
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

// stopped is set on the caller's thread, and stopping on the network thread, where handlers check
// it.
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
        // Clearing pending drops its strong references to waiting requesters.
        s.pending.clear();
        s.controls.clear();
        // Strong references are collected first, so s.live is not iterated while connections
        // close.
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
