/*
 * Finds other computers on the LAN over UDP broadcast. The announcer thread sends a JSON
 * announcement at each interval. The listener thread passes every datagram to apply_announcement,
 * which validates it and stores it in table_ keyed by the nine-digit ID. table_, awaited_ and the
 * heard_ condition are guarded by table_mutex_. wait_for_peer registers its ID in awaited_, so the
 * listener notifies only when an awaited ID is stored. start opens the socket and threads once;
 * stop, also run by the destructor, wakes both threads, joins them and closes the socket.
 */
#include "app/host/discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "protocol/text.hpp"

namespace ondalume {
namespace {

// Used when an announcement has no port member or a null one.
constexpr int DEFAULT_SESSION_PORT = 45888;

// The result is a quoted JSON string literal; invalid UTF-8 in the input is replaced rather than
// thrown on.
std::string quoted(const std::string& text) {
    // ensure_ascii: every non-ASCII character escaped, as the announcement form requires.
    return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

double system_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Accepts an integer, a finite float (truncated toward zero), or a string of one to nine ASCII
// digits, e.g. "8080" gives 8080. Nine digits cannot overflow int. The 1..65535 range is checked
// by the caller.
std::optional<int> read_port(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        auto number = value.get<std::int64_t>();
        if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
            return std::nullopt;
        }
        return static_cast<int>(number);
    }
    if (value.is_number_float()) {
        double number = value.get<double>();
        if (!std::isfinite(number) || std::fabs(number) > std::numeric_limits<int>::max()) {
            return std::nullopt;
        }
        return static_cast<int>(number);
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.empty() || text.size() > 9) {
            return std::nullopt;
        }
        int number = 0;
        for (char c : text) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            number = number * 10 + (c - '0');
        }
        return number;
    }
    return std::nullopt;
}

}  // namespace

// Fields are written in fixed order with only the port unquoted, so the port goes out as a JSON
// number.
std::string build_announcement(const std::string& id, const std::string& ip, int port,
                               const std::string& name) {
    return "{\"service\": " + quoted(DISCOVERY_SERVICE_TAG) + ", \"id\": " + quoted(id) +
           ", \"ip\": " + quoted(ip) + ", \"port\": " + std::to_string(port) +
           ", \"name\": " + quoted(name) + "}";
}

namespace {

bool is_loopback_or_unspecified(const std::string& address) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
        return address == "::1" || address == "::" || address == "localhost";
    }
    const std::uint32_t value = ntohl(parsed.s_addr);
    return (value >> 24) == 127 || value == 0;
}

}  // namespace

