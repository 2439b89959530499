#pragma once
// SecureChannel: the sealed frame stream that every session runs on after the handshake.
//
// Each frame handed to write_frame leaves as one `E` frame whose payload is
//     counter (8 bytes, big-endian) || ChaCha20-Poly1305(kind byte || payload) || tag (16)
// with nonce = 4 zero bytes || counter and associated data = HANDSHAKE_CONTEXT || counter.
// Counters start at 0 in each direction and must arrive exactly in order: a replayed, skipped
// or reordered frame ends the connection, as does any frame that fails authentication.
//
// Ownership: the channel keeps a reference to the Stream it wraps; whoever owns the stream
// (the connection object) keeps it alive for the channel's whole life. stream() exposes it so
// callers close, shut down and set time limits exactly as on a socket.
//
// Threads: one thread reads (read_frame is not reentrant). Any number of threads may write:
// they normally pass the connection's send mutex, which is held for the whole frame; without
// one, an internal lock still keeps frames whole and in counter order.
//
// Errors (ProtocolError unless noted): "Frame E não pode ser encapsulado novamente" for an
// inner `E`; "Frame E2E inválido" for a plain frame of another kind or an `E` payload shorter
// than 25 bytes; "Sequência E2E inválida ou repetida"; "Autenticação E2E do frame falhou";
// the codec's own errors for a header outside the kind table; ConnectionError from the stream.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "protocol/bytes.hpp"
#include "protocol/frame.hpp"
#include "protocol/stream.hpp"
#include "security/crypto.hpp"

namespace ondalume {

inline constexpr std::size_t SECURE_COUNTER_SIZE = 8;
// Counter, one sealed kind byte and the tag: the payload of an `E` frame with an empty inner
// payload, and the smallest one accepted.
inline constexpr std::size_t MIN_SECURE_PAYLOAD =
    SECURE_COUNTER_SIZE + 1 + ChaCha20Poly1305::TAG_SIZE;

inline constexpr const char* SECURE_NESTED_E = "Frame E não pode ser encapsulado novamente";
inline constexpr const char* SECURE_INVALID_FRAME = "Frame E2E inválido";
inline constexpr const char* SECURE_BAD_SEQUENCE = "Sequência E2E inválida ou repetida";
inline constexpr const char* SECURE_AUTH_FAILED = "Autenticação E2E do frame falhou";

class SecureChannel final : public FrameIO {
public:
    // send_key seals outgoing frames, receive_key opens incoming ones (32 bytes each; the
    // handshake passes the two halves of its HKDF output). peer_public_key is the peer's
    // static_key text from its hello.
    SecureChannel(Stream& stream, ByteView send_key, ByteView receive_key,
                  std::string peer_public_key);
    ~SecureChannel() override;
    SecureChannel(const SecureChannel&) = delete;
    SecureChannel& operator=(const SecureChannel&) = delete;

    // Seals one frame whose kind and length already passed check_frame (send_frame does that)
    // and writes it as a single write on the stream.
    void write_frame(char kind, ByteView payload, std::mutex* send_mutex) override;

    // Reads the next `E` frame, checks its counter, opens it in place and hands back the inner
    // kind and payload (recv_frame then applies the kind table to them). out.payload's buffer
    // is reused from call to call.
    void read_frame(Frame& out) override;

    Stream& stream() override { return stream_; }

    // The peer's Ed25519 key as base64url text, and its fingerprint.
    const std::string& peer_public_key() const noexcept { return peer_public_key_; }
    const std::string& peer_fingerprint() const noexcept { return peer_fingerprint_; }

    // Frames sealed and opened so far (the next counter in each direction).
    std::uint64_t send_count() const;
    std::uint64_t recv_count() const noexcept { return recv_counter_.load(); }

private:
    std::uint64_t _take_send_counter();
    void _seal_and_write(char kind, ByteView payload);

    Stream& stream_;
    PlainFrames plain_;  // reads the `E` frames off the stream
    const std::string peer_public_key_;
    const std::string peer_fingerprint_;

    // Sending side. tx_mutex_ guards the AEAD context and the frame buffer, and is held from
    // taking the counter to the end of the write, so frames leave in counter order.
    std::mutex tx_mutex_;
    ChaCha20Poly1305 send_aead_;
    Bytes tx_buffer_;  // header || counter || ciphertext || tag, grown as needed, never shrunk
    mutable std::mutex counter_mutex_;
    std::uint64_t send_counter_ = 0;

    // Receiving side: used by the single reading thread only.
    ChaCha20Poly1305 receive_aead_;
    std::atomic<std::uint64_t> recv_counter_{0};
};

}  // namespace ondalume
