#pragma once
// LAN discovery: client installations announce "computer ID → address" by UDP broadcast about
// once a second; every installation listens and keeps a table of computers heard recently.
// Discovery proves nothing about identity — the handshake's pinned keys and the temporary code
// decide who gets in; an announcement only says where to connect.
//
// Threads: start() runs the listener (and, when announcing, the announcer) on threads owned by
// the service; stop() wakes both and joins them (the listener sees the flag within its 1 s
// receive limit). find_peer() and wait_for_peer() may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "protocol/name_resolution.hpp"

namespace ondalume {

inline constexpr const char* DISCOVERY_SERVICE_TAG = "ONDALUME_LAN_V1";
inline constexpr std::size_t DISCOVERY_DATAGRAM_MAX = 4096;
inline constexpr double DISCOVERY_PEER_TTL_SECONDS = 7.0;
// Computers kept at most; a flood of invented IDs cannot grow the table past this.
inline constexpr std::size_t DISCOVERY_TABLE_MAX = 1024;

struct DiscoveredPeer {
    std::string ip;
    int port = 0;
    std::string name;
    double seen = 0;  // wall-clock seconds of the latest announcement
};

struct DiscoveryOptions {
    bool announce = false;                       // client builds announce; technician builds don't
    std::uint16_t listen_port = 45889;           // DISCOVERY_PORT
    std::string broadcast_address = "255.255.255.255";
    std::uint16_t broadcast_port = 45889;
    std::string bind_address = "0.0.0.0";
    std::string local_ip = "127.0.0.1";          // announced address, fixed at creation
    int session_port = 45888;                    // announced session port
    std::function<std::string()> display_name;   // read anew for every announcement
    std::function<double()> wall_clock;          // seconds; defaults to the system clock
    double announce_interval_seconds = 1.2;
};

// The announcement payload: members in a fixed order, ", " and ": " separators, non-ASCII
// escaped — the form every installation on the LAN already speaks.
std::string build_announcement(const std::string& id, const std::string& ip, int port,
                               const std::string& name);

// Applies one received datagram to a peer table (pure; the listener calls it under its mutex).
// Returns the ID stored, or nullopt when the datagram was skipped. Only a nine-digit ID and a
// port in range are taken; the address stored is the datagram's source (the announced one only
// when the source is unknown); the name is made one bounded line. Entries older than the TTL
// are dropped on the way, and the table never holds more than DISCOVERY_TABLE_MAX.
std::optional<std::string> apply_announcement(std::map<std::string, DiscoveredPeer>& table,
                                              std::string_view datagram,
                                              const std::string& own_id,
                                              const std::string& source_address, double now);

class DiscoveryService {
public:
    DiscoveryService(std::string own_id, DiscoveryOptions options);
    ~DiscoveryService();
    DiscoveryService(const DiscoveryService&) = delete;
    DiscoveryService& operator=(const DiscoveryService&) = delete;

    void start();
    void stop();

    // A copy of the record for id, or nullopt when never heard or last heard more than 7 s ago.
    std::optional<DiscoveredPeer> find_peer(const std::string& id) const;

    // find_peer(), waiting until the deadline for an announcement of id when it is not known
    // yet. The listener wakes the waiter as soon as that ID is stored (announcements of other
    // IDs wake nobody, so a flood costs a waiter nothing); `cancel` (optional) and stop() end
    // the wait at once with nullopt, and without a listener there is no wait. Blocks the
    // caller: for worker threads only.
    std::optional<DiscoveredPeer> wait_for_peer(const std::string& id,
                                                std::chrono::steady_clock::time_point deadline,
                                                const CancelSignal* cancel = nullptr) const;

    // How many wait_for_peer() calls are waiting now.
    std::size_t waiting() const;

    // True once the listener socket is bound (false when the port could not be had).
    bool listening() const { return listening_.load(); }

private:
    void _listen_loop();
    void _announce_loop();
    double _now() const;

    std::string own_id_;
    DiscoveryOptions options_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> listening_{false};
    std::atomic<int> listen_socket_{-1};
    mutable std::mutex table_mutex_;
    std::map<std::string, DiscoveredPeer> table_;
    // IDs that wait_for_peer() callers wait for (one entry per caller), and their wake-up;
    // both guarded by table_mutex_.
    mutable std::multiset<std::string> awaited_;
    mutable std::condition_variable heard_;
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    std::thread listener_;
    std::thread announcer_;
};

}  // namespace ondalume