// Returns the stored ID, or nullopt when the datagram is dropped. The table changes only once
// every check has passed.
std::optional<std::string> apply_announcement(std::map<std::string, DiscoveredPeer>& table,
                                              std::string_view datagram, const std::string& own_id,
                                              const std::string& source_address, double now) {
    // Parsing without exceptions means malformed JSON is discarded, never thrown.
    nlohmann::json message = nlohmann::json::parse(datagram, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        return std::nullopt;
    }
    auto service = message.find("service");
    if (service == message.end() || !service->is_string() ||
        service->get_ref<const std::string&>() != DISCOVERY_SERVICE_TAG) {
        return std::nullopt;
    }
    std::string id;
    if (auto it = message.find("id"); it != message.end()) {
        if (it->is_string()) {
            id = it->get<std::string>();
        } else if (it->is_number_integer()) {
            // An integer ID is taken as its decimal text, so 123456789 passes. Negative or shorter
            // values fail the digit check below.
            id = it->dump();
        }
    }
    // A computer ID is nine digits; anything else is not one of ours.
    if (id.size() != 9 ||
        !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // The computer's own announcements, heard back through the broadcast, are dropped.
    if (id == own_id) {
        return std::nullopt;
    }
    int port = DEFAULT_SESSION_PORT;
    if (auto it = message.find("port"); it != message.end() && !it->is_null()) {
        auto parsed = read_port(*it);
        // A port that is present but unreadable or out of range drops the whole announcement; it
        // does not fall back to the default.
        if (!parsed || *parsed < 1 || *parsed > 65535) {
            return std::nullopt;
        }
        port = *parsed;
    }
    // The address to connect to is where the datagram came from: an announcement cannot send
    // a technician to a third address. (A computer that could not tell its own LAN address
    // announces a loopback or unspecified one; the source is right for it too.)
    std::string ip = source_address;
    // The announced ip is read only when no source address is given, and then loopback and
    // unspecified values are refused.
    if (ip.empty()) {
        auto it = message.find("ip");
        if (it == message.end() || !it->is_string() || it->get_ref<const std::string&>().empty() ||
            is_loopback_or_unspecified(it->get<std::string>())) {
            return std::nullopt;
        }
        ip = it->get<std::string>();
    }
    std::string name;
    if (auto it = message.find("name"); it != message.end() && it->is_string()) {
        name = peer_text_line(it->get<std::string>());
    }
    if (name.empty()) {
        name = ip;
    }

    // Entries past their time go; a full table gives up its stalest entry for a new one.
    std::erase_if(table, [&](const auto& entry) {
        // Entries seen more than one second in the future also go, so a clock set back cannot keep
        // them alive indefinitely.
        return now - entry.second.seen > DISCOVERY_PEER_TTL_SECONDS || entry.second.seen > now + 1;
    });
    // Eviction happens only for a new ID, so refreshing a known peer never removes another one.
    if (table.size() >= DISCOVERY_TABLE_MAX && table.count(id) == 0) {
        auto stalest = std::min_element(
            table.begin(), table.end(),
            [](const auto& a, const auto& b) { return a.second.seen < b.second.seen; });
        table.erase(stalest);
    }
    table[id] = DiscoveredPeer{ip, port, name, now};
    return id;
}

DiscoveryService::DiscoveryService(std::string own_id, DiscoveryOptions options)
    : own_id_(std::move(own_id)), options_(std::move(options)) {}

DiscoveryService::~DiscoveryService() {
    stop();
}

double DiscoveryService::_now() const {
    return options_.wall_clock ? options_.wall_clock() : system_seconds();
}

// A second start while a thread runs does nothing. A failed socket or bind leaves listening_
// false: no listener runs, wait_for_peer returns without waiting, and announcing still runs if
// enabled.
void DiscoveryService::start() {
    if (listener_.joinable() || announcer_.joinable()) {
        return;
    }
    stop_ = false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The 1 s receive limit lets the listener recheck stop_ even when no datagram arrives.
        timeval limit{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(options_.listen_port);
        if (::inet_pton(AF_INET, options_.bind_address.c_str(), &address.sin_addr) == 1 &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            listen_socket_ = fd;
            listening_ = true;
        } else {
            // Port taken without sharing: discovery stays silent and callers use the relay.
            ::close(fd);
        }
    }
    if (listening_) {
        listener_ = std::thread([this] { _listen_loop(); });
    }
    if (options_.announce) {
        announcer_ = std::thread([this] { _announce_loop(); });
    }
}

void DiscoveryService::stop() {
    {
        std::lock_guard lock(wake_mutex_);
        // stop_ is set under wake_mutex_, so the announcer cannot miss it between its predicate
        // check and its wait.
        stop_ = true;
    }
    wake_.notify_all();
    { std::lock_guard lock(table_mutex_); }
    heard_.notify_all();  // waiters see stop_ (the lock above orders it before their check)
    int fd = listen_socket_.load();
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);  // wakes the receive at once instead of after the 1 s limit
    }
    // The socket is closed only after the listener has joined, so its descriptor is not reused
    // while recvfrom may still use it.
    if (listener_.joinable()) {
        listener_.join();
    }
    if (announcer_.joinable()) {
        announcer_.join();
    }
    // The exchange with -1 makes a second stop, such as the destructor's, find nothing to close.
    fd = listen_socket_.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
    listening_ = false;
}

// Staleness is judged here at read time. Stale entries stay in the table until a later
// announcement prunes them.
std::optional<DiscoveredPeer> DiscoveryService::find_peer(const std::string& id) const {
    double now = _now();
    std::lock_guard lock(table_mutex_);
    auto it = table_.find(id);
    if (it == table_.end() || now - it->second.seen > DISCOVERY_PEER_TTL_SECONDS) {
        return std::nullopt;
    }
    return it->second;
}

