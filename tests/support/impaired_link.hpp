#pragma once
// Two network namespaces joined by a link that misbehaves on purpose, for tests of how the
// product copes with a bad network. The kernel here has no netem, so the link is made in user
// space: one TUN device inside each namespace, and a forwarder thread in the test process that
// reads the IP packets one side sends and writes them to the other after the condition is
// applied:
//   - loss: each packet is dropped with this probability, drawn from a generator seeded by the
//     caller (one stream per direction), so a run can be repeated draw for draw;
//   - delay and jitter: a packet leaves `delay` plus a uniform draw in [0, jitter] after it
//     arrived, but never before the packet ahead of it in the same direction: order is kept
//     (a late packet holds back the ones behind it, as on a single path; nothing is reordered);
//   - rate: each direction is a serial line of `rate_bits` per second; a packet that would find
//     more than `queue_bytes` waiting for that line is dropped (drop-tail);
//   - blackhole: while on, every packet, including those already on their way, is dropped.
// Each direction holds at most MAX_PACKETS_IN_FLIGHT packets; more are dropped.
//
// Threads: the constructor starts the forwarder; set_condition, set_blackhole and counters may
// be called from any thread while it runs; the destructor wakes the forwarder, joins it
// and closes the devices, which takes them out of their namespaces.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ondalume::test {

inline constexpr std::size_t MAX_PACKETS_IN_FLIGHT = 20000;

struct LinkCondition {
    double loss = 0.0;                    // per packet, each way
    std::chrono::milliseconds delay{0};   // each way
    std::chrono::milliseconds jitter{0};  // extra delay, uniform in [0, jitter]
    std::int64_t rate_bits = 0;           // per second, each way; 0 for no limit
    std::size_t queue_bytes = 64 * 1024;  // waiting for the line at most (with a rate)
};

// Packets per direction: [0] from the first namespace to the second, [1] back.
struct LinkCounters {
    std::array<std::uint64_t, 2> forwarded{};
    std::array<std::uint64_t, 2> lost{};        // the loss draw
    std::array<std::uint64_t, 2> overflowed{};  // the rate queue or the in-flight bound
    std::array<std::uint64_t, 2> blackholed{};
};

// Network namespaces named "<prefix><pid>-a" and "-b" with their loopbacks up, removed by the
// destructor. Those left by an earlier run of a test program that was killed (its pid gone) are
// removed first. Throws std::runtime_error when `ip netns` fails.
class NamespacePair {
public:
    explicit NamespacePair(const std::string& prefix);
    ~NamespacePair();
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    const std::string& first() const { return first_; }
    const std::string& second() const { return second_; }

private:
    std::string first_;
    std::string second_;
    std::vector<std::string> made_;
};

// Why the impaired link cannot be made here (not root, no /dev/net/tun, no `ip netns`), or
// empty when it can.
std::string impaired_link_unavailable();

// Runs a program with arguments, waits for it; throws std::runtime_error naming the command
// when it does not exit with 0.
void run_checked(const std::vector<std::string>& command);

class ImpairedLink {
public:
    // Makes a TUN device `device` in each namespace with its address (a /24 shared by both),
    // brings them up and starts forwarding under `condition`. Throws std::runtime_error.
    ImpairedLink(const std::string& first_namespace, const std::string& first_address,
                 const std::string& second_namespace, const std::string& second_address,
                 LinkCondition condition, std::uint64_t seed,
                 const std::string& device = "ondtun0");
    ~ImpairedLink();
    ImpairedLink(const ImpairedLink&) = delete;
    ImpairedLink& operator=(const ImpairedLink&) = delete;

    void set_condition(const LinkCondition& condition);
    void set_blackhole(bool on);
    LinkCounters counters() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Packet {
        Clock::time_point due;
        std::vector<std::uint8_t> bytes;
    };
    struct Direction;

    void _run();
    void _take(int from, std::vector<std::uint8_t> bytes, Clock::time_point now);
    void _release(Clock::time_point now);

    std::array<int, 2> tun_{-1, -1};
    int wake_ = -1;
    std::atomic<bool> stop_{false};

    mutable std::mutex mutex_;  // the condition, the switch and the counters
    LinkCondition condition_;
    bool blackhole_ = false;
    LinkCounters counters_;

    // Forwarder thread only.
    std::vector<Direction> directions_;
    std::thread thread_;
};

}  // namespace ondalume::test
