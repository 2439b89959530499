// The host's way out over a real loopback socket whose far end stops reading.
#include "app/host/outbound.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "protocol/errors.hpp"
#include "protocol/tcp_stream.hpp"

namespace ondalume {
namespace {
using namespace std::chrono_literals;

class OutboundToADeafPeer : public ::testing::Test {
protected:
    OutboundToADeafPeer() : pair(tcp_loopback_pair()), frames(*pair.second), out(frames, "teste") {
        out.start();
        // A sender that keeps sending pictures until the way out is closed.
        sender = std::thread([this] {
            Bytes picture(1 << 20, 0x5A);
            try {
                for (;;) {
                    send_frame(out, 'S', picture);
                    ++pictures_sent;
                }
            } catch (const ConnectionError&) {
                sender_released = true;
            }
        });
        // Wait until the socket buffers are full and the writer is stuck.
        int last = -1;
        while (pictures_sent != last) {
            last = pictures_sent;
            std::this_thread::sleep_for(200ms);
        }
    }
    ~OutboundToADeafPeer() override {
        out.close();
        if (sender.joinable()) {
            sender.join();
        }
    }
    std::pair<std::unique_ptr<TcpStream>, std::unique_ptr<TcpStream>> pair;
    PlainFrames frames;
    Outbound out;
    std::thread sender;
    std::atomic<int> pictures_sent{0};
    std::atomic<bool> sender_released{false};
};

TEST_F(OutboundToADeafPeer, control_messages_queue_without_waiting_and_overflow_closes) {
    // If posting waited on the peer, this would hang until the test's time limit.
    EXPECT_TRUE(out.post({{"type", "chat"}, {"text", "oi"}}));
    EXPECT_FALSE(out.closing());
    const std::string big(200000, 'x');
    bool refused = false;
    for (int i = 0; i < 64 && !refused; ++i) {
        refused = !out.post({{"type", "clipboard"}, {"text", big}});
    }
    EXPECT_TRUE(refused) << "the control lane never filled";
    EXPECT_TRUE(out.closing());
    sender.join();
    EXPECT_TRUE(sender_released) << "a sender stayed blocked after the close";
}

TEST_F(OutboundToADeafPeer, the_farewell_gets_a_bounded_time_and_then_the_socket_closes) {
    EXPECT_TRUE(out.say_last({{"type", "session_ended"}, {"reason", "owner"}}));
    EXPECT_FALSE(out.say_last({{"type", "session_ended"}, {"reason", "owner"}}));
    EXPECT_FALSE(out.post({{"type", "chat"}, {"text", "tarde demais"}}));
    const auto start = std::chrono::steady_clock::now();
    out.flush_and_close(300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    sender.join();
    EXPECT_TRUE(sender_released);
    // The far end sees the stream end once it reads what was already in flight (a time-out
    // here throws and fails the test).
    Bytes sink(1 << 16);
    pair.first->set_timeout(5s);
    std::size_t total = 0;
    for (std::size_t got = 1; got != 0;) {
        got = pair.first->read_some(sink);
        total += got;
    }
    EXPECT_GT(total, 0u);
}

}  // namespace
}  // namespace ondalume
