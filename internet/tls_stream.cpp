/*
 * Opens the client side of a TLS connection and exposes it as a Stream. connect resolves the host,
 * tries each address with a non-blocking connect, builds a verifying SSL_CTX, routes the socket
 * through the custom BIO, sets the name check and drives SSL_connect by polling until one shared
 * deadline. Reads and writes hold life_mutex_ shared and hold ssl_mutex_ only around OpenSSL
 * calls, polling the socket outside it. close marks the stream closed, shuts the socket down to
 * wake blocked calls, then takes life_mutex_ exclusively to free the SSL, the context and the
 * descriptor.
 */
#include "internet/tls_stream.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "internet/socket_bio.hpp"
#include "protocol/errors.hpp"
#include "protocol/tcp_stream.hpp"

namespace ondalume {

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Used by _wait for both reads and writes, so a stalled write also reports this text.
constexpr const char* READ_TIMEOUT = "Tempo esgotado aguardando o servidor.";
constexpr const char* CLOSED = "Conexão encerrada.";
constexpr std::size_t READ_BUFFER_SIZE = 64 * 1024;  // TLS read-ahead, several records

// Turns a deadline into a poll timeout: -1 (wait forever) without a deadline, 0 once it has
// passed, otherwise the milliseconds left clamped to INT_MAX; e.g. 2500 ms left gives 2500, three
// billion gives 2147483647.
int remaining_ms(std::optional<TimePoint> deadline) {
    if (!deadline) {
        return -1;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) {
        return 0;
    }
    return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

// Text of the most recent OpenSSL error, for the tail of a Portuguese message.
std::string openssl_reason() {
    // Takes the newest queued error, then empties the queue so a stale entry cannot confuse a
    // later SSL_get_error.
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) {
        return "erro desconhecido";
    }
    const char* reason = ERR_reason_error_string(code);
    return reason != nullptr ? reason : "erro desconhecido";
}

// Common verification failures get short Portuguese phrases; any other code falls back to
// OpenSSL's own text.
std::string verify_reason(long result, const std::string& name) {
    switch (result) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return "o certificado não pertence a " + name;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return "o certificado expirou";
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return "o certificado ainda não é válido";
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return "autoridade certificadora não confiável";
        default:
            return X509_verify_cert_error_string(result);
    }
}

// Decides in connect between an IP-address check and the DNS-name check with server-name
// indication.
bool is_ip_literal(const std::string& name) {
    in6_addr address6{};
    in_addr address4{};
    return ::inet_pton(AF_INET, name.c_str(), &address4) == 1 ||
           ::inet_pton(AF_INET6, name.c_str(), &address6) == 1;
}

// A family other than IPv4 or IPv6 leaves the text empty.
std::string address_text(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    }
    return text;
}

// Waits for `events` on fd until the deadline; false when the time ran out. A cancel signal
// (optional) that fires meanwhile ends the wait with ConnectionError(CONNECT_CANCELLED).
bool poll_fd(int fd, short events, std::optional<TimePoint> deadline,
             const CancelSignal* cancel = nullptr) {
    // After EINTR the loop polls again with the time recomputed from the same deadline, so
    // interruptions never lengthen the wait.
    for (;;) {
        if (cancel != nullptr && cancel->cancelled()) {
            throw ConnectionError(CONNECT_CANCELLED);
        }
        // Without a cancel signal the second entry has descriptor -1, which poll ignores, leaving
        // its revents at 0.
        pollfd entries[2] = {{fd, events, 0}, {cancel != nullptr ? cancel->fd() : -1, POLLIN, 0}};
        const int ready = ::poll(entries, 2, remaining_ms(deadline));
        if (ready > 0) {
            // Cancellation is checked before readiness, so a cancel that arrives together with a
            // ready socket still cancels.
            if (entries[1].revents != 0) {
                throw ConnectionError(CONNECT_CANCELLED);
            }
            return true;
        }
        if (ready == 0) {
            return false;
        }
        if (errno != EINTR) {
            throw ConnectionError("Falha ao aguardar a conexão com o servidor.");
        }
    }
}

