#pragma once
// The framed byte stream: a 1-byte kind, a 4-byte big-endian length, then the payload.
//
// FrameIO is "a socket or a channel": PlainFrames writes frames straight onto a Stream, and
// SecureChannel (security/) seals each frame into an `E` frame. send_frame/recv_frame apply the
// kind table to the frame the caller sees, whichever FrameIO carries it.
//
// Errors: ProtocolError for every framing violation, ConnectionError("Conexão encerrada") when
// the peer closed in the middle of a read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/bytes.hpp"
#include "protocol/stream.hpp"

namespace ondalume {

inline constexpr std::size_t FRAME_HEADER_SIZE = 5;

struct FrameLimit {
    char kind;
    std::size_t max_payload;
};

// Every kind the wire allows, with its payload limit in bytes.
inline constexpr std::array<FrameLimit, 9> MAX_FRAME_BY_KIND{{
    {'J', 262144},    // one JSON session message
    {'H', 65536},     // one handshake hello, before the secure channel exists
    {'S', 12582912},  // a full screen frame
    {'T', 12582912},  // a screen tile
    {'U', 1048576},   // a chunk of a file sent to the host
    {'D', 1048576},   // a chunk of a file sent to the controller
    {'E', 12582976},  // one sealed inner frame (12 MiB + 64)
    {'R', 12582912},  // screen rectangles, only to a controller that offered "regions"
    {'C', 12582912},  // changes to the picture, only to a controller that offered "compact"
}};

// Session messages never nest deeply; a deeper JSON text is refused before it is parsed, so a
// hostile payload of brackets cannot exhaust the stack of code that later copies the value.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;

// MAX_FRAME_BY_KIND: the payload limit of a kind, or nullopt for a kind that is not allowed.
std::optional<std::size_t> max_frame_size(char kind) noexcept;

// Throws ProtocolError "Tipo de frame não permitido" or "Frame excede o limite permitido".
void check_frame(char kind, std::size_t length);

// The 5-byte header of a frame (kind, big-endian length); length must fit in 32 bits.
std::array<std::uint8_t, FRAME_HEADER_SIZE> encode_frame_header(char kind,
                                                                std::size_t length) noexcept;

struct Frame {
    char kind = 0;
    Bytes payload;
};

class FrameIO {
public:
    virtual ~FrameIO() = default;

    // Sends one frame whose kind and length already passed check_frame. When send_mutex is
    // given it is held for the whole frame, so frames from several threads never interleave.
    virtual void write_frame(char kind, ByteView payload, std::mutex* send_mutex) = 0;

    // Receives the next frame into out (its payload buffer is reused). The plain codec checks
    // the header before reading the payload; a secure channel returns the decrypted inner frame.
    virtual void read_frame(Frame& out) = 0;

    // The byte stream underneath: closing, shutting down and time limits go straight to it.
    virtual Stream& stream() = 0;
};

// Frames written directly on a Stream (before the handshake, and for relay-free tests).
class PlainFrames final : public FrameIO {
public:
    explicit PlainFrames(Stream& stream) : stream_(stream) {}
    void write_frame(char kind, ByteView payload, std::mutex* send_mutex) override;
    void read_frame(Frame& out) override;
    Stream& stream() override { return stream_; }

private:
    Stream& stream_;
};

// Reads exactly out.size() bytes; ConnectionError "Conexão encerrada" when the peer closes.
void recv_exact(Stream& stream, std::span<std::uint8_t> out);
Bytes recv_exact(Stream& stream, std::size_t n);

// Receives one frame that must be of `kind`: the header's kind is checked before anything of
// the payload is read or allocated (ProtocolError(refusal) otherwise), then the kind's limit.
Frame recv_frame_of_kind(Stream& stream, char kind, std::string_view refusal);

// Writes header and payload of one frame on a plain stream (checks first).
void send_frame(Stream& stream, char kind, ByteView payload, std::mutex* send_mutex = nullptr);
Frame recv_frame(Stream& stream);

void send_frame(FrameIO& io, char kind, ByteView payload, std::mutex* send_mutex = nullptr);
Frame recv_frame(FrameIO& io);
void recv_frame(FrameIO& io, Frame& out);

// One JSON message as a `J` frame: UTF-8, non-ASCII written as itself.
void send_json(FrameIO& io, const nlohmann::json& message, std::mutex* send_mutex = nullptr);
// Compact UTF-8 text of a message as send_json writes it; invalid UTF-8 in strings is replaced
// by U+FFFD instead of failing.
std::string encode_json(const nlohmann::json& message);
// Parses a `J` payload; ProtocolError "Mensagem JSON inválida" when it is not UTF-8 JSON (a
// byte-order mark or nesting deeper than MAX_JSON_DEPTH counts as invalid).
nlohmann::json recv_json_payload(ByteView payload);

}  // namespace ondalume
