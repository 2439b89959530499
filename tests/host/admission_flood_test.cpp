// A LAN neighbour floods the host with idle and half-open connections from many addresses
// (loopback aliases 127.0.0.2 … 127.0.0.200 stand for them), opening a new one as soon as the
// host closes one. A technician from another address must still get an answer to the
// handshake and hello, quickly, and the session already admitted is not disturbed.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/messages.hpp"
#include "tests/host/host_harness.hpp"

namespace ondalume {
namespace {
using namespace std::chrono_literals;

// One hostile connection from 127.0.0.<host_part>; half of them send a partial handshake header.
int open_hostile(std::uint16_t port, int host_part, bool half_open) {
    // Non-blocking: the flood never waits for the host to accept.
    const int fd = test::connect_from_alias(port, host_part, true);
    if (fd >= 0 && half_open) {
        // Sent once the connection is up (loopback: at once, or it stays idle instead).
        const std::uint8_t header[] = {'H', 0, 0, 0x10};
        (void)::send(fd, header, sizeof header, MSG_NOSIGNAL);
    }
    return fd;
}

TEST(AdmissionFlood, a_technician_is_answered_while_three_hundred_connections_hold_the_host) {
    test::HostFixture fixture;
    auto admitted = fixture.admit();
    const std::uint16_t port = fixture.port();

    std::atomic<bool> stop{false};
    std::atomic<int> reopened{0};
    std::thread flood([&] {
        constexpr int COUNT = 300;
        std::vector<int> fds(COUNT, -1);
        const auto until = std::chrono::steady_clock::now() + 30s;  // bounded in time
        while (!stop && std::chrono::steady_clock::now() < until) {
            std::vector<pollfd> watched;
            for (int i = 0; i < COUNT; ++i) {
                if (fds[static_cast<std::size_t>(i)] < 0) {
                    fds[static_cast<std::size_t>(i)] = open_hostile(port, 2 + i % 199, i % 2 == 1);
                    ++reopened;
                }
                watched.push_back({fds[static_cast<std::size_t>(i)], POLLIN, 0});
            }
            ::poll(watched.data(), watched.size(), 50);
            for (int i = 0; i < COUNT; ++i) {
                if (watched[static_cast<std::size_t>(i)].fd >= 0 &&
                    watched[static_cast<std::size_t>(i)].revents != 0) {
                    ::close(fds[static_cast<std::size_t>(i)]);  // closed by the host: open again
                    fds[static_cast<std::size_t>(i)] = -1;
                }
            }
        }
        for (int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    });
    std::this_thread::sleep_for(1s);  // the flood is in full swing

    constexpr int ATTEMPTS = 20;
    int answered_in_time = 0;
    std::chrono::milliseconds slowest{0};
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        const auto start = std::chrono::steady_clock::now();
        try {
            test::TestController technician(port);
            const auto reply = technician.hello(fixture.id(), fixture.pin());
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            slowest = std::max(slowest, took);
            if (reply.value("type", "") == "hello_ok" && took <= 2s) {
                ++answered_in_time;
            }
            technician.send(make_disconnect());
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_until(start + 500ms);
    }
    stop = true;
    flood.join();
    std::printf("flood: %d of %d answered within 2 s, slowest %lld ms, %d hostile connections\n",
                answered_in_time, ATTEMPTS, static_cast<long long>(slowest.count()),
                reopened.load());

    EXPECT_GE(answered_in_time * 100, ATTEMPTS * 99)
        << answered_in_time << " of " << ATTEMPTS << " answered within 2 s; the flood opened "
        << reopened << " connections";
    admitted->send(make_list_dir(""));
    EXPECT_EQ(admitted->next_message("dir_listing")["path"], "") << "the admitted session suffered";
}

}  // namespace
}  // namespace ondalume
