#pragma once
// The relay server's configuration file (JSON). Every key is optional except the certificate,
// the key and the database; unknown keys are refused so that a typing mistake does not pass as
// a default. Relative paths are read relative to the configuration file's folder.
//
//   {
//     "listen_address": "0.0.0.0", "port": 443,
//     "cert_file": "fullchain.pem", "key_file": "privkey.pem", "db_path": "relay.db",
//     "require_enrollment": false, "require_key_proof": false, "require_mfa": false,
//     "log_retention_days": 0, "workers": 2,
//     "limits": { "access_token_lifetime": 900, ... }   (ServerLimits, same names)
//   }

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace ondalume {

struct ServerLimits {
    // Seconds an access token lives after login or its last refresh (the "expires_in").
    std::int64_t access_token_lifetime = 900;
    // Seconds after login beyond which refreshes stop extending a token.
    std::int64_t access_token_max_age = 12 * 3600;
    // Seconds a "request" waits for the host's tunnel (the client gives up after 22 s).
    double pairing_timeout = 20.0;
    // Seconds for the TLS handshake and the first line of a new connection, from its accept.
    double first_line_timeout = 10.0;
    // Seconds of silence after which a control connection is dropped: twice the 15 s after
    // which clients send a ping.
    double control_idle_timeout = 30.0;
    // Seconds a closing tunnel end may take to drain before it is cut.
    double tunnel_linger = 2.0;
    // Connections open at the same time; newer ones are closed at once beyond it.
    std::size_t max_connections = 20000;
    // Connections open at the same time from one address (an office behind one NAT address
    // keeps one control connection per computer), and of those, the ones still in their TLS
    // handshake or first line.
    std::size_t max_connections_per_address = 1000;
    std::size_t max_opening_per_address = 16;
    // Per minute: requests per technician, requests for one computer (all technicians
    // together), access-log events per computer, registrations per source address.
    int requests_per_technician = 30;
    int requests_per_target = 30;
    int audits_per_device = 300;
    int registrations_per_address = 120;
    // Failed sign-ins per (user name, source address) and per source address before each
    // further attempt from that key waits a delay that doubles with every failure (1 s, 2 s, …)
    // up to the window; a window without failures clears the key. The user name alone is never
    // held back.
    int login_failures_per_user = 5;
    int login_failures_per_address = 20;
    std::int64_t login_failure_window = 300;
};

struct ServerConfig {
    std::string listen_address = "0.0.0.0";
    std::uint16_t port = 443;  // 0 picks a free port (tests)
    std::filesystem::path cert_file;
    std::filesystem::path key_file;
    std::filesystem::path db_path;
    // false: the first registration of an unknown computer ID is accepted and gets a device
    // token; true: every new computer needs an enrollment code.
    bool require_enrollment = false;
    // true: a device token is issued only to a computer that signed a fresh challenge with the
    // key it registers (clients from before the challenge cannot register anew, though those
    // holding a token keep working); false accepts registrations without that proof.
    bool require_key_proof = false;
    // true: a technician without MFA cannot sign in (the relay-wide policy).
    bool require_mfa = false;
    // Days the access log is kept; older entries are removed once an hour. 0 keeps them all.
    int log_retention_days = 0;
    // Threads that run database work and password hashing off the network thread.
    int workers = 2;
    ServerLimits limits;
};

// Throws std::runtime_error with a message naming the key for an invalid or unknown key.
ServerConfig parse_server_config(const nlohmann::json& document,
                                 const std::filesystem::path& base_dir);
// Reads and parses the file; throws std::runtime_error when it cannot be read or is invalid.
ServerConfig load_server_config(const std::filesystem::path& file);

}  // namespace ondalume
