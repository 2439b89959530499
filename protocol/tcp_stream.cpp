/*
 * Wraps POSIX TCP sockets as Streams and listeners whose descriptor can be closed from any thread
 * while other threads are still using it. SocketHandle counts the users of the descriptor: each
 * operation takes it through InUse, and close() only shuts it down while someone holds it, so the
 * last release closes it. connect() resolves within the deadline, then tries each address with a
 * non-blocking connect that is polled against the deadline and the cancel descriptor, and puts the
 * socket back into blocking mode. Read and write time limits come from SO_RCVTIMEO/SO_SNDTIMEO,
 * whose EAGAIN is reported as TimeoutError; every other errno becomes a ConnectionError.
 */
#include "protocol/tcp_stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "protocol/errors.hpp"

namespace ondalume {

namespace {

constexpr const char* CONNECTION_CLOSED = "Conexão encerrada";
constexpr const char* TIMED_OUT = "Tempo de espera da conexão esgotado";

using Clock = std::chrono::steady_clock;

// Holds one use of a SocketHandle for the length of an operation.
class InUse {
public:
    // A failed acquire means the handle is closed, so the operation never starts; the destructor
    // releases even when the operation throws, which lets the last user close a descriptor that
    // close() left open.
    explicit InUse(SocketHandle& handle) : handle_(handle) {
        const auto fd = handle.acquire();
        if (!fd) throw ConnectionError(CONNECTION_CLOSED);
        fd_ = *fd;
    }
    ~InUse() { handle_.release(); }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;
    int fd() const noexcept { return fd_; }

private:
    SocketHandle& handle_;
    int fd_ = -1;
};

// A short Portuguese cause for the socket errors a user is likely to meet.
std::string _errno_text(int err) {
    switch (err) {
        case ECONNREFUSED:
            return "conexão recusada";
        case ETIMEDOUT:
            return "tempo esgotado";
        case EHOSTUNREACH:
            return "computador inacessível";
        case ENETUNREACH:
            return "rede inacessível";
        case EADDRINUSE:
            return "porta já em uso";
        case EADDRNOTAVAIL:
            return "endereço indisponível";
        case EACCES:
        case EPERM:
            return "permissão negada";
        case EMFILE:
        case ENFILE:
            return "limite de conexões abertas atingido";
        default:
            return "erro " + std::to_string(err);
    }
}

[[noreturn]] void _throw_io_error(int err) {
    // Sockets here are blocking, so EAGAIN can only come from the SO_RCVTIMEO/SO_SNDTIMEO limit
    // set by set_timeout, which means the time ran out.
    if (err == EAGAIN || err == EWOULDBLOCK) throw TimeoutError(TIMED_OUT);
    // These mean the peer or a shutdown ended the connection, so they get the plain closed message
    // instead of a detailed cause.
    if (err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ESHUTDOWN) {
        throw ConnectionError(CONNECTION_CLOSED);
    }
    throw ConnectionError(std::string("Falha na conexão: ") + _errno_text(err));
}

// Address text and port of a socket address; IPv4-mapped IPv6 addresses read as IPv4.
std::pair<std::string, std::uint16_t> _address_of(const sockaddr_storage& address) {
    // The buffer is zero-filled, so if inet_ntop writes nothing the text comes out empty.
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, &address, sizeof v4);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return {text, ntohs(v4.sin_port)};
    }
    if (address.ss_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, &address, sizeof v6);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
        } else {
            ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        }
        return {text, ntohs(v6.sin6_port)};
    }
    // Other families give empty text and port 0, which peer_address() documents as unknown.
    return {"", 0};
}

struct AddrInfoDeleter {
    void operator()(addrinfo* info) const noexcept { ::freeaddrinfo(info); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Runs a blocking getaddrinfo with no deadline; only the listener uses it, with passive set. An
// empty host passes a null node.
AddrInfoPtr _resolve(const std::string& host, std::uint16_t port, bool passive) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc =
        ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        throw ConnectionError("Endereço não encontrado: " + host);
    }
    return AddrInfoPtr(found);
}

void _set_blocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    // If F_GETFL fails, the mode is left as it was and no error is reported.
    if (flags < 0) return;
    ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// Connects one address before deadline: the connected descriptor, or -1 with err set (ETIMEDOUT
