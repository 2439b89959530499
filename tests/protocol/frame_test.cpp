#include "protocol/frame.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "protocol/errors.hpp"
#include "protocol/memory_stream.hpp"
#include "protocol/tcp_stream.hpp"

namespace ondalume {
namespace {

Bytes header(char kind, std::uint32_t length) {
    return {static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(length >> 24),
            static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length)};
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

template <typename Error, typename Fn>
void expect_error(Fn&& fn, const std::string& message) {
    try {
        fn();
        ADD_FAILURE() << "expected an error: " << message;
    } catch (const Error& error) {
        EXPECT_EQ(error.what(), message);
    }
}

struct LimitCase {
    char kind;
    std::size_t limit;
};

class FrameLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(FrameLimits, accepts_the_limit_and_refuses_one_byte_more) {
    const auto [kind, limit] = GetParam();
    EXPECT_EQ(max_frame_size(kind), limit);
    EXPECT_NO_THROW(check_frame(kind, limit));
    expect_error<ProtocolError>([&] { check_frame(kind, limit + 1); },
                                "Frame excede o limite permitido");

    // Only the header is available: the refusal must come before any payload byte is read.
    MemoryStream stream(header(kind, static_cast<std::uint32_t>(limit + 1)));
    expect_error<ProtocolError>([&] { recv_frame(stream); }, "Frame excede o limite permitido");
    EXPECT_EQ(stream.bytes_read(), FRAME_HEADER_SIZE);

