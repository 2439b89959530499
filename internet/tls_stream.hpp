#pragma once
// TlsStream: the client side of one TLS connection to the relay, as a Stream.
//
// The certificate chain is verified against a CA file when one is given (that file alone is then
// the set of trusted authorities) or else the system's trust store, and the certificate must
// name the server: a DNS name is sent for server-name indication and checked against the
// certificate's names; an IP address is checked against its IP entries. TCP_NODELAY is on from
// the start, because tunnels carry interactive screen and input traffic.
//
// Threads: as every Stream, one reader and (serialised by the caller) one writer may work at the
// same time; OpenSSL calls are serialised inside, and the socket is waited on outside that lock,
// so a blocked reader never holds up a writer. shutdown() and close() may come from any thread;
// blocked calls return (a reader sees end of stream, a writer an error).
//
// Errors: ConnectionError with a Portuguese message (TimeoutError for a time limit), for the
// connection, the TLS handshake and the certificate alike.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "protocol/name_resolution.hpp"
#include "protocol/stream.hpp"

namespace ondalume {

class TlsStream final : public Stream {
public:
    // Connects to host:port within `timeout` (name resolution, TCP connect and TLS handshake
    // each get the time left), then keeps `timeout` as the stream's time limit. The name
    // verified in the certificate is server_name, or host when server_name is empty. A cancel
    // signal (optional) that fires before the handshake ends cuts the connect with
    // ConnectionError(CONNECT_CANCELLED).
    static std::unique_ptr<TlsStream> connect(const std::string& host, std::uint16_t port,
                                              const std::optional<std::filesystem::path>& ca_file,
                                              std::chrono::milliseconds timeout,
                                              const std::string& server_name = {},
                                              const CancelSignal* cancel = nullptr);

    ~TlsStream() override;
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    std::size_t read_some(std::span<std::uint8_t> buffer) override;
    void write_all(std::span<const std::uint8_t> data) override;
    // Head and the start of body leave in one TLS record (no tiny record for a frame header);
    // the rest of body is written straight from the caller's buffer.
    void write_all_gather(std::span<const std::uint8_t> head,
                          std::span<const std::uint8_t> body) override;
    void shutdown() override;
    void shutdown_read() override;
    void wait_sent(std::chrono::milliseconds limit) override;
    // Ends the sending direction only: close_notify and FIN go out, reading goes on until the
    // peer ends too. Call it when no write is in progress.
    void shutdown_send();
    void close() override;
    void set_timeout(std::optional<std::chrono::milliseconds> limit) override;
    void set_nodelay(bool on) override;
    void set_unsent_limit(std::size_t bytes) override;
    std::string peer_address() const override;

private:
    TlsStream(int fd, SSL_CTX* context, SSL* ssl, std::string peer);

    // Waits until the socket is ready for `events` (poll flags) or the deadline passes.
    void _wait(short events, std::optional<std::chrono::steady_clock::time_point> deadline);
    std::optional<std::chrono::steady_clock::time_point> _deadline() const;

    int fd_;
    SSL_CTX* context_;
    SSL* ssl_;
    std::string peer_;
    std::mutex ssl_mutex_;          // serialises every OpenSSL call on ssl_
    std::shared_mutex life_mutex_;  // shared by calls in progress; close() takes it exclusively
    std::atomic<bool> closed_{false};
    std::atomic<std::int64_t> timeout_ms_{-1};  // -1: no limit
};

// Which CA file a relay configuration names. `configured` is the `ca_file` value (blanks around
// it are ignored; empty means none: use the system trust store). An absolute path is used as
// given. A relative one is tried under config_dir (the folder of the configuration that was read;
// the current folder when absent) and then under shipped_dir (the folder of the shipped
// configuration); the first that names an existing file wins, and when neither does the first
// candidate is returned so that the TLS set-up fails on it with a clear message.
std::optional<std::filesystem::path> resolve_ca_file(
    std::string_view configured, const std::optional<std::filesystem::path>& config_dir,
    const std::filesystem::path& shipped_dir);

}  // namespace ondalume