// Non-blocking TCP connect to the first address that answers; returns the descriptor and the
// peer's address text.
std::pair<int, std::string> open_tcp(const std::string& host, std::uint16_t port,
                                     TimePoint deadline, const CancelSignal* cancel) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The service is always the decimal port, so numeric parsing suffices.
    hints.ai_flags = AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    const AddrInfoList list = resolve_within(host, service, hints, deadline, cancel);
    if (!list) {
        throw ConnectionError("Não foi possível localizar o servidor " + host + ".");
    }
    addrinfo* const found = list.get();

    bool timed_out = false;
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        // Non-blocking so the connect can be bounded by poll; the descriptor stays non-blocking
        // for the stream's whole life.
        const int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                                entry->ai_protocol);
        if (fd < 0) {
            continue;
        }
        int result = ::connect(fd, entry->ai_addr, entry->ai_addrlen);
        // An immediate success skips polling; any other immediate failure falls through to close
        // and the next address.
        if (result != 0 && errno == EINPROGRESS) {
            bool ready = false;
            try {
                ready = poll_fd(fd, POLLOUT, deadline, cancel);
            } catch (...) {
                ::close(fd);
                throw;
            }
            // A timeout stops the whole loop instead of moving on, since later addresses would
            // share the already spent deadline.
            if (!ready) {
                ::close(fd);
                timed_out = true;
                break;
            }
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            result = error == 0 ? 0 : -1;
        }
        if (result == 0) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return {fd, address_text(entry->ai_addr)};
        }
        ::close(fd);
    }
    if (timed_out) {
        throw TimeoutError("Tempo esgotado ao conectar ao servidor " + host + ".");
    }
    throw ConnectionError("Não foi possível conectar ao servidor " + host + ":" + service + ".");
}

// Deleters let the context and SSL be freed on every throw path in connect until ownership passes
// to the stream.
struct ContextDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

std::unique_ptr<SSL_CTX, ContextDeleter> make_context(
    const std::optional<std::filesystem::path>& ca_file) {
    std::unique_ptr<SSL_CTX, ContextDeleter> context(SSL_CTX_new(TLS_client_method()));
    if (!context) {
        throw ConnectionError("Não foi possível preparar o TLS: " + openssl_reason() + ".");
    }
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    // With no callback, any verification failure aborts the handshake, and SSL_get_verify_result
    // later says which one.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // Unexpected EOF is treated like a received close_notify, so read_some sees end of stream;
    // partial writes may report fewer bytes than asked, which write_all's offset loop absorbs.
    SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                        SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY);
    // Tunnels move megabytes: one recv() brings in several records instead of two system calls
    // (header, then body) per 16 KiB record. The bytes stay inside this connection's TLS state,
    // so nothing is read past what the caller asked for at the stream's level.
    SSL_CTX_set_read_ahead(context.get(), 1);
    SSL_CTX_set_default_read_buffer_len(context.get(), READ_BUFFER_SIZE);
    // A given CA file replaces the system trust store instead of adding to it.
    if (ca_file) {
        if (SSL_CTX_load_verify_locations(context.get(), ca_file->c_str(), nullptr) != 1) {
            // Clearing the queue keeps this failure from leaking into a later openssl_reason.
            ERR_clear_error();
            throw ConnectionError("Não foi possível carregar as autoridades certificadoras de " +
                                  ca_file->string() + ".");
        }
    } else if (SSL_CTX_set_default_verify_paths(context.get()) != 1) {
        ERR_clear_error();
        throw ConnectionError(
            "Não foi possível carregar as autoridades certificadoras do sistema.");
    }
    return context;
}

}  // namespace