// when time ran out).
int _connect_one(const addrinfo& address, Clock::time_point deadline, int& err,
                 const CancelSignal* cancel) {
    // The socket starts non-blocking, so connect returns EINPROGRESS and the wait can be bounded
    // by the deadline and the cancel signal.
    const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            address.ai_protocol);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    int rc = ::connect(fd, address.ai_addr, address.ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
        err = errno;
        ::close(fd);
        return -1;
    }
    if (rc != 0) {
        for (;;) {
            // Rounded up, so a remaining 0.4 ms waits 1 ms instead of counting as already expired.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                err = ETIMEDOUT;
                ::close(fd);
                return -1;
            }
            // Without a cancel signal the second entry has descriptor -1, which poll ignores. The
            // cancelled() test below covers a signal that has no descriptor, but only when poll
            // wakes.
            pollfd waiting[2] = {{fd, POLLOUT, 0},
                                 {cancel != nullptr ? cancel->fd() : -1, POLLIN, 0}};
            // The wait is capped at 2^30 ms so it fits poll's int argument.
            rc = ::poll(waiting, 2,
                        static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) {
                err = errno;
                ::close(fd);
                return -1;
            }
            // Cancellation throws instead of returning -1, so connect() does not go on to the next
            // address. The socket is closed first because no caller owns it yet.
            if (waiting[1].revents != 0 || (cancel != nullptr && cancel->cancelled())) {
                ::close(fd);
                throw ConnectionError(CONNECT_CANCELLED);
            }
            // A poll timeout loops back to the deadline check, which ends with ETIMEDOUT.
            if (rc == 0) continue;  // the deadline check above ends the wait
            break;
        }
        // POLLOUT only says the attempt ended; SO_ERROR tells whether it succeeded or failed, for
        // example with ECONNREFUSED.
        int so_error = 0;
        socklen_t length = sizeof so_error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) so_error = errno;
        if (so_error != 0) {
            err = so_error;
            ::close(fd);
            return -1;
        }
    }
    // Back in blocking mode, later reads and writes are bounded only by set_timeout.
    _set_blocking(fd, true);
    return fd;
}

int _open_listening_socket(const std::string& bind_address, std::uint16_t port, int backlog) {
    const std::string host = bind_address.empty() ? "0.0.0.0" : bind_address;
    const auto found = _resolve(host, port, true);
    int err = 0;
    // The first address that both binds and listens is used. err keeps the errno of the last
    // failure, for the message.
    for (const addrinfo* address = found.get(); address != nullptr; address = address->ai_next) {
        const int fd =
            ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                     address->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // The listening socket stays non-blocking, so an accept4 after poll fails with EAGAIN
        // instead of blocking when the client has already gone.
        if (::bind(fd, address->ai_addr, address->ai_addrlen) == 0 && ::listen(fd, backlog) == 0) {
            return fd;
        }
        err = errno;
        ::close(fd);
    }
    throw ConnectionError("Não foi possível escutar em " + host + ":" + std::to_string(port) +
                          ": " + _errno_text(err));
}

std::uint16_t _local_port(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // A failed getsockname reads as port 0.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return _address_of(address).second;
}

}  // namespace

// ---- SocketHandle ----

SocketHandle::~SocketHandle() {
    // Closes the descriptor if it is still open here, including when close() left it to a user
    // that never released it.
    if (fd_ >= 0) ::close(fd_);
}

// Every successful acquire must be paired with exactly one release; the InUse guard does that.
std::optional<int> SocketHandle::acquire() noexcept {
    std::lock_guard lock(mutex_);
    if (closed_ || fd_ < 0) return std::nullopt;
    ++users_;
    return fd_;
}

