/*
 * Builds the user-space impaired link. Two helpers run `ip` commands through posix_spawnp and
 * report their exit status. NamespacePair creates the two namespaces and removes them.
 * ImpairedLink opens a TUN device in each namespace and runs one forwarder thread. The loop in
 * _run polls both devices and an eventfd, then hands each packet it reads to _take. _take applies
 * the blackhole, the loss draw, the queue bounds and the rate, and files the packet with a due
 * time in that direction's deque. _release then writes every packet whose time has come to the
 * opposite device. Per-direction state belongs to the forwarder alone, while the condition, the
 * switch and the counters are shared with callers under mutex_.
 */
#include "tests/support/impaired_link.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <random>
#include <stdexcept>

extern char** environ;

namespace ondalume::test {

namespace {

// One read from a TUN device yields one packet, and this buffer holds any IPv4 packet, whose
// length field is 16 bits.
constexpr std::size_t MAX_PACKET = 65536;
// Packets read from one device before the other gets its turn.
constexpr int READ_BATCH = 64;
// The longest the forwarder sleeps, so that a stop is seen even on a silent link.
constexpr auto LONGEST_SLEEP = std::chrono::milliseconds(100);

// Spawns the command, searched on PATH, with this process's environment, and waits for it. It
// gives the exit status, 128 plus the signal number when a signal ended it (137 after SIGKILL), or
// 127 when it could not be spawned. With quiet, the child's stdout and stderr go to /dev/null, so
// probes and cleanups leave no noise in the test output.
int run_status(const std::vector<std::string>& command, bool quiet) {
    std::vector<char*> argv;
    for (const std::string& word : command) {
        // The pointers stay valid because command outlives the spawn and the wait; the list must
        // end with the null pointer pushed next.
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return 127;
    }
    int status = 0;
    // The wait is retried when a signal interrupts it, so a running command is not taken for
    // finished.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Builds the command line for error messages, with words separated by single spaces:
// {"ip","netns","add","x"} gives "ip netns add x".
std::string joined(const std::vector<std::string>& command) {
    std::string line;
    for (const std::string& word : command) {
        line += (line.empty() ? "" : " ") + word;
    }
    return line;
}

// Opens a TUN device inside a network namespace: the device belongs to the namespace of the
// thread that creates it, so a thread of its own enters the namespace and ends there.
int open_tun_in(const std::string& network_namespace, const std::string& device) {
    int fd = -1;
    std::string failure;
    // fd and failure are captured by reference, and the join below orders their writes before the
    // reads. The error is thrown on the calling thread, since an exception escaping a std::thread
    // would end the process.
    std::thread maker([&] {
        const int space = ::open(("/run/netns/" + network_namespace).c_str(), O_RDONLY | O_CLOEXEC);
        if (space < 0 || ::setns(space, CLONE_NEWNET) != 0) {
            failure = "cannot enter namespace " + network_namespace + ": " + std::strerror(errno);
            if (space >= 0) {
                ::close(space);
            }
            return;
        }
        ::close(space);
        // O_NONBLOCK lets the forwarder drain a device with reads until one finds nothing, instead
        // of blocking in read.
        const int tun = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (tun < 0) {
            failure = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
            return;
        }
        ifreq request{};
        // IFF_TUN gives raw IP packets, and IFF_NO_PI leaves out the packet-information header, so
        // each read is exactly one IP packet.
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        // The request was zeroed and at most IFNAMSIZ - 1 characters are copied, so the name stays
        // terminated; a longer device name is cut.
        std::strncpy(request.ifr_name, device.c_str(), IFNAMSIZ - 1);
        if (::ioctl(tun, TUNSETIFF, &request) != 0) {
            failure = "cannot make " + device + ": " + std::strerror(errno);
            ::close(tun);
            return;
        }
        // fd is set only on success, so an fd of -1 after the join means failure holds the reason.
        fd = tun;
    });
    maker.join();
    if (fd < 0) {
        throw std::runtime_error(failure);
    }
    return fd;
}

}  // namespace

void run_checked(const std::vector<std::string>& command) {
    const int status = run_status(command, false);
    if (status != 0) {
        throw std::runtime_error(joined(command) + " failed with status " + std::to_string(status));
    }
}

// The checks run from cheapest to dearest (euid, then access to the TUN node, then a real `ip
// netns list`), and the first that fails gives the message.
std::string impaired_link_unavailable() {
    if (::geteuid() != 0) {
        return "needs root to make network namespaces and TUN devices";
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
        return "needs /dev/net/tun";
    }
    if (run_status({"ip", "netns", "list"}, true) != 0) {
        return "needs iproute2 with `ip netns`";
    }
    return {};
}

NamespacePair::NamespacePair(const std::string& prefix) {
    // Namespaces of a run that was killed before its destructors ran.
    std::error_code error;
    // With the error_code overload, a missing /run/netns gives an empty loop instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0) {
            continue;
        }
        const std::string rest = name.substr(prefix.size());
        // Only names of the form <prefix><digits>-... are taken. For prefix "ond-" and name
        // "ond-4312-a", rest is "4312-a" and the dash at 4 is the first non-digit, so the owner is
        // 4312. "ond--a" (dash at 0) and "ond-x-a" (non-digit at 0) are skipped.
        const auto dash = rest.find('-');
        if (dash == std::string::npos || dash == 0 ||
            rest.find_first_not_of("0123456789") != dash) {
            continue;
        }
        const pid_t owner = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
        // Signal 0 sends nothing and only probes. ESRCH means no such process, so the namespace is
        // an orphan; any other failure, such as EPERM, leaves the namespace in place.
        if (::kill(owner, 0) != 0 && errno == ESRCH) {
            run_status({"ip", "netns", "del", name}, true);
        }
    }
    // Both names carry this process's pid, which is what the sweep above checks against a living
    // process.
    const std::string base = prefix + std::to_string(::getpid());
    first_ = base + "-a";
    second_ = base + "-b";
    try {
        for (const std::string& name : {first_, second_}) {
            run_status({"ip", "netns", "del", name}, true);  // left by an earlier test here
            run_checked({"ip", "netns", "add", name});
            // The name is recorded right after add succeeds and before the loopback step, so a
            // failure there still deletes it in the catch. The destructor likewise removes only
            // what this object made.
            made_.push_back(name);
            run_checked({"ip", "-n", name, "link", "set", "lo", "up"});
        }
    } catch (...) {
        for (const std::string& name : made_) {
            run_status({"ip", "netns", "del", name}, true);
        }
        throw;
    }
}