// Returns at once when the peer is fresh. Otherwise it waits until the peer is stored, the
// deadline passes, stop or cancel happens, or there is no listener.
std::optional<DiscoveredPeer> DiscoveryService::wait_for_peer(
    const std::string& id, std::chrono::steady_clock::time_point deadline,
    const CancelSignal* cancel) const {
    // Registered before the table lock is taken: the action takes that lock itself.
    CancelSignal::Watch woken;
    if (cancel != nullptr) {
        woken = cancel->watch([this] {
            { std::lock_guard lock(table_mutex_); }
            heard_.notify_all();
        });
    }
    std::unique_lock lock(table_mutex_);
    // Erasing the returned position removes only this waiter's entry, so two waiters for the same
    // ID do not unregister each other.
    const auto awaited = awaited_.insert(id);
    const auto fresh = [&]() -> std::optional<DiscoveredPeer> {
        const auto it = table_.find(id);
        if (it == table_.end() || _now() - it->second.seen > DISCOVERY_PEER_TTL_SECONDS) {
            return std::nullopt;
        }
        return it->second;
    };
    std::optional<DiscoveredPeer> found = fresh();
    // Without a listener nothing can arrive: no wait.
    while (!found && listening_.load() && !stop_.load() &&
           (cancel == nullptr || !cancel->cancelled())) {
        // After a timeout the table is checked once more, so a peer stored right at the deadline
        // is still returned.
        const bool timed_out = heard_.wait_until(lock, deadline) == std::cv_status::timeout;
        found = fresh();
        if (timed_out) {
            break;
        }
    }
    awaited_.erase(awaited);
    return found;
}

std::size_t DiscoveryService::waiting() const {
    std::lock_guard lock(table_mutex_);
    return awaited_.size();
}

void DiscoveryService::_listen_loop() {
    std::array<char, DISCOVERY_DATAGRAM_MAX> buffer{};
    const int fd = listen_socket_.load();
    while (!stop_) {
        sockaddr_in source{};
        socklen_t source_length = sizeof source;
        ssize_t received = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                      reinterpret_cast<sockaddr*>(&source), &source_length);
        // Timeouts and interrupts retry after the stop_ recheck; any other error ends the loop.
        if (received < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            break;
        }
        // A receive woken by stop's shutdown is not parsed.
        if (stop_) {
            break;
        }
        // The source address text becomes the address technicians connect to.
        char source_text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &source.sin_addr, source_text, sizeof source_text);
        std::string_view datagram(buffer.data(), static_cast<std::size_t>(received));
        double now = _now();
        bool awaited = false;
        {
            std::lock_guard lock(table_mutex_);
            // The table is updated under its lock, and waiters are notified only after the lock is
            // released.
            const auto stored = apply_announcement(table_, datagram, own_id_, source_text, now);
            awaited = stored && awaited_.count(*stored) > 0;
        }
        if (awaited) {
            heard_.notify_all();
        }
    }
}

// Sends from its own socket, separate from the listener's. wake_mutex_ is released while the
// announcement is built and sent. display_name is asked each round, so a new name shows in the
// next announcement.
void DiscoveryService::_announce_loop() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(options_.broadcast_port);
    ::inet_pton(AF_INET, options_.broadcast_address.c_str(), &target.sin_addr);
    const auto interval = std::chrono::duration<double>(options_.announce_interval_seconds);
    std::unique_lock lock(wake_mutex_);
    while (!stop_) {
        lock.unlock();
        std::string name = options_.display_name ? options_.display_name() : std::string();
        std::string payload =
            build_announcement(own_id_, options_.local_ip, options_.session_port, name);
        // A lost announcement is harmless: the next one follows in 1.2 s.
        ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target),
                 sizeof target);
        lock.lock();
        // Returns early when stop sets stop_ and notifies wake_; otherwise it sleeps one interval.
        wake_.wait_for(lock, interval, [this] { return stop_.load(); });
    }
    lock.unlock();
    ::close(fd);
}

}  // namespace ondalume
