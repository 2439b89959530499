/*
 * Moves framed messages over a Stream: a header of one kind byte and a four-byte big-endian
 * length, then the payload. The length is checked against the per-kind size table before sending,
 * and on receipt before any payload memory is taken; an unknown kind is a ProtocolError either
 * way. PlainFrames writes header and payload in one gathered write and reads payloads into a
 * buffer that grows with the bytes received. The recv_frame overloads check the frame again after
 * the FrameIO returns it, and JSON messages travel as 'J' frames screened before parsing.
 */
#include "protocol/frame.hpp"

#include <algorithm>
#include <array>

#include "protocol/errors.hpp"

namespace ondalume {

namespace {

constexpr const char* KIND_NOT_ALLOWED = "Tipo de frame não permitido";
constexpr const char* FRAME_TOO_LARGE = "Frame excede o limite permitido";
constexpr const char* CONNECTION_CLOSED = "Conexão encerrada";
constexpr const char* INVALID_JSON = "Mensagem JSON inválida";

// Payload memory grows from this size as bytes arrive (see PlainFrames::read_frame).
constexpr std::size_t READ_BLOCK = 65536;

// Refuses a byte-order mark and nesting deeper than MAX_JSON_DEPTH. Brackets inside strings do
// not count; the parser checks everything else.
bool _shape_acceptable(std::string_view text) {
    // A UTF-8 byte-order mark (EF BB BF) at the start is refused.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF) {
        return false;
    }
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        // Inside a string a backslash escapes the next character, so in {"a":"\"[["} the escaped
        // quote does not end the string and neither bracket counts: depth peaks at 1.
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_JSON_DEPTH) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

}  // namespace

std::optional<std::size_t> max_frame_size(char kind) noexcept {
    // Each accepted kind letter reads a fixed row of MAX_FRAME_BY_KIND; any other byte gives
    // nothing, which check_frame turns into a ProtocolError.
    switch (kind) {
        case 'J':
            return MAX_FRAME_BY_KIND[0].max_payload;
        case 'H':
            return MAX_FRAME_BY_KIND[1].max_payload;
        case 'S':
            return MAX_FRAME_BY_KIND[2].max_payload;
        case 'T':
            return MAX_FRAME_BY_KIND[3].max_payload;
        case 'U':
            return MAX_FRAME_BY_KIND[4].max_payload;
        case 'D':
            return MAX_FRAME_BY_KIND[5].max_payload;
        case 'E':
            return MAX_FRAME_BY_KIND[6].max_payload;
        case 'R':
            return MAX_FRAME_BY_KIND[7].max_payload;
        case 'C':
            return MAX_FRAME_BY_KIND[8].max_payload;
        default:
            return std::nullopt;
    }
}

std::array<std::uint8_t, FRAME_HEADER_SIZE> encode_frame_header(char kind,
                                                                std::size_t length) noexcept {
    // Only the low 32 bits are encoded; send_frame checks the length against the table first. For
    // example 300 becomes 00 00 01 2C.
    const auto n = static_cast<std::uint32_t>(length);
    return {static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(n >> 24),
            static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}

void check_frame(char kind, std::size_t length) {
    const auto limit = max_frame_size(kind);
    if (!limit) throw ProtocolError(KIND_NOT_ALLOWED);
    if (length > *limit) throw ProtocolError(FRAME_TOO_LARGE);
}

void recv_exact(Stream& stream, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t got = stream.read_some(out.subspan(done));
        // read_some returning 0 means the peer closed; short reads just loop for the rest.
        if (got == 0) throw ConnectionError(CONNECTION_CLOSED);
        done += got;
    }
}

Bytes recv_exact(Stream& stream, std::size_t n) {
    Bytes out(n);
    recv_exact(stream, std::span<std::uint8_t>(out));
    return out;
}

