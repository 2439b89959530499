/*
 * Tests the newline-framed JSON control channel. It covers encoding an object as one compact line,
 * decoding that accepts only a JSON object within a nesting limit, a byte-by-byte reader with a
 * length limit, and stream helpers that read exactly one line and write each line in a single
 * call.
 */
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "internet/control_line.hpp"
#include "internet/relay_errors.hpp"
#include "protocol/errors.hpp"
#include "protocol/memory_stream.hpp"

namespace ondalume {
namespace {

std::string text_of(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(ControlLine, encodes_compact_object_with_raw_utf8_and_one_line_feed) {
    const nlohmann::json object = {{"mode", "control"}, {"name", "Console técnico"}, {"n", 1}};
    // Keys come out sorted ("n" before "name"), UTF-8 stays unescaped, and a single '\n' ends the
    // line. Anything but an object is refused.
    EXPECT_EQ(encode_control_line(object),
              "{\"mode\":\"control\",\"n\":1,\"name\":\"Console técnico\"}\n");
    EXPECT_THROW(encode_control_line(nlohmann::json::array({1, 2})), std::invalid_argument);
}

TEST(ControlLine, decode_refuses_everything_but_a_json_object) {
    // deep_ok nests MAX_CONTROL_DEPTH − 1 arrays around an object, so it stays within the limit
    // and fails only because its top level is an array. too_deep puts MAX_CONTROL_DEPTH arrays
    // inside an object, one level past the limit.
    const std::string deep_ok =
        std::string(MAX_CONTROL_DEPTH - 1, '[') + "{}" + std::string(MAX_CONTROL_DEPTH - 1, ']');
    const std::string too_deep =
        "{\"a\":" + std::string(MAX_CONTROL_DEPTH, '[') + std::string(MAX_CONTROL_DEPTH, ']') + "}";
    const std::string cases[] = {
        "",
        "not json",
        "[1,2]",
        "\"text\"",
        "42",
        "{\"a\":1",
        "{\"a\":\"\xff\"}",  // not UTF-8
        "{\"a\":\"\xc3\"}",  // truncated UTF-8 sequence
        too_deep,
    };
    for (const auto& line : cases) {
        try {
            decode_control_line(line);
            ADD_FAILURE() << "accepted: " << line.substr(0, 40);
        } catch (const RelayError& error) {
            EXPECT_STREQ(error.what(), CONTROL_LINE_INVALID);
        }
    }
    EXPECT_THROW(decode_control_line(deep_ok), RelayError) << "top level must be an object";
    // An object holding MAX_CONTROL_DEPTH − 1 arrays reaches exactly the limit and is accepted.
    const std::string nested_ok = "{\"a\":" + std::string(MAX_CONTROL_DEPTH - 1, '[') +
                                  std::string(MAX_CONTROL_DEPTH - 1, ']') + "}";
    EXPECT_TRUE(decode_control_line(nested_ok).is_object());
    // The escaped quote keeps the string open, so the brackets inside it are not counted as
    // nesting.
    EXPECT_EQ(decode_control_line("{\"t\":\"[[[{\\\"\"}")["t"], "[[[{\"")
        << "brackets inside strings are not nesting";
}

// push returns true only on '\n', and the line it keeps excludes the line feed. 65535 bytes before
// the line feed are accepted, while a 65536th byte without one throws.
TEST(ControlLineReader, accepts_65535_bytes_and_refuses_the_65536th_without_line_feed) {
    ControlLineReader reader;
    for (std::size_t i = 0; i < MAX_CONTROL_LINE - 1; ++i) {
        ASSERT_FALSE(reader.push('a'));
    }
    EXPECT_TRUE(reader.push('\n'));
    EXPECT_EQ(reader.line().size(), MAX_CONTROL_LINE - 1);

    reader.reset();
    EXPECT_TRUE(reader.line().empty());
    for (std::size_t i = 0; i < MAX_CONTROL_LINE - 1; ++i) {
        ASSERT_FALSE(reader.push('a'));
    }
    try {
        reader.push('a');
        ADD_FAILURE() << "65536 bytes without a line feed were accepted";
    } catch (const RelayError& error) {
        EXPECT_STREQ(error.what(), CONTROL_LINE_TOO_LONG);
    }
}

TEST(ControlLineStream, reads_one_line_and_leaves_the_following_bytes_unread) {
    const std::string line = "{\"ok\":true,\"session\":\"abc\"}\n";
    MemoryStream stream(to_bytes(line + "SESSION-BYTES"));
    const auto reply = recv_control(stream);
    EXPECT_EQ(reply["session"], "abc");
    // recv_control stops right after the line feed, leaving the following session bytes in the
    // stream.
    EXPECT_EQ(stream.bytes_read(), line.size());

    std::uint8_t rest[64];
    const std::size_t n = stream.read_some(rest);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rest), n), "SESSION-BYTES");
}

TEST(ControlLineStream, end_of_stream_and_over_long_lines_fail_with_their_messages) {
    MemoryStream closed(to_bytes("{\"ok\":tr"));
    // The RelayError handler comes first, so a cut line reported as a RelayError fails the test
    // rather than reaching the ConnectionError check.
    try {
        recv_control(closed);
        ADD_FAILURE() << "a line cut by the peer was accepted";
    } catch (const RelayError&) {
        ADD_FAILURE() << "a closed connection must be a connection error";
    } catch (const ConnectionError& error) {
        EXPECT_STREQ(error.what(), CONTROL_CONNECTION_CLOSED);
    }

    MemoryStream flood(Bytes(100, 'x'));
    try {
        // A limit of 64 replaces the default, and reading stops after exactly 64 bytes.
        recv_control(flood, 64);
        ADD_FAILURE() << "an over-long line was accepted";
    } catch (const RelayError& error) {
        EXPECT_STREQ(error.what(), CONTROL_LINE_TOO_LONG);
    }
    EXPECT_EQ(flood.bytes_read(), 64U) << "reading stops at the limit";
}

TEST(ControlLineStream, send_writes_the_encoded_line_in_one_piece) {
    MemoryStream stream;
    std::mutex send_mutex;
    // The mutex is optional. Each call writes its whole line in one write, so two sends make two
    // write calls.
    send_control(stream, {{"type", "ping"}}, &send_mutex);
    send_control(stream, {{"mode", "audit"}, {"detail", {{"size", 3}}}});
    EXPECT_EQ(text_of(stream.written()),
              "{\"type\":\"ping\"}\n{\"detail\":{\"size\":3},\"mode\":\"audit\"}\n");
    EXPECT_EQ(stream.write_calls(), 2U);
}

}  // namespace
}  // namespace ondalume