    // Sending an oversized payload writes nothing.
    MemoryStream sink;
    const Bytes oversized(limit + 1);
    expect_error<ProtocolError>([&] { send_frame(sink, kind, oversized); },
                                "Frame excede o limite permitido");
    EXPECT_TRUE(sink.written().empty());
}

INSTANTIATE_TEST_SUITE_P(EveryKind, FrameLimits,
                         ::testing::Values(LimitCase{'J', 262144}, LimitCase{'H', 65536},
                                           LimitCase{'S', 12582912}, LimitCase{'T', 12582912},
                                           LimitCase{'U', 1048576}, LimitCase{'D', 1048576},
                                           LimitCase{'E', 12582976}),
                         [](const auto& param_info) {
                             return std::string(1, param_info.param.kind);
                         });

TEST(FrameCodec, json_frame_at_its_limit_round_trips_with_short_reads) {
    Bytes payload(262144);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    MemoryStream writer;
    send_frame(writer, 'J', payload);
    EXPECT_EQ(writer.write_calls(), 1u);  // header and payload leave in one write

    MemoryStream reader(writer.written(), 1000);
    const Frame frame = recv_frame(reader);
    EXPECT_EQ(frame.kind, 'J');
    EXPECT_EQ(frame.payload, payload);
}

TEST(FrameCodec, an_announced_length_costs_memory_only_as_its_bytes_arrive) {
    // 12 MiB announced, ten bytes sent, then the peer goes away.
    MemoryStream stream(concat(header('S', 12582912), Bytes(10, 1)));
    PlainFrames io(stream);
    Frame frame;
    EXPECT_THROW(recv_frame(io, frame), ConnectionError);
    EXPECT_LE(frame.payload.capacity(), 65536u);
}

TEST(FrameCodec, writes_kind_big_endian_length_and_payload) {
    MemoryStream stream;
    send_frame(stream, 'S', as_bytes("abc"));
    send_frame(stream, 'J', {});
    EXPECT_EQ(stream.written(), concat(concat(header('S', 3), to_bytes("abc")), header('J', 0)));

    MemoryStream reader(stream.written(), 1);
    Frame frame;
    PlainFrames io(reader);
    recv_frame(io, frame);
    EXPECT_EQ(frame.kind, 'S');
    EXPECT_EQ(frame.payload, to_bytes("abc"));
    recv_frame(io, frame);  // the payload buffer is reused and shrinks to the new frame
    EXPECT_EQ(frame.kind, 'J');
    EXPECT_TRUE(frame.payload.empty());
}

TEST(FrameCodec, refuses_a_kind_outside_the_table) {
    for (char kind : {'X', 'j', '\0', 'A'}) {
        MemoryStream stream(concat(header(kind, 1), {0x20}));
        expect_error<ProtocolError>([&] { recv_frame(stream); }, "Tipo de frame não permitido");
        EXPECT_EQ(stream.bytes_read(), FRAME_HEADER_SIZE);
        MemoryStream sink;
        expect_error<ProtocolError>([&] { send_frame(sink, kind, as_bytes("x")); },
                                    "Tipo de frame não permitido");
        EXPECT_TRUE(sink.written().empty());
    }
}

TEST(FrameCodec, peer_closing_mid_frame_is_a_closed_connection_not_a_protocol_error) {
    const std::vector<Bytes> truncated = {
        {},                                         // nothing at all
        {'J', 0, 0},                                // inside the header
        header('J', 10),                            // header only
        concat(header('U', 10), to_bytes("abcd")),  // part of the payload
    };
    for (const Bytes& input : truncated) {
        MemoryStream stream(input);
        try {
            recv_frame(stream);
            ADD_FAILURE() << "truncated input of " << input.size() << " bytes was accepted";
        } catch (const ProtocolError&) {
            ADD_FAILURE() << "a closed connection must not read as a protocol violation";
        } catch (const ConnectionError& error) {
            EXPECT_STREQ(error.what(), "Conexão encerrada");
        }
    }
}

TEST(FrameCodec, json_is_compact_utf8_with_non_ascii_written_raw) {
    const nlohmann::json message = {{"type", "chat"}, {"text", "Olá, ação ✓ 😀"}, {"n", 1}};
    MemoryStream stream;
    PlainFrames io(stream);
    send_json(io, message);

    MemoryStream reader(stream.written());
    const Frame frame = recv_frame(reader);
    ASSERT_EQ(frame.kind, 'J');
    const std::string text(as_text(frame.payload));
    EXPECT_EQ(text, R"({"n":1,"text":"Olá, ação ✓ 😀","type":"chat"})");
    EXPECT_EQ(recv_json_payload(frame.payload), message);
}

TEST(FrameCodec, send_json_replaces_invalid_utf8_instead_of_failing) {
    const nlohmann::json message = {{"text", std::string("a\xff"
                                                         "b")}};
    MemoryStream stream;
    PlainFrames io(stream);
    ASSERT_NO_THROW(send_json(io, message));
    MemoryStream reader(stream.written());
    EXPECT_EQ(recv_json_payload(recv_frame(reader).payload)["text"],
              "a\xEF\xBF\xBD"
              "b");
}

TEST(FrameCodec, send_json_refuses_a_message_larger_than_a_json_frame) {
    MemoryStream stream;
    PlainFrames io(stream);
    const nlohmann::json message = {{"text", std::string(262144, 'a')}};
    expect_error<ProtocolError>([&] { send_json(io, message); }, "Frame excede o limite permitido");
    EXPECT_TRUE(stream.written().empty());
}

TEST(FrameCodec, json_payload_reader_accepts_any_json_and_refuses_the_rest) {
    struct Case {
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {R"({"type":"hello"})", true},
        {" [1, 2.5, null] ", true},
        {R"("só texto")", true},
        {R"({"a":"\u00e7"})", true},
        {std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']'), true},
        {R"({"brackets":"[[[[{{{{"})", true},
        {"", false},
        {"{", false},
        {"{'a':1}", false},
        {"\xff", false},
        {"{\"a\":\"\xc3\"}", false},          // truncated two-byte sequence
        {"{\"a\":\"\xed\xa0\x80\"}", false},  // encoded surrogate
        {"{\"a\":\"\xc0\xaf\"}", false},      // overlong encoding
        {"\xef\xbb\xbf{}", false},            // byte-order mark
        {std::string(MAX_JSON_DEPTH + 1, '[') + std::string(MAX_JSON_DEPTH + 1, ']'), false},
        {std::string(262144, '['), false},
    };
    for (const Case& c : cases) {
        if (c.valid) {
            EXPECT_NO_THROW(recv_json_payload(as_bytes(c.text))) << c.text.substr(0, 40);
        } else {
            expect_error<ProtocolError>([&] { recv_json_payload(as_bytes(c.text)); },
                                        "Mensagem JSON inválida");
        }
    }
}

// ---- over a real socket ----

TEST(FrameCodecTcp, screen_frame_at_its_limit_crosses_a_loopback_socket) {
    auto [client, server] = tcp_loopback_pair();
    Bytes payload(12582912);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i >> 5);
    std::thread sender([&, &client = client] { send_frame(*client, 'S', payload); });
    const Frame frame = recv_frame(*server);
    sender.join();
    EXPECT_EQ(frame.kind, 'S');
    EXPECT_TRUE(frame.payload == payload);
}

TEST(FrameCodecTcp, concurrent_senders_sharing_the_send_mutex_never_interleave_frames) {
    auto [client, server] = tcp_loopback_pair();
    PlainFrames io(*client);
    std::mutex send_mutex;
    constexpr int SENDERS = 4;
    constexpr int FRAMES = 60;

    // Each frame is filled with its sender's number and carries its sequence number first;
    // sizes vary up to 600 KiB so the kernel splits writes and a missing lock would show.
    std::vector<std::thread> senders;
    for (int s = 0; s < SENDERS; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < FRAMES; ++i) {
                Bytes payload(2 + static_cast<std::size_t>((i * 7919 + s * 104729) % 614400),
                              static_cast<std::uint8_t>(s));
                payload[0] = static_cast<std::uint8_t>(i);
                send_frame(io, s % 2 == 0 ? 'S' : 'T', payload, &send_mutex);
            }
        });
    }

    std::vector<int> next(SENDERS, 0);
    Frame frame;
    PlainFrames in(*server);
    for (int n = 0; n < SENDERS * FRAMES; ++n) {
        recv_frame(in, frame);
        ASSERT_GE(frame.payload.size(), 2u);
        const int s = frame.payload.back();
        ASSERT_LT(s, SENDERS);
        EXPECT_EQ(frame.kind, s % 2 == 0 ? 'S' : 'T');
        EXPECT_EQ(frame.payload[0], next[s]++) << "frames of sender " << s << " out of order";
        for (std::size_t i = 1; i < frame.payload.size(); ++i) {
            ASSERT_EQ(frame.payload[i], s) << "bytes of two frames interleaved";
        }
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(next, std::vector<int>(SENDERS, FRAMES));
}

TEST(FrameCodecTcp, peer_closing_mid_frame_ends_the_read_with_connection_closed) {
    auto [client, server] = tcp_loopback_pair();
    client->write_all(concat(header('J', 100), to_bytes("{\"type\":")));
    client->close();
    expect_error<ConnectionError>([&, &server = server] { recv_frame(*server); },
                                  "Conexão encerrada");
}

}  // namespace
}  // namespace ondalume
