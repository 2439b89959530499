/*
 * Finds this computer's name and its LAN IPv4 address. local_ip first tries a route probe: a
 * datagram socket is connected towards a fixed address, which makes the kernel choose a source
 * address, and getsockname then reports it. If that fails, it resolves the host name with
 * getaddrinfo and takes the first usable IPv4 entry. As a last resort it falls back to loopback.
 * Both lookup steps pass through ipv4_text, which rejects the unspecified address.
 */
#include "app/core/host_info.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "app/core/constants.hpp"

namespace ondalume {

namespace {

// Any routable public address serves: connecting a datagram socket only picks a route.
constexpr const char* ROUTE_PROBE_ADDRESS = "8.8.8.8";
// The port only fills in the socket address, because connect on a datagram socket sends no packet.
constexpr std::uint16_t ROUTE_PROBE_PORT = 80;

// Owns one descriptor and closes it on every return path of local_ip_towards; copying is deleted
// so that only one destructor closes it, and a negative descriptor from a failed socket() is never
// closed.
class SocketHandle {
public:
    explicit SocketHandle(int fd) : fd_(fd) {}
    ~SocketHandle() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::optional<std::string> ipv4_text(const in_addr& address) {
    if (address.s_addr == htonl(INADDR_ANY)) {
        return std::nullopt;
    }
    std::array<char, INET_ADDRSTRLEN> text{};
    if (::inet_ntop(AF_INET, &address, text.data(), text.size()) == nullptr) {
        return std::nullopt;
    }
    return std::string(text.data());
}

std::optional<std::string> resolve_own_name() {
    const std::string name = host_name();
    if (name.empty()) {
        return std::nullopt;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // freeaddrinfo is reached only when a list was actually returned.
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> result;
    for (const addrinfo* entry = found; entry != nullptr && !result; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in address{};
            // Copying into a local sockaddr_in avoids reading through the generic pointer; the
            // ai_addrlen check guarantees the copied bytes exist.
            std::memcpy(&address, entry->ai_addr, sizeof address);
            result = ipv4_text(address.sin_addr);
        }
    }
    ::freeaddrinfo(found);
    return result;
}

}  // namespace

std::string host_name() {
    std::array<char, 256> buffer{};
    // Passing one byte less than the buffer leaves its last zeroed byte as a terminator, even if a
    // truncated name comes back without one.
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) {
        return {};
    }
    return std::string(buffer.data());
}

std::string host_display_name(BuildRole role) {
    // Technician builds always show the fixed console name, whatever the host is called.
    if (role == BuildRole::technician) {
        return std::string(TECHNICIAN_CONSOLE_NAME);
    }
    return host_name();
}

std::string host_display_name() {
    return host_display_name(build_role());
}

std::optional<std::string> local_ip_towards(const char* probe_ipv4) {
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(ROUTE_PROBE_PORT);
    // The null check comes first because inet_pton would read through the pointer; inet_pton
    // returns 1 only for valid dotted text.
    if (probe_ipv4 == nullptr || ::inet_pton(AF_INET, probe_ipv4, &probe.sin_addr) != 1) {
        return std::nullopt;
    }
    // SOCK_CLOEXEC keeps the probe descriptor out of any child process started while it is open.
    SocketHandle socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        return std::nullopt;
    }
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&probe), sizeof probe) != 0) {
        return std::nullopt;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET) {
        return std::nullopt;
    }
    return ipv4_text(local.sin_addr);
}

std::string local_ip() {
    // Copying a string can throw std::bad_alloc; this catch is what lets local_ip never throw.
    try {
        if (auto address = local_ip_towards(ROUTE_PROBE_ADDRESS)) {
            return *address;
        }
        if (auto address = resolve_own_name()) {
            return *address;
        }
    } catch (...) {
        // Out of memory while building a short string: fall through to the last resort.
    }
    return "127.0.0.1";
}

}  // namespace ondalume
