#pragma once
// RelayServer: the TLS listener of the relay and everything that happens on its connections.
//
// Every connection starts with one control line whose "mode" names the exchange:
//   control      registers a computer and stays open: pings are answered with pongs, and
//                "incoming" notices announce technicians who want this computer;
//   request      a technician asks for a tunnel to a computer; the reply comes once that
//                computer's host_tunnel has arrived, then both connections carry bytes unchanged
//                in both directions until either side closes;
//   host_tunnel  the computer's side of such a tunnel;
//   peer_key     a signed-in technician asks for the key a computer registered with, to check
//                the computer it found on its own network before the code leaves (one reply);
//   login, change_password, refresh, logout, audit, health: one reply, then the connection
//                closes (health answers {"ok":true} and nothing else, for the service check).
//
// Threads: one network thread runs every connection (asynchronous; an idle control connection
// costs a few KiB), and a small pool runs the blocking work (SQLite, Argon2id). All connection
// state, the table of live control connections and the pending tunnels belong to the network
// thread; the pool only computes decisions and posts them back.

#include <cstdint>
#include <memory>
#include <string>

#include "server/clock.hpp"
#include "server/server_config.hpp"

namespace ondalume {

class RelayServer {
public:
    // Opens the store and loads the certificate and key. Throws std::runtime_error with a
    // Portuguese message when either fails.
    RelayServer(const ServerConfig& config, const RelayClock& clock);
    ~RelayServer();  // stops
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // Binds the listening socket and starts the threads. Throws std::runtime_error when the
    // address cannot be bound.
    void start();
    // The bound port (the chosen one when the configuration asked for 0).
    std::uint16_t port() const;
    // Closes every connection and joins the threads. Idempotent.
    void stop();

    // Registered control connections right now (for monitoring and benchmarks).
    std::size_t control_connections() const;

    // What an operator watches: open connections, registered computers, live tunnels, bytes
    // carried through tunnels and refusals (refused first lines and connections turned away)
    // since the start.
    struct Metrics {
        std::size_t connections = 0;
        std::size_t controls = 0;
        std::size_t tunnels = 0;
        std::uint64_t tunnel_bytes = 0;
        std::uint64_t refusals = 0;
    };
    Metrics metrics() const;
    // The metrics as one line of plain text for the journal.
    std::string metrics_line() const;

    // Takes a configuration read anew: the certificate and key it names serve every connection
    // accepted from now on (connections already open keep theirs), and the MFA policy and the
    // log retention apply at once. Address, port, database and limits need a restart. Throws
    // std::runtime_error, changing nothing, when the certificate or key cannot be used.
    void reload(const ServerConfig& fresh);

    // The server's state, defined (and only usable) in its source file.
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ondalume