void PlainFrames::write_frame(char kind, ByteView payload, std::mutex* send_mutex) {
    const auto header = encode_frame_header(kind, payload.size());
    // The lock covers the whole gathered write, so frames sent from several threads never
    // interleave on the wire.
    if (send_mutex != nullptr) {
        std::lock_guard lock(*send_mutex);
        stream_.write_all_gather(header, payload);
    } else {
        stream_.write_all_gather(header, payload);
    }
}

namespace {

// Reads a frame header: kind and announced length.
std::pair<char, std::size_t> _read_header(Stream& stream) {
    std::array<std::uint8_t, FRAME_HEADER_SIZE> header{};
    recv_exact(stream, header);
    const char kind = static_cast<char>(header[0]);
    const std::size_t length = (std::size_t{header[1]} << 24) | (std::size_t{header[2]} << 16) |
                               (std::size_t{header[3]} << 8) | std::size_t{header[4]};
    return {kind, length};
}

// Reads a payload whose header passed its checks.
void _read_payload(Stream& stream, char kind, std::size_t length, Frame& out) {
    out.kind = kind;
    // Memory follows the bytes that actually arrive: a peer that announces 12 MiB and sends
    // nothing costs at most one read block (or the buffer a previous frame already left).
    std::size_t filled = 0;
    // For 12 MiB and a fresh buffer: 64 KiB, then 128 KiB doubling up to 8 MiB, then capped at 12
    // MiB, nine reads in all. A length of 0 resizes to 0, reads nothing and stops.
    std::size_t target = std::min(length, std::max(out.payload.capacity(), READ_BLOCK));
    for (;;) {
        out.payload.resize(target);
        // Only the part added this round is read; the bytes already received stay in place across
        // the resize.
        recv_exact(stream, std::span<std::uint8_t>(out.payload).subspan(filled));
        filled = target;
        if (filled == length) break;
        target = std::min(length, target * 2);
    }
}

}  // namespace

void PlainFrames::read_frame(Frame& out) {
    const auto [kind, length] = _read_header(stream_);
    // The announced length is untrusted: it is checked before anything is allocated or read.
    check_frame(kind, length);
    _read_payload(stream_, kind, length, out);
}

Frame recv_frame_of_kind(Stream& stream, char kind, std::string_view refusal) {
    const auto [got, length] = _read_header(stream);
    // The kind is compared before the table check, so a wrong kind gets the caller's refusal text.
    if (got != kind) throw ProtocolError(std::string(refusal));
    check_frame(got, length);
    Frame frame;
    _read_payload(stream, got, length, frame);
    return frame;
}

void send_frame(Stream& stream, char kind, ByteView payload, std::mutex* send_mutex) {
    // Wraps the stream in a PlainFrames for this one call.
    PlainFrames io(stream);
    send_frame(io, kind, payload, send_mutex);
}

Frame recv_frame(Stream& stream) {
    PlainFrames io(stream);
    return recv_frame(io);
}

void send_frame(FrameIO& io, char kind, ByteView payload, std::mutex* send_mutex) {
    check_frame(kind, payload.size());
    io.write_frame(kind, payload, send_mutex);
}

Frame recv_frame(FrameIO& io) {
    Frame frame;
    recv_frame(io, frame);
    return frame;
}

void recv_frame(FrameIO& io, Frame& out) {
    io.read_frame(out);
    // A secure channel hands back the decrypted inner frame, which must pass the same table.
    check_frame(out.kind, out.payload.size());
}

std::string encode_json(const nlohmann::json& message) {
    // No indentation and no ASCII escaping; invalid UTF-8 in strings is replaced with U+FFFD
    // instead of throwing.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void send_json(FrameIO& io, const nlohmann::json& message, std::mutex* send_mutex) {
    const std::string text = encode_json(message);
    send_frame(io, 'J', as_bytes(text), send_mutex);
}

nlohmann::json recv_json_payload(ByteView payload) {
    const std::string_view text = as_text(payload);
    if (!_shape_acceptable(text)) throw ProtocolError(INVALID_JSON);
    // The parser validates UTF-8 inside strings; any other non-ASCII byte is a syntax error.
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) throw ProtocolError(INVALID_JSON);
    return value;
}

}  // namespace ondalume