std::unique_ptr<TlsStream> TlsStream::connect(const std::string& host, std::uint16_t port,
                                              const std::optional<std::filesystem::path>& ca_file,
                                              std::chrono::milliseconds timeout,
                                              const std::string& server_name,
                                              const CancelSignal* cancel) {
    // One deadline covers resolution, TCP connect and handshake, so each step gets only the time
    // left.
    const TimePoint deadline = Clock::now() + timeout;
    const std::string name = server_name.empty() ? host : server_name;

    auto context = make_context(ca_file);
    auto [fd, peer] = open_tcp(host, port, deadline, cancel);

    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(context.get()));
    // A BIO is made only when SSL_new succeeded; on either failure the descriptor is closed here
    // because nothing owns it yet, while the unique_ptrs free the rest.
    BIO* bio = ssl ? new_socket_bio(fd) : nullptr;
    if (!ssl || bio == nullptr) {
        ::close(fd);
        throw ConnectionError("Não foi possível preparar o TLS: " + openssl_reason() + ".");
    }
    // From here SSL_free also frees the BIO, whose destroy callback frees the state but leaves the
    // descriptor open.
    SSL_set_bio(ssl.get(), bio, bio);

    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    // Wildcards must cover a whole label; a partial one such as "w*" in a certificate name is not
    // accepted.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool named = false;
    // An IP literal is checked against the certificate's IP entries and sent without server-name
    // indication; a DNS name is both sent for SNI and checked.
    if (is_ip_literal(name)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
    } else {
        named = SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                         const_cast<char*>(name.c_str())) == 1 &&
                SSL_set1_host(ssl.get(), name.c_str()) == 1;
    }
    // The descriptor is closed by hand because no TlsStream owns it yet.
    if (!named) {
        ::close(fd);
        throw ConnectionError("Nome de servidor inválido para TLS: " + name + ".");
    }

    for (;;) {
        // Emptied before each attempt so SSL_get_error and openssl_reason see only this attempt's
        // errors.
        ERR_clear_error();
        const int result = SSL_connect(ssl.get());
        if (result == 1) {
            break;
        }
        const int error = SSL_get_error(ssl.get(), result);
        // The custom BIO turns EAGAIN into these codes; poll for the direction the handshake
        // needs, then retry it.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            bool ready = false;
            try {
                ready = poll_fd(fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline,
                                cancel);
            } catch (...) {
                ::close(fd);
                throw;
            }
            if (!ready) {
                ::close(fd);
                throw TimeoutError("Tempo esgotado na negociação TLS com o servidor " + host + ".");
            }
            continue;
        }
        // The verify result is checked first, because a rejected certificate ends the handshake as
        // a generic failure and its own reason is more useful.
        const long verify = SSL_get_verify_result(ssl.get());
        std::string message;
        if (verify != X509_V_OK) {
            message = "Certificado do servidor recusado: " + verify_reason(verify, name) + ".";
        } else if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
            message = "O servidor encerrou a conexão durante a negociação TLS.";
        } else {
            message = "Falha na negociação TLS com o servidor: " + openssl_reason() + ".";
        }
        ERR_clear_error();
        ::close(fd);
        throw ConnectionError(message);
    }

    // Ownership of the context and SSL moves into the stream, whose close frees them.
    std::unique_ptr<TlsStream> stream(new TlsStream(fd, context.release(), ssl.release(), peer));
    // The connect timeout becomes the per-call limit for reads and writes.
    stream->set_timeout(timeout);
    return stream;
}

TlsStream::TlsStream(int fd, SSL_CTX* context, SSL* ssl, std::string peer)
    : fd_(fd), context_(context), ssl_(ssl), peer_(std::move(peer)) {}

TlsStream::~TlsStream() {
    close();
}

// Each read or write gets its own deadline from the moment it starts; e.g. 30000 stored means a
// read_some gives up 30 s after it began, however many waits it went through.
std::optional<TimePoint> TlsStream::_deadline() const {
    const std::int64_t limit = timeout_ms_.load();
    if (limit < 0) {
        return std::nullopt;
    }
    return Clock::now() + std::chrono::milliseconds(limit);
}

// No cancel signal here: close wakes waiters by shutting the socket down, which poll reports as
// ready.
void TlsStream::_wait(short events, std::optional<TimePoint> deadline) {
    if (!poll_fd(fd_, events, deadline)) {
        throw TimeoutError(READ_TIMEOUT);
    }
}