void SocketHandle::release() noexcept {
    std::lock_guard lock(mutex_);
    --users_;
    // The descriptor is closed only by the last release after close(), so its number cannot be
    // reused by another socket while a recv is still running on it.
    if (closed_ && users_ == 0 && fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Unlike close(), this does not mark the handle closed, so later acquires still succeed.
void SocketHandle::shutdown() noexcept {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void SocketHandle::shutdown_read() noexcept {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
}

void SocketHandle::close() noexcept {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (fd_ < 0) return;
    // Wakes any thread blocked on the descriptor; the last of them releases it.
    ::shutdown(fd_, SHUT_RDWR);
    // Running users were woken by the shutdown above; the last of them closes the descriptor in
    // release().
    if (users_ == 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool SocketHandle::closed() const noexcept {
    std::lock_guard lock(mutex_);
    return closed_;
}

// ---- TcpStream ----

TcpStream::TcpStream(int fd) : handle_(fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        std::tie(peer_address_, peer_port_) = _address_of(address);
    }
}

TcpStream::~TcpStream() {
    handle_.close();
}

std::unique_ptr<TcpStream> TcpStream::connect(const std::string& host, std::uint16_t port,
                                              std::chrono::milliseconds timeout,
                                              const CancelSignal* cancel) {
    // One deadline covers the look-up and every address tried.
    const auto deadline = Clock::now() + timeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    const AddrInfoList found = resolve_within(host, std::to_string(port), hints, deadline, cancel);
    if (!found) {
        throw ConnectionError("Endereço não encontrado: " + host);
    }
    int err = ETIMEDOUT;
    for (const addrinfo* address = found.get(); address != nullptr; address = address->ai_next) {
        const int fd = _connect_one(*address, deadline, err, cancel);
        if (fd >= 0) return std::make_unique<TcpStream>(fd);
        // A timeout ends the loop because the shared deadline has passed. Other errors, such as
        // refused or unreachable, move on to the next address, for example from an IPv6 address to
        // an IPv4 one.
        if (err == ETIMEDOUT) break;
    }
    const std::string where = host + ":" + std::to_string(port);
    if (err == ETIMEDOUT) throw TimeoutError("Tempo esgotado ao conectar a " + where);
    throw ConnectionError("Não foi possível conectar a " + where + ": " + _errno_text(err));
}

std::size_t TcpStream::read_some(std::span<std::uint8_t> buffer) {
    // An empty buffer returns 0 without touching the socket, the same value as the end of the
    // stream.
    if (buffer.empty()) return 0;
    InUse use(handle_);
    for (;;) {
        const ssize_t got = ::recv(use.fd(), buffer.data(), buffer.size(), 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        // A shutdown from another thread reads as the end of the stream.
        if (handle_.closed()) return 0;
        _throw_io_error(errno);
    }
}

void TcpStream::write_all(std::span<const std::uint8_t> data) {
    InUse use(handle_);
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. Partial sends
        // loop until every byte is out.
        const ssize_t sent = ::send(use.fd(), data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            _throw_io_error(errno);
        }
        data = data.subspan(static_cast<std::size_t>(sent));
    }
}

void TcpStream::write_all_gather(std::span<const std::uint8_t> head,
                                 std::span<const std::uint8_t> body) {
    InUse use(handle_);
    // Both parts go out together until the header is fully sent. With head 4 bytes, body 100 bytes
    // and 50 bytes sent, from_head is 4 and the body advances by 46. The rest of the body then
    // goes out with plain send.
    while (!head.empty()) {
        iovec parts[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                          {const_cast<std::uint8_t*>(body.data()), body.size()}};
        msghdr message{};
        message.msg_iov = parts;
        // An empty body is left out of the message, so only one iovec is sent.
        message.msg_iovlen = body.empty() ? 1 : 2;
        const ssize_t sent = ::sendmsg(use.fd(), &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            _throw_io_error(errno);
        }
        auto count = static_cast<std::size_t>(sent);
        const std::size_t from_head = std::min(count, head.size());
        head = head.subspan(from_head);
        body = body.subspan(count - from_head);
    }
    while (!body.empty()) {
        const ssize_t sent = ::send(use.fd(), body.data(), body.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            _throw_io_error(errno);
        }
        body = body.subspan(static_cast<std::size_t>(sent));
    }
}

void TcpStream::shutdown() {
    handle_.shutdown();
}

// SIOCOUTQ reports the bytes still in the send queue; the loop checks it every 2 ms. An invalid
// descriptor, a failed ioctl, an empty queue or the deadline each end the wait at once.
void wait_until_sent(int fd, std::chrono::milliseconds limit) noexcept {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int queued = 0;
        if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued <= 0 ||
            std::chrono::steady_clock::now() >= deadline) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void TcpStream::wait_sent(std::chrono::milliseconds limit) {
    try {
        // InUse throws once the handle is closed; the catch below turns that into a plain return.
        InUse use(handle_);
        wait_until_sent(use.fd(), limit);
    } catch (const std::exception&) {
        // Already closed: nothing left to wait for.
    }
}

void TcpStream::shutdown_read() {
    handle_.shutdown_read();
}

void TcpStream::close() {
    handle_.close();
}

void TcpStream::set_timeout(std::optional<std::chrono::milliseconds> limit) {
    InUse use(handle_);
    timeval tv{};
    if (limit) {
        // A zero timeval would mean "no limit"; the shortest limit is one millisecond.
        const auto ms = std::max<std::int64_t>(limit->count(), 1);
        // For example, 1500 ms becomes tv_sec 1 and tv_usec 500000. With nullopt the timeval stays
        // zero, which removes both limits.
        tv.tv_sec = static_cast<time_t>(ms / 1000);
        tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    }
    ::setsockopt(use.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(use.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void TcpStream::set_nodelay(bool on) {
    InUse use(handle_);
    const int value = on ? 1 : 0;
    ::setsockopt(use.fd(), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

void TcpStream::set_unsent_limit(std::size_t bytes) {
    try {
        InUse use(handle_);
        // The option takes an int, so larger byte counts are clamped to INT_MAX.
        const int value = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
        ::setsockopt(use.fd(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value);
    } catch (const std::exception&) {
        // Already closed: nothing is written any more.
    }
}

std::string TcpStream::peer_address() const {
    return peer_address_;
}

// ---- TcpListener ----

TcpListener::TcpListener(const std::string& bind_address, std::uint16_t port, int backlog)
    : handle_(_open_listening_socket(bind_address, port, backlog)) {
    // The chosen port is read once here, by briefly acquiring the descriptor; it is 0 if the
    // handle cannot be acquired.
    const auto fd = handle_.acquire();
    port_ = fd ? _local_port(*fd) : 0;
    handle_.release();
}

TcpListener::~TcpListener() {
    handle_.close();
}

std::unique_ptr<TcpStream> TcpListener::accept(std::chrono::milliseconds limit) {
    // The use is held for the whole wait, so a close() from another thread only shuts the
    // descriptor down and does not free it under poll.
    InUse use(handle_);
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd waiting{use.fd(), POLLIN, 0};
        const int rc = ::poll(&waiting, 1,
                              static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30)));
        // closed() is checked before the poll result, so after a close from another thread accept
        // throws instead of taking a connection.
        if (handle_.closed()) throw ConnectionError(CONNECTION_CLOSED);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) _throw_io_error(errno);
        if (rc == 0) return nullptr;
        // accept4 is given no SOCK_NONBLOCK, so the accepted stream is blocking even though the
        // listener is non-blocking.
        const int fd = ::accept4(use.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return std::make_unique<TcpStream>(fd);
        // The client may have given up between poll and accept; that is no failure.
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) {
            // Such retries go on only until the deadline, then report that no connection came.
            if (Clock::now() >= deadline) return nullptr;
            continue;
        }
        if (handle_.closed()) throw ConnectionError(CONNECTION_CLOSED);
        _throw_io_error(errno);
    }
}

void TcpListener::close() noexcept {
    handle_.close();
}

std::pair<std::unique_ptr<TcpStream>, std::unique_ptr<TcpStream>> tcp_loopback_pair() {
    // Port 0 picks a free port. With backlog 1, the one pending connection completes in the
    // kernel, so connect can finish before accept runs on the same thread.
    TcpListener listener("127.0.0.1", 0, 1);
    auto client = TcpStream::connect("127.0.0.1", listener.port(), std::chrono::seconds(5));
    auto server = listener.accept(std::chrono::seconds(5));
    if (!server) throw ConnectionError("Conexão local não foi aceita");
    return {std::move(client), std::move(server)};
}

}  // namespace ondalume
