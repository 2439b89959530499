/*
 * Exercises TcpStream and TcpListener over loopback. Each test builds its own connected pair or
 * listener, moves bytes with write_all and the recv_exact and recv_frame helpers, and checks which
 * errors the calls report. Timeouts are set per stream with set_timeout, and std::nullopt removes
 * the limit. A close or shutdown called on one thread must end a read or accept that is blocked on
 * another thread, and writes throw ConnectionError afterwards.
 */
#include "protocol/tcp_stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "protocol/errors.hpp"
#include "protocol/frame.hpp"

namespace ondalume {
namespace {

using namespace std::chrono_literals;

TEST(TcpStream, loopback_pair_carries_bytes_both_ways_and_knows_the_peer) {
    auto [client, server] = tcp_loopback_pair();
    client->set_nodelay(true);
    client->write_all(as_bytes("ping"));
    EXPECT_EQ(recv_exact(*server, 4), to_bytes("ping"));
    server->write_all(as_bytes("pong"));
    EXPECT_EQ(recv_exact(*client, 4), to_bytes("pong"));
    EXPECT_EQ(client->peer_address(), "127.0.0.1");
    EXPECT_EQ(server->peer_address(), "127.0.0.1");
}

TEST(TcpStream, read_past_the_time_limit_throws_timeout_and_the_limit_can_be_removed) {
    auto [client, server] = tcp_loopback_pair();
    server->set_timeout(50ms);
    std::uint8_t byte = 0;
    // No data is ever sent here, so after 50 ms read_some must throw TimeoutError rather than
    // return a count.
    EXPECT_THROW(server->read_some({&byte, 1}), TimeoutError);
    server->set_timeout(std::nullopt);
    std::thread late([&, &client = client] {
        // The 100 ms delay is twice the earlier limit. The read below can only succeed if the
        // limit was really removed.
        std::this_thread::sleep_for(100ms);
        client->write_all(as_bytes("x"));
    });
    EXPECT_EQ(server->read_some({&byte, 1}), 1u);  // no limit any more: waits past 50 ms
    late.join();
    EXPECT_EQ(byte, 'x');
}

TEST(TcpStream, close_from_another_thread_unblocks_a_reader) {
    // The same check runs twice: once ending the stream with shutdown, and once with two close
    // calls in a row.
    for (bool use_close : {false, true}) {
        auto [client, server] = tcp_loopback_pair();
        std::atomic<bool> ended{false};
        std::thread reader([&, &server = server] {
            EXPECT_THROW(recv_frame(*server), ConnectionError);
            ended = true;
        });
        // The 20 ms pause gives the reader time to block in recv_frame. Nothing synchronises on
        // it, so a reader that starts late must still see the end.
        std::this_thread::sleep_for(20ms);
        if (use_close) {
            server->close();
            server->close();  // idempotent
        } else {
            server->shutdown();
        }
        reader.join();
        EXPECT_TRUE(ended);
        // Either way of ending the stream makes it refuse writes as well as reads.
        EXPECT_THROW(server->write_all(as_bytes("x")), ConnectionError);
    }
}

TEST(TcpStream, connecting_to_a_port_nobody_listens_on_fails_with_connection_error) {
    std::uint16_t port = 0;
    {
        // Binding port 0 lets the system pick a free port. Leaving the block destroys the
        // listener, so nothing listens on that port afterwards.
        TcpListener listener("127.0.0.1", 0);
        port = listener.port();
    }
    EXPECT_THROW(TcpStream::connect("127.0.0.1", port, 2s), ConnectionError);
    // A name under the reserved .invalid domain cannot resolve, and the failed lookup must also
    // surface as ConnectionError.
    EXPECT_THROW(TcpStream::connect("nome-inexistente.invalid", port, 2s), ConnectionError);
}

TEST(TcpListener, accept_returns_null_on_time_out_and_a_stream_when_a_client_comes) {
    TcpListener listener("127.0.0.1", 0);
    ASSERT_NE(listener.port(), 0);
    // With no client yet, accept with a 30 ms limit returns nullptr instead of throwing.
    EXPECT_EQ(listener.accept(30ms), nullptr);
    auto client = TcpStream::connect("127.0.0.1", listener.port(), 2s);
    auto server = listener.accept(2s);
    ASSERT_NE(server, nullptr);
    client->write_all(as_bytes("ok"));
    EXPECT_EQ(recv_exact(*server, 2), to_bytes("ok"));
}

TEST(TcpListener, close_from_another_thread_ends_a_waiting_accept) {
    TcpListener listener("127.0.0.1", 0);
    std::thread closer([&] {
        std::this_thread::sleep_for(30ms);
        listener.close();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(listener.accept(10s), ConnectionError);
    // The 5 s bound tells an accept ended early by close apart from one that waited out its 10 s
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    closer.join();
}

}  // namespace
}  // namespace ondalume
