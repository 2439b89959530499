/*
 * Carries out the non-blocking steps behind TlsSocket's asynchronous operations. Each step calls
 * OpenSSL directly on the socket's descriptor and returns a Step. The header's templates use that
 * Step either to finish the handler or to wait for readability or writability and call the step
 * again. closed_, set by close(), makes every later step report aborted. handshake_done_, set by
 * the handshake step, decides whether shutdown_send sends close_notify. _error_of turns the final
 * Step into the error code the handler gets.
 */
#include "server/tls_socket.hpp"

#include <cerrno>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "internet/socket_bio.hpp"

namespace ondalume {

TlsSocket::TlsSocket(Socket socket, SSL_CTX* context) : socket_(std::move(socket)) {
    // With a non-blocking descriptor, OpenSSL returns WANT_READ or WANT_WRITE instead of blocking,
    // which is what lets the templates wait with async_wait.
    socket_.non_blocking(true);
    ssl_ = SSL_new(context);
    // The BIO is only made when SSL_new succeeded, so one null check covers both allocations;
    // SSL_free does nothing on a null pointer.
    BIO* bio = ssl_ != nullptr ? new_socket_bio(socket_.native_handle()) : nullptr;
    if (bio == nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
        throw std::runtime_error("OpenSSL: sem memória para uma conexão");
    }
    // One BIO serves both directions; SSL_set_bio gives ssl_ ownership of it, so the destructor's
    // SSL_free releases it as well.
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_accept_state(ssl_);
}

TlsSocket::~TlsSocket() {
    SSL_free(ssl_);
}

TlsSocket::Step TlsSocket::_handshake_step() {
    if (closed_) {
        return Step::aborted;
    }
    // SSL_get_error looks at the thread's error queue, so a stale entry left by an earlier call
    // could turn a WANT_READ into a failure.
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) {
        handshake_done_ = true;
        return Step::done;
    }
    switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_READ:
            return Step::want_read;
        case SSL_ERROR_WANT_WRITE:
            return Step::want_write;
        default:
            // The failure details are dropped so they cannot affect the next OpenSSL call made on
            // this thread.
            ERR_clear_error();
            return Step::failed;
    }
}

TlsSocket::Step TlsSocket::_read_step(asio::mutable_buffer buffer, std::size_t& got) {
    if (closed_) {
        return Step::aborted;
    }
    auto* data = static_cast<unsigned char*>(buffer.data());
    // Gather as many records as are already here, so one completion carries them all.
    while (got < buffer.size()) {
        ERR_clear_error();
        std::size_t count = 0;
        // got is both the write offset into buffer and the running total handed back to the
        // caller.
        const int result = SSL_read_ex(ssl_, data + got, buffer.size() - got, &count);
        if (result == 1) {
            got += count;
            continue;
        }
        const int error = SSL_get_error(ssl_, result);
        // Bytes already gathered are delivered first, even when the stop was an error or the end
        // of the stream.
        if (got > 0) {
            ERR_clear_error();
            return Step::done;  // the condition shows again at the next read
        }
        switch (error) {
            case SSL_ERROR_WANT_READ:
                return Step::want_read;
            case SSL_ERROR_WANT_WRITE:
                return Step::want_write;
            case SSL_ERROR_ZERO_RETURN:
                return Step::eof;
            case SSL_ERROR_SYSCALL:
                ERR_clear_error();
                // A system-call error with errno 0 is an end of the TCP stream without
                // close_notify, and it is reported as a plain eof.
                return errno == 0 ? Step::eof : Step::failed;
            default:
                ERR_clear_error();
                return Step::failed;
        }
    }
    // Reached only when the buffer is full.
    return Step::done;
}

TlsSocket::Step TlsSocket::_write_step(asio::const_buffer buffer, std::size_t& written) {
    if (closed_) {
        return Step::aborted;
    }
    const auto* data = static_cast<const unsigned char*>(buffer.data());
    while (written < buffer.size()) {
        ERR_clear_error();
        std::size_t count = 0;
        // written starts at 0 each time; _continue_write advances its buffer by it, so a retry
        // after a wait sends only the bytes still left.
        const int result = SSL_write_ex(ssl_, data + written, buffer.size() - written, &count);
        if (result == 1) {
            written += count;
            continue;
        }
        switch (SSL_get_error(ssl_, result)) {
            case SSL_ERROR_WANT_READ:
                return Step::want_read;
            case SSL_ERROR_WANT_WRITE:
                return Step::want_write;
            default:
                ERR_clear_error();
                return Step::failed;
        }
    }
    return Step::done;
}

// want_read and want_write never reach this point because the templates wait on them; failed
// becomes protocol_error.
std::error_code TlsSocket::_error_of(Step step) const {
    switch (step) {
        case Step::done:
            return {};
        case Step::eof:
            return asio::error::eof;
        case Step::aborted:
            return asio::error::operation_aborted;
        default:
            return std::make_error_code(std::errc::protocol_error);
    }
}

void TlsSocket::cancel() {
    std::error_code ignored;
    // Pending async_waits complete with operation_aborted, and the wait lambdas hand that code
    // straight to the caller's handler.
    socket_.cancel(ignored);
}

void TlsSocket::shutdown_send() {
    if (closed_ || !socket_.is_open()) {
        return;
    }
    // Before the handshake has finished there is no TLS session to close, so only the TCP send
    // side is shut.
    if (handshake_done_) {
        ERR_clear_error();
        SSL_shutdown(ssl_);  // a full send buffer just loses the close_notify: the FIN follows
        ERR_clear_error();
    }
    std::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
}

void TlsSocket::close() {
    // Set before closing, so any step started after this returns aborted without touching ssl_.
    closed_ = true;
    std::error_code ignored;
    socket_.close(ignored);
}

}  // namespace ondalume