std::size_t TlsStream::read_some(std::span<std::uint8_t> buffer) {
    // The shared lock keeps close from freeing ssl_ and fd_ while this call runs.
    std::shared_lock life(life_mutex_);
    if (closed_.load()) {
        throw ConnectionError(CLOSED);
    }
    if (buffer.empty()) {
        return 0;
    }
    const auto deadline = _deadline();
    for (;;) {
        int error = SSL_ERROR_NONE;
        std::string reason;
        {
            // ssl_mutex_ is released before any poll, so a writer can use ssl_ while this reader
            // waits for data.
            std::lock_guard lock(ssl_mutex_);
            ERR_clear_error();
            std::size_t count = 0;
            const int result = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &count);
            if (result == 1) {
                // Records already decrypted or buffered fill the rest without a system call.
                std::size_t got = count;
                // Bytes already decrypted or held by read-ahead fill the buffer without a system
                // call; the first failing read just ends the loop, and its error shows up on the
                // next call.
                while (got < buffer.size() && SSL_has_pending(ssl_) == 1 &&
                       SSL_read_ex(ssl_, buffer.data() + got, buffer.size() - got, &count) == 1) {
                    got += count;
                }
                ERR_clear_error();
                return got;
            }
            error = SSL_get_error(ssl_, result);
            if (error == SSL_ERROR_SSL) {
                // Captured while the queue still holds this call's error, before it is cleared.
                reason = openssl_reason();
            }
            ERR_clear_error();
        }
        switch (error) {
            case SSL_ERROR_WANT_READ:
                _wait(POLLIN, deadline);
                break;
            case SSL_ERROR_WANT_WRITE:
                _wait(POLLOUT, deadline);
                break;
            // A close_notify, or a plain close given the context options, is end of stream.
            case SSL_ERROR_ZERO_RETURN:
                return 0;
            case SSL_ERROR_SYSCALL:
                // A reset, broken pipe, zero errno or a close in progress read as end of stream
                // rather than as an error.
                if (errno == 0 || errno == ECONNRESET || errno == EPIPE || closed_.load()) {
                    return 0;
                }
                throw ConnectionError(
                    "Falha na conexão com o servidor: " + std::string(std::strerror(errno)) + ".");
            default:
                throw ConnectionError("Falha na conexão segura com o servidor: " + reason + ".");
        }
    }
}

void TlsStream::write_all(std::span<const std::uint8_t> data) {
    std::shared_lock life(life_mutex_);
    if (closed_.load()) {
        throw ConnectionError(CLOSED);
    }
    const auto deadline = _deadline();
    std::size_t offset = 0;
    // Empty data never enters the loop and makes no OpenSSL call.
    while (offset < data.size()) {
        int error = SSL_ERROR_NONE;
        std::string reason;
        {
            std::lock_guard lock(ssl_mutex_);
            ERR_clear_error();
            std::size_t written = 0;
            const int result =
                SSL_write_ex(ssl_, data.data() + offset, data.size() - offset, &written);
            if (result == 1) {
                // written may be less than the remainder; continue releases the lock and writes
                // again from the new offset.
                offset += written;
                continue;
            }
            error = SSL_get_error(ssl_, result);
            if (error == SSL_ERROR_SSL) {
                reason = openssl_reason();
            }
            ERR_clear_error();
        }
        switch (error) {
            case SSL_ERROR_WANT_WRITE:
                _wait(POLLOUT, deadline);
                break;
            // OpenSSL may need incoming data before it can write; wait for input, then retry the
            // same bytes.
            case SSL_ERROR_WANT_READ:
                _wait(POLLIN, deadline);
                break;
            // Unlike read_some, a lost peer while writing is always an error.
            case SSL_ERROR_SYSCALL:
            case SSL_ERROR_ZERO_RETURN:
                throw ConnectionError(CLOSED);
            default:
                throw ConnectionError("Falha na conexão segura com o servidor: " + reason + ".");
        }
    }
}

void TlsStream::write_all_gather(std::span<const std::uint8_t> head,
                                 std::span<const std::uint8_t> body) {
    // 16384 bytes is the largest TLS record payload. E.g. head 6 and body 40000: the first write
    // carries 6 + 16378 bytes, then body.subspan(16378) sends 23622; a head of 16384 or more goes
    // out as two plain writes.
    constexpr std::size_t RECORD = 16384;
    if (head.size() >= RECORD) {
        write_all(head);
        write_all(body);
        return;
    }
    std::array<std::uint8_t, RECORD> first{};
    const std::size_t taken = std::min(body.size(), RECORD - head.size());
    std::copy(head.begin(), head.end(), first.begin());
    std::copy_n(body.begin(), taken, first.begin() + static_cast<std::ptrdiff_t>(head.size()));
    write_all(std::span<const std::uint8_t>(first.data(), head.size() + taken));
    if (taken < body.size()) {
        write_all(body.subspan(taken));
    }
}

