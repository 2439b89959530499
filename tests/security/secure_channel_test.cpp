// SecureChannel framing, sealing and the refusals of its receive side.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/errors.hpp"
#include "protocol/frame.hpp"
#include "protocol/memory_stream.hpp"
#include "protocol/tcp_stream.hpp"
#include "security/base64url.hpp"
#include "security/crypto.hpp"
#include "security/fingerprint.hpp"
#include "security/handshake.hpp"
#include "security/secure_channel.hpp"

namespace ondalume {
namespace {

using ::testing::HasSubstr;

// Fixed keys for one direction of a channel and the peer key text both ends report.
struct ChannelKeys {
    // New random keys in every test. The sender is built with (a_to_b, b_to_a) and the receiver
    // with (b_to_a, a_to_b), so the receiver opens with the key the sender seals with.
    Bytes a_to_b = random_bytes(32);
    Bytes b_to_a = random_bytes(32);
    // Only reported back through peer_public_key and peer_fingerprint; it plays no part in
    // sealing.
    std::string peer_key = base64url_encode(Ed25519PrivateKey::generate().public_raw());
};

std::uint32_t be32(const std::uint8_t* p) {
    // Reads a big-endian 32-bit number: bytes 00 00 01 00 give 256.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

// Splits a recorded byte stream into whole frames (header included).
std::vector<Bytes> split_frames(const Bytes& wire) {
    std::vector<Bytes> frames;
    std::size_t at = 0;
    while (at < wire.size()) {
        // Byte at is the kind and the next four give the payload length; the recorded stream must
        // hold whole frames.
        const std::size_t total = FRAME_HEADER_SIZE + be32(&wire[at + 1]);
        frames.emplace_back(wire.begin() + static_cast<std::ptrdiff_t>(at),
                            wire.begin() + static_cast<std::ptrdiff_t>(at + total));
        at += total;
    }
    return frames;
}

Bytes join(const std::vector<Bytes>& frames) {
    Bytes out;
    for (const Bytes& f : frames) out.insert(out.end(), f.begin(), f.end());
    return out;
}

Bytes header(char kind, std::uint32_t length) {
    // Builds a raw 5-byte header, kind then big-endian length: header('J', 2) is 'J', 0, 0, 0, 2.
    return {static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(length >> 24),
            static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length)};
}

// The sealed frames a sender produces for the given inner frames, as separate wire frames.
std::vector<Bytes> seal_frames(const ChannelKeys& keys,
                               const std::vector<std::pair<char, Bytes>>& inner) {
    // A new sender for each call, so its counter starts at 0 again.
    MemoryStream wire;
    SecureChannel sender(wire, keys.a_to_b, keys.b_to_a, keys.peer_key);
    for (const auto& [kind, payload] : inner) sender.write_frame(kind, payload, nullptr);
    // Header and sealed payload leave in a single write, which keeps frames from concurrent
    // writers apart.
    EXPECT_EQ(wire.write_calls(), inner.size());  // one write per frame
    return split_frames(wire.written());
}

TEST(SecureChannel, seals_the_documented_wire_layout) {
    ChannelKeys keys;
    const Bytes payload = to_bytes(R"({"type":"ping"})");
    const auto frames = seal_frames(keys, {{'J', payload}, {'J', {}}});
    ASSERT_EQ(frames.size(), 2U);

    for (std::uint64_t counter = 0; counter < 2; ++counter) {
        const Bytes& f = frames[counter];
        ASSERT_EQ(f[0], 'E');
        const std::size_t inner = counter == 0 ? payload.size() : 0;
        // Payload length is 8 counter bytes, 1 inner kind byte, the inner payload and a 16-byte
        // tag: for the 15-byte ping that is 40.
        ASSERT_EQ(be32(&f[1]), 8 + 1 + inner + 16);
        // Counter, big-endian, from 0.
        const Bytes counter_bytes(f.begin() + 5, f.begin() + 13);
        EXPECT_EQ(counter_bytes, (Bytes{0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(counter)}));

        // Nonce: 4 zero bytes + counter; associated data: protocol label + counter.
        Bytes nonce(4, 0);
        nonce.insert(nonce.end(), counter_bytes.begin(), counter_bytes.end());
        Bytes aad = to_bytes("ONDALUME-E2E-V1");
        aad.insert(aad.end(), counter_bytes.begin(), counter_bytes.end());
        ChaCha20Poly1305 opener(keys.a_to_b);
        // The ciphertext starts at 13, after the 5-byte header and the 8 counter bytes.
        const auto plain = opener.open(nonce, aad, ByteView(f).subspan(13));
        ASSERT_TRUE(plain.has_value());
        Bytes expected{'J'};
        if (counter == 0) expected.insert(expected.end(), payload.begin(), payload.end());
        EXPECT_EQ(*plain, expected);
    }
    // The zero-length inner payload is the smallest E payload.
    EXPECT_EQ(frames[1].size() - FRAME_HEADER_SIZE, MIN_SECURE_PAYLOAD);
    // 8 + 1 + 16 with nothing inside.
    EXPECT_EQ(MIN_SECURE_PAYLOAD, 25U);
}

TEST(SecureChannel, round_trips_every_kind_and_size_over_tcp) {
    ChannelKeys keys;
    // A real socket pair, with writing on its own thread, because frames of several megabytes fill
    // the socket buffers and a single thread would block writing them.
    auto [left, right] = tcp_loopback_pair();
    SecureChannel a(*left, keys.a_to_b, keys.b_to_a, keys.peer_key);
    SecureChannel b(*right, keys.b_to_a, keys.a_to_b, keys.peer_key);

    struct Case {
        char kind;
        std::size_t size;
    };
    const Case cases[] = {{'J', 0},     {'J', 262144},  {'S', 12582912}, {'T', 1},
                          {'U', 65536}, {'D', 1048576}, {'H', 3}};
    std::thread writer([&] {
        for (const Case& c : cases) {
            Bytes payload(c.size);
            for (std::size_t i = 0; i < payload.size(); ++i) {
                payload[i] = static_cast<std::uint8_t>(i * 31 + c.kind);
            }
            send_frame(a, c.kind, payload);
        }
    });
    Frame frame;
    for (const Case& c : cases) {
        recv_frame(b, frame);
        ASSERT_EQ(frame.kind, c.kind);
        ASSERT_EQ(frame.payload.size(), c.size);
        // Checks a sparse sample of each payload, which still catches data that is shifted or from
        // the wrong frame.
        for (std::size_t i = 0; i < frame.payload.size(); i += 4093) {
            ASSERT_EQ(frame.payload[i], static_cast<std::uint8_t>(i * 31 + c.kind)) << i;
        }
    }
    writer.join();
    EXPECT_EQ(a.send_count(), std::size(cases));
    EXPECT_EQ(b.recv_count(), std::size(cases));
    // Counts are per direction: a only sent.
    EXPECT_EQ(a.recv_count(), 0U);
    EXPECT_EQ(b.peer_public_key(), keys.peer_key);
    EXPECT_EQ(b.peer_fingerprint(), fingerprint_of_text(keys.peer_key));
}

// One way of damaging the stream a receiver sees, and the refusal it must produce.
struct WireCase {
    const char* name;
    std::function<Bytes(const std::vector<Bytes>& sealed)> input;
    const char* message;
    // Refused frames must not advance the receive count, so it stays at this value.
    std::size_t frames_accepted;  // frames read successfully before the refusal
};

const WireCase WIRE_CASES[] = {
    {"replayed counter",
     [](const auto& f) {
         // The second copy repeats counter 0 after 0 was accepted.
         return join({f[0], f[0]});
     },
     "Sequência E2E inválida ou repetida", 1},
    {"reordered frames",
     [](const auto& f) {
         // Counter 1 arrives while 0 is expected, so the first frame is already refused.
         return join({f[1], f[0]});
     },
     "Sequência E2E inválida ou repetida", 0},
    {"skipped frame",
     [](const auto& f) {
         return join({f[0], f[2]});
     },
     "Sequência E2E inválida ou repetida", 1},
    {"flipped ciphertext bit",
     [](const auto& f) {
         Bytes damaged = f[0];
         // Header, then 8 counter bytes, then the third ciphertext byte.
         damaged[FRAME_HEADER_SIZE + 8 + 2] ^= 0x10;
         return damaged;
     },
     "Autenticação E2E do frame falhou", 0},
    {"flipped tag bit",
     [](const auto& f) {
         Bytes damaged = f[1];
         damaged.back() ^= 0x01;
         return join({f[0], damaged});
     },
     "Autenticação E2E do frame falhou", 1},
    {"counter rewritten to match",
     [](const auto& f) {
         Bytes moved = f[1];
         // Changing counter 1's last byte to 0 passes the sequence check, but the counter is part
         // of both nonce and associated data, so authentication fails.
         moved[FRAME_HEADER_SIZE + 7] = 0;  // claims counter 0 with counter 1's sealing
         return moved;
     },
     "Autenticação E2E do frame falhou", 0},
    {"plain J frame after the handshake",
     [](const auto&) {
         // After the handshake, a plain frame of an allowed kind is still refused.
         Bytes plain = header('J', 2);
         plain.push_back('{');
         plain.push_back('}');
         return plain;
     },
     "Frame E2E inválido", 0},
    {"E payload of 24 bytes",
     [](const auto&) {
         // One byte short of MIN_SECURE_PAYLOAD, so it is refused without an attempt to open it.
         Bytes e = header('E', 24);
         e.resize(e.size() + 24, 0);
         return e;
     },
     "Frame E2E inválido", 0},
    {"unknown kind in the header", [](const auto&) { return header('X', 0); },
     "Tipo de frame não permitido", 0},
};

TEST(SecureChannel, refuses_damaged_replayed_and_foreign_frames) {
    ChannelKeys keys;
    const auto sealed = seal_frames(
        keys,
        {{'J', to_bytes("{\"n\":0}")}, {'J', to_bytes("{\"n\":1}")}, {'J', to_bytes("{\"n\":2}")}});
    for (const WireCase& c : WIRE_CASES) {
        const Bytes input = c.input(sealed);
        MemoryStream wire(input);
        // A fresh stream and receiver per case, so each starts expecting counter 0.
        SecureChannel receiver(wire, keys.b_to_a, keys.a_to_b, keys.peer_key);
        Frame frame;
        for (std::size_t i = 0; i < c.frames_accepted; ++i) {
            ASSERT_NO_THROW(recv_frame(receiver, frame)) << c.name;
        }
        try {
            recv_frame(receiver, frame);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const ProtocolError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
        EXPECT_EQ(receiver.recv_count(), c.frames_accepted) << c.name;
    }
}

// Large frames arriving in short reads, after a first one has grown the reused buffer: the
// same refusals hold, and nothing of a refused frame is left readable.
TEST(SecureChannel, large_frames_in_short_reads_are_checked_whole) {
    ChannelKeys keys;
    constexpr std::size_t LARGE = 1024 * 1024;
    Bytes first(LARGE);
    Bytes second(LARGE);
    for (std::size_t i = 0; i < LARGE; ++i) {
        first[i] = static_cast<std::uint8_t>(i * 7);
        second[i] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    const auto sealed = seal_frames(keys, {{'U', first}, {'U', second}, {'U', first}});
    // Half of the second sealed frame, used both for the flipped byte and for the cut.
    const std::size_t middle = sealed[1].size() / 2;

    struct Case {
        const char* name;
        Bytes second_frame;  // what follows the first (good) frame on the wire
        const char* message;  // nullptr: accepted
    };
    Bytes flipped = sealed[1];
    flipped[middle] ^= 0x04;
    Bytes flipped_tag = sealed[1];
    flipped_tag.back() ^= 0x80;
    const Case cases[] = {
        {"intact", sealed[1], nullptr},
        {"bit flipped in the middle", flipped, "Autenticação E2E do frame falhou"},
        {"bit flipped in the tag", flipped_tag, "Autenticação E2E do frame falhou"},
        {"first frame replayed", sealed[0], "Sequência E2E inválida ou repetida"},
        {"frame cut in the middle", Bytes(sealed[1].begin(), sealed[1].begin() + middle),
         "Conexão encerrada"},
    };
    for (const Case& c : cases) {
        // Short reads, the way a socket delivers a large frame.
        MemoryStream wire(join({sealed[0], c.second_frame}), 50000);
        SecureChannel receiver(wire, keys.b_to_a, keys.a_to_b, keys.peer_key);
        Frame frame;
        // The first frame grows the frame buffer that the later, refused frame reuses.
        recv_frame(receiver, frame);
        ASSERT_EQ(frame.payload, first) << c.name;
        if (c.message == nullptr) {
            recv_frame(receiver, frame);
            EXPECT_EQ(frame.kind, 'U') << c.name;
            EXPECT_EQ(frame.payload, second) << c.name;
            EXPECT_EQ(receiver.recv_count(), 2U) << c.name;
            continue;
        }
        try {
            recv_frame(receiver, frame);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
        EXPECT_EQ(receiver.recv_count(), 1U) << c.name;
        // A 64-byte run from the second plaintext found in the buffer would mean opened bytes of a
        // refused frame remained readable.
        const auto plain_run = std::search(frame.payload.begin(), frame.payload.end(),
                                           second.begin() + 4096, second.begin() + 4096 + 64);
        EXPECT_EQ(plain_run, frame.payload.end()) << c.name << ": decrypted bytes left behind";
    }
}

TEST(SecureChannel, oversized_header_is_refused_before_its_payload_is_read) {
    ChannelKeys keys;
    for (const char kind : {'E', 'J'}) {
        // Lengths above the limit for each kind; 262145 is one byte more than the largest J
        // payload sent in the round-trip test.
        Bytes input = header(kind, kind == 'E' ? 12582977 : 262145);
        input.resize(input.size() + 4096, 0xAA);  // payload bytes that must stay unread
        MemoryStream wire(input);
        SecureChannel receiver(wire, keys.b_to_a, keys.a_to_b, keys.peer_key);
        Frame frame;
        try {
            recv_frame(receiver, frame);
            ADD_FAILURE() << kind << ": accepted";
        } catch (const ProtocolError& e) {
            EXPECT_STREQ(e.what(), "Frame excede o limite permitido");
        }
        // Only the header was consumed, so the size check happens before any payload is read.
        EXPECT_EQ(wire.bytes_read(), FRAME_HEADER_SIZE) << kind;
    }
}

TEST(SecureChannel, inner_frame_passes_the_kind_table_after_opening) {
    ChannelKeys keys;
    // write_frame seals whatever it is given; the receiver's recv_frame applies the table to
    // the opened inner frame.
    struct Case {
        char kind;
        std::size_t size;
        const char* message;
    };
    const Case cases[] = {{'X', 1, "Tipo de frame não permitido"},
                          {'J', 262145, "Frame excede o limite permitido"}};
    for (const Case& c : cases) {
        // The sender seals kinds and sizes that a plain frame could not carry.
        const auto sealed = seal_frames(keys, {{c.kind, Bytes(c.size, ' ')}});
        MemoryStream wire(sealed.at(0));
        SecureChannel receiver(wire, keys.b_to_a, keys.a_to_b, keys.peer_key);
        Frame frame;
        try {
            recv_frame(receiver, frame);
            ADD_FAILURE() << c.kind << ": accepted";
        } catch (const ProtocolError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // Authentic frames count as received even when their content is refused.
        EXPECT_EQ(receiver.recv_count(), 1U);  // it was authentic, just not allowed
    }
}

TEST(SecureChannel, refuses_to_nest_an_E_frame) {
    ChannelKeys keys;
    MemoryStream wire;
    SecureChannel sender(wire, keys.a_to_b, keys.b_to_a, keys.peer_key);
    try {
        // The refusal comes before sealing: nothing is written and the counter is not used.
        send_frame(sender, 'E', Bytes(30));
        ADD_FAILURE() << "nested E accepted";
    } catch (const ProtocolError& e) {
        EXPECT_STREQ(e.what(), "Frame E não pode ser encapsulado novamente");
    }
    EXPECT_EQ(wire.write_calls(), 0U);
    EXPECT_EQ(sender.send_count(), 0U);
}

// Frames from several threads stay whole and in counter order, with the connection's send
// mutex and without one.
TEST(SecureChannel, concurrent_writers_keep_frames_whole_and_in_order) {
    // Runs once with a mutex from the caller and once without, so the channel must keep frames
    // whole and counters in order on its own.
    for (const bool shared_mutex : {true, false}) {
        ChannelKeys keys;
        auto [left, right] = tcp_loopback_pair();
        SecureChannel a(*left, keys.a_to_b, keys.b_to_a, keys.peer_key);
        SecureChannel b(*right, keys.b_to_a, keys.a_to_b, keys.peer_key);
        std::mutex send_mutex;
        constexpr int WRITERS = 4;
        constexpr int FRAMES = 150;
        std::vector<std::thread> writers;
        for (int w = 0; w < WRITERS; ++w) {
            writers.emplace_back([&, w] {
                for (int i = 0; i < FRAMES; ++i) {
                    // Sizes between 1000 and 60999 bytes, every byte holding the writer number.
                    Bytes payload(1000 + static_cast<std::size_t>(w * 7919 + i * 13) % 60000,
                                  static_cast<std::uint8_t>(w));
                    send_frame(a, 'U', payload, shared_mutex ? &send_mutex : nullptr);
                }
            });
        }
        std::array<int, WRITERS> seen{};
        Frame frame;
        // Reads while the writers are still running, since they may block on full socket buffers
        // until the reader drains them.
        for (int i = 0; i < WRITERS * FRAMES; ++i) {
            // The receiver refuses any counter out of order, so every frame being accepted shows
            // they left in counter order.
            ASSERT_NO_THROW(recv_frame(b, frame)) << i;
            ASSERT_EQ(frame.kind, 'U');
            const int w = frame.payload[0];
            ASSERT_LT(w, WRITERS);
            // Every byte of a frame belongs to the same writer: frames never interleave.
            ASSERT_EQ(std::count(frame.payload.begin(), frame.payload.end(), frame.payload[0]),
                      static_cast<std::ptrdiff_t>(frame.payload.size()));
            ++seen[static_cast<std::size_t>(w)];
        }
        for (auto& t : writers) t.join();
        for (int count : seen) EXPECT_EQ(count, FRAMES);
        EXPECT_EQ(a.send_count(), static_cast<std::uint64_t>(WRITERS * FRAMES));
    }
}

TEST(SecureChannel, stream_operations_reach_the_wrapped_stream) {
    ChannelKeys keys;
    MemoryStream wire;
    SecureChannel channel(wire, keys.a_to_b, keys.b_to_a, keys.peer_key);
    channel.stream().set_timeout(std::chrono::milliseconds(1500));
    EXPECT_EQ(wire.timeout(), std::chrono::milliseconds(1500));
    // Closing the wrapped stream makes the next send fail with ConnectionError.
    channel.stream().close();
    EXPECT_TRUE(wire.closed());
    EXPECT_THROW(send_frame(channel, 'J', to_bytes("{}")), ConnectionError);
}

}  // namespace
}  // namespace ondalume
