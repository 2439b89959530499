#pragma once
// TlsSocket: the server side of one TLS connection on an asio TCP socket, driven by OpenSSL
// directly on the non-blocking descriptor and asio's readiness waits.
//
// Why not asio::ssl::stream: it keeps two 17 KiB buffers per connection plus a BIO pair, which
// costs more than the whole budget of an idle control connection. Here OpenSSL reads and writes
// the socket itself and, with SSL_MODE_RELEASE_BUFFERS, an idle connection holds no record
// buffers at all.
//
// Threads: every call and every completion happens on the one thread that runs the socket's
// io_context. At most one read, one write and one handshake may be outstanding at a time; a read
// and a write may be outstanding together (OpenSSL is only ever called from that thread, so its
// calls never overlap). Completions are never run inside the initiating call.
//
// Errors: asio::error::eof for a clean end (close_notify or TCP end of stream),
// asio::error::operation_aborted after close()/cancel(), std::errc::protocol_error for a TLS
// failure, else the socket's own error.

#include <cstddef>
#include <system_error>
#include <utility>

#include <openssl/types.h>
#include "server/asio_include.hpp"

namespace ondalume {

class TlsSocket {
public:
    using Socket = asio::ip::tcp::socket;

    // Takes the accepted socket; makes it non-blocking and attaches a server-side SSL from
    // context. Throws std::runtime_error when OpenSSL is out of memory.
    TlsSocket(Socket socket, SSL_CTX* context);
    ~TlsSocket();
    TlsSocket(const TlsSocket&) = delete;
    TlsSocket& operator=(const TlsSocket&) = delete;

    Socket& socket() { return socket_; }
    bool is_open() const { return socket_.is_open() && !closed_; }

    // handler(std::error_code)
    template <class Handler>
    void async_handshake(Handler handler) {
        _continue_handshake(std::move(handler), true);
    }

    // Reads what is available, at least one byte, up to the buffer's size.
    // handler(std::error_code, std::size_t)
    template <class Handler>
    void async_read_some(asio::mutable_buffer buffer, Handler handler) {
        _continue_read(buffer, std::move(handler), true);
    }

    // Writes every byte of buffer (which must stay valid until the handler runs).
    // handler(std::error_code)
    template <class Handler>
    void async_write(asio::const_buffer buffer, Handler handler) {
        _continue_write(buffer, std::move(handler), true);
    }

    // Aborts outstanding operations; the connection stays open.
    void cancel();
    // Sends close_notify (as far as the socket takes it now) and ends the sending direction.
    // Reading raw bytes from socket() afterwards drains what the peer still sends.
    void shutdown_send();
    // Releases the descriptor; outstanding operations complete with operation_aborted.
    void close();

private:
    enum class Step { done, want_read, want_write, eof, failed, aborted };

    Step _handshake_step();
    Step _read_step(asio::mutable_buffer buffer, std::size_t& got);
    Step _write_step(asio::const_buffer buffer, std::size_t& written);
    std::error_code _error_of(Step step) const;

    template <class Handler, class... Args>
    void _finish(bool initiating, Handler&& handler, Args... args) {
        if (initiating) {
            asio::post(socket_.get_executor(), [handler = std::forward<Handler>(handler),
                                                args...]() mutable { handler(args...); });
        } else {
            handler(args...);
        }
    }

    template <class Handler>
    void _continue_handshake(Handler handler, bool initiating) {
        const Step step = _handshake_step();
        if (step == Step::want_read || step == Step::want_write) {
            socket_.async_wait(step == Step::want_read ? Socket::wait_read : Socket::wait_write,
                               [this, handler = std::move(handler)](std::error_code ec) mutable {
                                   if (ec) {
                                       handler(ec);
                                       return;
                                   }
                                   _continue_handshake(std::move(handler), false);
                               });
            return;
        }
        _finish(initiating, std::move(handler), _error_of(step));
    }

    template <class Handler>
    void _continue_read(asio::mutable_buffer buffer, Handler handler, bool initiating) {
        std::size_t got = 0;
        const Step step = _read_step(buffer, got);
        if (step == Step::want_read || step == Step::want_write) {
            socket_.async_wait(
                step == Step::want_read ? Socket::wait_read : Socket::wait_write,
                [this, buffer, handler = std::move(handler)](std::error_code ec) mutable {
                    if (ec) {
                        handler(ec, std::size_t{0});
                        return;
                    }
                    _continue_read(buffer, std::move(handler), false);
                });
            return;
        }
        _finish(initiating, std::move(handler), _error_of(step), got);
    }

    template <class Handler>
    void _continue_write(asio::const_buffer buffer, Handler handler, bool initiating) {
        std::size_t written = 0;
        const Step step = _write_step(buffer, written);
        buffer += written;
        if (step == Step::want_read || step == Step::want_write) {
            socket_.async_wait(
                step == Step::want_read ? Socket::wait_read : Socket::wait_write,
                [this, buffer, handler = std::move(handler)](std::error_code ec) mutable {
                    if (ec) {
                        handler(ec);
                        return;
                    }
                    _continue_write(buffer, std::move(handler), false);
                });
            return;
        }
        _finish(initiating, std::move(handler), _error_of(step));
    }

    Socket socket_;
    SSL* ssl_ = nullptr;
    bool handshake_done_ = false;
    bool closed_ = false;
};

}  // namespace ondalume