NamespacePair::~NamespacePair() {
    for (const std::string& name : made_) {
        run_status({"ip", "netns", "del", name}, true);
    }
}

// The state of one direction, with index 0 running from the first namespace to the second. Only
// the forwarder thread touches it, so it needs no lock.
struct ImpairedLink::Direction {
    std::mt19937_64 random;
    std::deque<Packet> queue;
    Clock::time_point line_free{};  // when the rate line has sent everything given to it
    Clock::time_point last_due{};   // when the packet at the back leaves
};

ImpairedLink::ImpairedLink(const std::string& first_namespace, const std::string& first_address,
                           const std::string& second_namespace, const std::string& second_address,
                           LinkCondition condition, std::uint64_t seed, const std::string& device)
    : condition_(condition) {
    // tun_ and wake_ start at -1, so the catch closes only the descriptors opened before the
    // throw.
    try {
        tun_[0] = open_tun_in(first_namespace, device);
        tun_[1] = open_tun_in(second_namespace, device);
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_ < 0) {
            throw std::runtime_error("eventfd failed");
        }
        for (const auto& [space, address] :
             {std::pair{first_namespace, first_address}, {second_namespace, second_address}}) {
            run_checked({"ip", "-n", space, "addr", "add", address + "/24", "dev", device});
            run_checked({"ip", "-n", space, "link", "set", device, "up"});
        }
    } catch (...) {
        for (const int fd : {tun_[0], tun_[1], wake_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        throw;
    }
    // The directions are set up after everything that can throw and before the thread starts,
    // since the forwarder reads them at once.
    directions_.resize(2);
    directions_[0].random.seed(seed);
    // The second generator's seed differs from the first's by a fixed xor, so the two directions
    // draw different streams that both follow from the one seed.
    directions_[1].random.seed(seed ^ 0x9E3779B97F4A7C15ULL);
    thread_ = std::thread([this] { _run(); });
}

ImpairedLink::~ImpairedLink() {
    // stop_ is set before the eventfd rings, so the woken forwarder sees it at its check after
    // ppoll. Even without the ring, the poll ends within LONGEST_SLEEP and the loop condition
    // stops the thread.
    stop_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t rung = ::write(wake_, &one, sizeof one);
    thread_.join();
    // The descriptors are closed only after the join, so the forwarder never uses a closed one.
    for (const int fd : {tun_[0], tun_[1], wake_}) {
        ::close(fd);
    }
}

void ImpairedLink::set_condition(const LinkCondition& condition) {
    std::lock_guard lock(mutex_);
    condition_ = condition;
}

void ImpairedLink::set_blackhole(bool on) {
    std::lock_guard lock(mutex_);
    blackhole_ = on;
}

LinkCounters ImpairedLink::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

void ImpairedLink::_run() {
    std::vector<std::uint8_t> buffer(MAX_PACKET);
    while (!stop_) {
        auto now = Clock::now();
        // The forwarder sleeps until the earliest due packet of either direction, and at most
        // LONGEST_SLEEP. Looking at the fronts suffices because due times in each deque never
        // decrease (last_due in _take).
        auto wake_at = now + LONGEST_SLEEP;
        for (const Direction& direction : directions_) {
            if (!direction.queue.empty()) {
                wake_at = std::min(wake_at, direction.queue.front().due);
            }
        }
        // An overdue packet gives a zero wait, so ppoll only checks readiness. A wait of 1.25 s
        // becomes {1, 250000000}.
        const auto wait = std::max(std::chrono::nanoseconds(0), wake_at - now);
        const timespec limit{static_cast<time_t>(wait.count() / 1'000'000'000),
                             static_cast<long>(wait.count() % 1'000'000'000)};
        pollfd watched[3] = {{tun_[0], POLLIN, 0}, {tun_[1], POLLIN, 0}, {wake_, POLLIN, 0}};
        // EINTR just goes round again; any other error ends the forwarder.
        if (::ppoll(watched, 3, &limit, nullptr) < 0 && errno != EINTR) {
            return;
        }
        if (stop_) {
            return;
        }
        for (int from = 0; from < 2; ++from) {
            if ((watched[from].revents & POLLIN) == 0) {
                continue;
            }
            // At most READ_BATCH packets are read per device per round, so a flood from one side
            // cannot starve the other side or hold back the release of due packets.
            for (int n = 0; n < READ_BATCH; ++n) {
                const ssize_t got = ::read(tun_[from], buffer.data(), buffer.size());
                // 0, or -1 with EAGAIN on the nonblocking device, means the device is drained for
                // now.
                if (got <= 0) {
                    break;
                }
                // Only the bytes read are copied, and each packet gets its own arrival time, from
                // which its rate and delay count.
                _take(from, std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + got),
                      Clock::now());
            }
        }
        _release(Clock::now());
    }
}

void ImpairedLink::_take(int from, std::vector<std::uint8_t> bytes, Clock::time_point now) {
    Direction& direction = directions_[static_cast<std::size_t>(from)];
    // Both draws are made for every packet, so the loss stream does not depend on the others.
    const double draw = std::uniform_real_distribution<double>(0.0, 1.0)(direction.random);
    const double spread = std::uniform_real_distribution<double>(0.0, 1.0)(direction.random);
    // The draws come before the lock because the generator belongs to the forwarder; the lock
    // covers the condition, the switch and the counters.
    std::lock_guard lock(mutex_);
    const auto side = static_cast<std::size_t>(from);
    if (blackhole_) {
        ++counters_.blackholed[side];
        return;
    }
    if (draw < condition_.loss) {
        ++counters_.lost[side];
        return;
    }
    // This bound is checked before the rate, so a full deque drops a packet whatever queue_bytes
    // allows.
    if (direction.queue.size() >= MAX_PACKETS_IN_FLIGHT) {
        ++counters_.overflowed[side];
        return;
    }
    auto departure = now;
    if (condition_.rate_bits > 0) {
        // The bytes still waiting are estimated from how long the line stays busy. At rate_bits
        // 8,000,000, a line free in 10 ms holds 10,000 bytes. With queue_bytes 65536, a 1500-byte
        // packet fits behind 10 ms, but behind 65 ms (65,000 bytes) it overflows.
        const auto start = std::max(now, direction.line_free);
        const auto waiting_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(start - now);
        const auto waiting_bytes =
            static_cast<std::size_t>(static_cast<double>(waiting_ns.count()) *
                                     static_cast<double>(condition_.rate_bits) / 8e9);
        if (waiting_bytes + bytes.size() > condition_.queue_bytes) {
            ++counters_.overflowed[side];
            return;
        }
        // This is the time on the line. A 1500-byte packet at 8,000,000 bits/s takes 1500 × 8e9 /
        // 8e6 = 1,500,000 ns, so the line is busy until start + 1.5 ms, and the packet departs
        // then.
        const auto on_line = std::chrono::nanoseconds(static_cast<std::int64_t>(
            static_cast<double>(bytes.size()) * 8e9 / static_cast<double>(condition_.rate_bits)));
        direction.line_free = start + on_line;
        departure = direction.line_free;
    }
    // spread is a uniform draw in [0, 1) scaled by the jitter: with 20 ms of jitter and a spread
    // of 0.25, a packet waits 5 ms more.
    const auto jitter = std::chrono::nanoseconds(static_cast<std::int64_t>(
        spread *
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(condition_.jitter).count())));
    // Taking the larger of the two keeps order. If the packet ahead is due at 40 ms and this one
    // would be due at 35 ms, this one leaves at 40 ms.
    const auto due = std::max(departure + condition_.delay + jitter, direction.last_due);
    direction.last_due = due;
    direction.queue.push_back({due, std::move(bytes)});
}

void ImpairedLink::_release(Clock::time_point now) {
    for (std::size_t from = 0; from < 2; ++from) {
        Direction& direction = directions_[from];
        // Packets leave in order, so a front packet that is not yet due holds back the ones behind
        // it.
        while (!direction.queue.empty() && direction.queue.front().due <= now) {
            const Packet& packet = direction.queue.front();
            bool dark = false;
            {
                std::lock_guard lock(mutex_);
                // The switch is read for each packet, so turning the blackhole on also drops
                // packets already queued.
                dark = blackhole_;
            }
            bool written = false;
            // The write happens outside the lock, so callers of counters() are not held up by a
            // device write.
            if (!dark) {
                // The packet goes to the opposite device. A short or failed write, such as to a
                // full nonblocking device, is counted as overflowed.
                written = ::write(tun_[1 - from], packet.bytes.data(), packet.bytes.size()) ==
                          static_cast<ssize_t>(packet.bytes.size());
            }
            {
                std::lock_guard lock(mutex_);
                if (dark) {
                    ++counters_.blackholed[from];
                } else if (written) {
                    ++counters_.forwarded[from];
                } else {
                    ++counters_.overflowed[from];
                }
            }
            // The packet is popped only after it is written and counted, since packet refers into
            // the deque.
            direction.queue.pop_front();
        }
    }
}

}  // namespace ondalume::test
