#pragma once
// TCP byte streams over POSIX sockets: a connected TcpStream, a TcpListener that accepts with a
// time limit, and a connected loopback pair for tests and benchmarks.
//
// Closing is safe against other threads: close() and shutdown() may run while another thread is
// blocked in read_some/write_all on the same stream. The descriptor is released only once no
// operation is using it any more, so a closed descriptor number is never reused under a
// running read.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "protocol/name_resolution.hpp"
#include "protocol/stream.hpp"

namespace ondalume {

// Waits, at most `limit`, until the socket's send queue is empty (every byte acknowledged by
// the peer). Never throws.
void wait_until_sent(int fd, std::chrono::milliseconds limit) noexcept;

// A socket descriptor shared by the thread that closes it and the threads that use it.
class SocketHandle {
public:
    explicit SocketHandle(int fd) noexcept : fd_(fd) {}
    ~SocketHandle();
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;

    // Marks the descriptor in use for one operation; nullopt once the handle is closed.
    std::optional<int> acquire() noexcept;
    void release() noexcept;

    // shutdown(SHUT_RDWR) on the descriptor, if still open. Never throws.
    void shutdown() noexcept;
    // shutdown(SHUT_RD) on the descriptor, if still open. Never throws.
    void shutdown_read() noexcept;
    // Shuts down and releases the descriptor (now, or when the last running operation ends).
    void close() noexcept;
    bool closed() const noexcept;

private:
    mutable std::mutex mutex_;
    int fd_;
    int users_ = 0;
    bool closed_ = false;
};

class TcpStream final : public Stream {
public:
    // Takes ownership of a connected socket.
    explicit TcpStream(int fd);
    ~TcpStream() override;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    // Resolves host (name or address text) and connects to the first address that answers
    // within timeout, the look-up included. Throws TimeoutError when time runs out and
    // ConnectionError on failure, or with CONNECT_CANCELLED when `cancel` fires first.
    static std::unique_ptr<TcpStream> connect(const std::string& host, std::uint16_t port,
                                              std::chrono::milliseconds timeout,
                                              const CancelSignal* cancel = nullptr);

    std::size_t read_some(std::span<std::uint8_t> buffer) override;
    void write_all(std::span<const std::uint8_t> data) override;
    void write_all_gather(std::span<const std::uint8_t> head,
                          std::span<const std::uint8_t> body) override;
    void shutdown() override;
    void shutdown_read() override;
    void wait_sent(std::chrono::milliseconds limit) override;
    void close() override;
    void set_timeout(std::optional<std::chrono::milliseconds> limit) override;
    void set_nodelay(bool on) override;
    void set_unsent_limit(std::size_t bytes) override;
    std::string peer_address() const override;

    std::uint16_t peer_port() const noexcept { return peer_port_; }

private:
    SocketHandle handle_;
    std::string peer_address_;
    std::uint16_t peer_port_ = 0;
};

class TcpListener {
public:
    // Binds to an address text ("0.0.0.0", "127.0.0.1", "::"; empty means every IPv4
    // interface) and port; port 0 picks a free port, see port(). Throws ConnectionError.
    TcpListener(const std::string& bind_address, std::uint16_t port, int backlog = 64);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // The bound port (the chosen one when 0 was asked for).
    std::uint16_t port() const noexcept { return port_; }

    // Waits up to limit for a connection; nullptr when none came in time. Throws
    // ConnectionError once the listener is closed or when accepting fails.
    std::unique_ptr<TcpStream> accept(std::chrono::milliseconds limit);

    // Stops listening; an accept() waiting in another thread returns. Idempotent.
    void close() noexcept;

private:
    SocketHandle handle_;
    std::uint16_t port_ = 0;
};

// Two connected ends on 127.0.0.1: first the connecting side, second the accepted side.
std::pair<std::unique_ptr<TcpStream>, std::unique_ptr<TcpStream>> tcp_loopback_pair();

}  // namespace ondalume