// Only the socket is shut down, with no close_notify; blocked reads and writes wake up.
void TlsStream::shutdown() {
    std::shared_lock life(life_mutex_);
    if (!closed_.load()) {
        ::shutdown(fd_, SHUT_RDWR);
    }
}

// Skipped after close, when fd_ is no longer valid.
void TlsStream::wait_sent(std::chrono::milliseconds limit) {
    std::shared_lock life(life_mutex_);
    if (!closed_.load()) {
        wait_until_sent(fd_, limit);
    }
}

// Later recv calls return 0, so read_some reports end of stream.
void TlsStream::shutdown_read() {
    std::shared_lock life(life_mutex_);
    if (!closed_.load()) {
        ::shutdown(fd_, SHUT_RD);
    }
}

void TlsStream::shutdown_send() {
    std::shared_lock life(life_mutex_);
    if (closed_.load()) {
        return;
    }
    {
        std::lock_guard lock(ssl_mutex_);
        ERR_clear_error();
        // The return value is ignored; SHUT_WR comes after it so close_notify is queued before the
        // FIN.
        SSL_shutdown(ssl_);  // sends close_notify; the peer's comes later, through read_some
        ERR_clear_error();
    }
    ::shutdown(fd_, SHUT_WR);
}

void TlsStream::close() {
    // exchange lets only the first caller, including the destructor, release anything.
    if (closed_.exchange(true)) {
        return;
    }
    // Wake every call in progress first: they return once the socket is shut down, and only
    // then are the TLS state and the descriptor released under the exclusive lock.
    ::shutdown(fd_, SHUT_RDWR);
    std::unique_lock life(life_mutex_);
    SSL_free(ssl_);
    ssl_ = nullptr;
    SSL_CTX_free(context_);
    context_ = nullptr;
    ::close(fd_);
    fd_ = -1;
}

void TlsStream::set_timeout(std::optional<std::chrono::milliseconds> limit) {
    // A negative limit is clamped to 0 and nullopt stores -1; with 0, any call that has to wait
    // times out at once.
    timeout_ms_.store(limit ? std::max<std::int64_t>(0, limit->count()) : -1);
}

void TlsStream::set_nodelay(bool on) {
    std::shared_lock life(life_mutex_);
    if (!closed_.load()) {
        int value = on ? 1 : 0;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
    }
}

void TlsStream::set_unsent_limit(std::size_t bytes) {
    std::shared_lock life(life_mutex_);
    if (!closed_.load()) {
        // setsockopt takes an int, so larger sizes are clamped to INT_MAX.
        const int value = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value);
    }
}

// peer_ is set once at construction, so it needs no lock and stays readable after close.
std::string TlsStream::peer_address() const {
    return peer_;
}

std::optional<std::filesystem::path> resolve_ca_file(
    std::string_view configured, const std::optional<std::filesystem::path>& config_dir,
    const std::filesystem::path& shipped_dir) {
    // An empty or all-blank value means no CA file.
    const auto first = configured.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const auto last = configured.find_last_not_of(" \t\r\n");
    // E.g. "  certs/ca.pem\n" gives first 2 and last 13, so the path is the 12 characters
    // "certs/ca.pem".
    const std::filesystem::path file(std::string(configured.substr(first, last - first + 1)));
    if (file.is_absolute()) {
        return file;
    }
    // The configuration's folder comes first, so a file beside it wins over the shipped one.
    const std::filesystem::path candidates[] = {
        (config_dir ? *config_dir : std::filesystem::current_path()) / file,
        shipped_dir / file,
    };
    for (const auto& candidate : candidates) {
        std::error_code ignored;
        // The error_code overload makes an unreadable path count as missing instead of throwing.
        if (std::filesystem::is_regular_file(candidate, ignored)) {
            return candidate;
        }
    }
    // Neither exists: the first candidate is returned so make_context fails naming it.
    return candidates[0];
}

}  // namespace ondalume
