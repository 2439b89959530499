#include "security/secure_channel.hpp"

#include <array>
#include <cstring>
#include <utility>

#include "protocol/errors.hpp"
#include "security/fingerprint.hpp"
#include "security/handshake.hpp"

namespace ondalume {

namespace {

void _put_be64(std::uint64_t value, std::uint8_t* out) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

std::uint64_t _get_be64(const std::uint8_t* in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
    return value;
}

void _put_be32(std::uint32_t value, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

// Nonce and associated data of one frame, both built from its counter bytes.
struct FrameContext {
    std::array<std::uint8_t, ChaCha20Poly1305::NONCE_SIZE> nonce{};
    std::array<std::uint8_t, HANDSHAKE_CONTEXT.size() + SECURE_COUNTER_SIZE> aad{};

    explicit FrameContext(const std::uint8_t* counter) {
        std::memcpy(nonce.data() + 4, counter, SECURE_COUNTER_SIZE);
        std::memcpy(aad.data(), HANDSHAKE_CONTEXT.data(), HANDSHAKE_CONTEXT.size());
        std::memcpy(aad.data() + HANDSHAKE_CONTEXT.size(), counter, SECURE_COUNTER_SIZE);
    }
};

}  // namespace

SecureChannel::SecureChannel(Stream& stream, ByteView send_key, ByteView receive_key,
                             std::string peer_public_key)
    : stream_(stream),
      plain_(stream),
      peer_public_key_(std::move(peer_public_key)),
      peer_fingerprint_(fingerprint_of_text(peer_public_key_)),
      send_aead_(send_key),
      receive_aead_(receive_key) {}

SecureChannel::~SecureChannel() = default;

std::uint64_t SecureChannel::send_count() const {
    std::lock_guard lock(counter_mutex_);
    return send_counter_;
}

std::uint64_t SecureChannel::_take_send_counter() {
    std::lock_guard lock(counter_mutex_);
    return send_counter_++;
}

void SecureChannel::write_frame(char kind, ByteView payload, std::mutex* send_mutex) {
    if (kind == 'E') throw ProtocolError(SECURE_NESTED_E);
    if (send_mutex != nullptr) {
        std::lock_guard lock(*send_mutex);
        _seal_and_write(kind, payload);
    } else {
        _seal_and_write(kind, payload);
    }
}

void SecureChannel::_seal_and_write(char kind, ByteView payload) {
    const std::size_t sealed_size = 1 + payload.size() + ChaCha20Poly1305::TAG_SIZE;
    const std::size_t e_length = SECURE_COUNTER_SIZE + sealed_size;
    // Never emit an `E` frame the peer would refuse, even when a caller skipped send_frame.
    check_frame('E', e_length);
    const std::size_t total = FRAME_HEADER_SIZE + e_length;

    std::lock_guard lock(tx_mutex_);
    if (tx_buffer_.size() < total) tx_buffer_.resize(total);
    std::uint8_t* frame = tx_buffer_.data();
    frame[0] = static_cast<std::uint8_t>('E');
    _put_be32(static_cast<std::uint32_t>(e_length), frame + 1);
    std::uint8_t* counter = frame + FRAME_HEADER_SIZE;
    _put_be64(_take_send_counter(), counter);

    const FrameContext context(counter);
    const std::uint8_t kind_byte = static_cast<std::uint8_t>(kind);
    const ByteView parts[] = {ByteView(&kind_byte, 1), payload};
    send_aead_.seal_into(context.nonce, context.aad, parts,
                         std::span<std::uint8_t>(counter + SECURE_COUNTER_SIZE, sealed_size));
    stream_.write_all(std::span<const std::uint8_t>(frame, total));
}

void SecureChannel::read_frame(Frame& out) {
    // The plain codec checks the header against the kind table before reading any payload
    // (an announced oversized frame costs nothing) and grows the buffer only as bytes arrive.
    plain_.read_frame(out);
    if (out.kind != 'E' || out.payload.size() < MIN_SECURE_PAYLOAD) {
        throw ProtocolError(SECURE_INVALID_FRAME);
    }
    const std::size_t length = out.payload.size();
    std::uint8_t* data = out.payload.data();

    const std::uint64_t expected = recv_counter_.load(std::memory_order_relaxed);
    if (_get_be64(data) != expected) throw ProtocolError(SECURE_BAD_SEQUENCE);

    const FrameContext context(data);
    std::span<std::uint8_t> sealed(data + SECURE_COUNTER_SIZE, length - SECURE_COUNTER_SIZE);
    if (!receive_aead_.open_into(context.nonce, context.aad, sealed, sealed)) {
        // What was decrypted is keystream mixed with forged bytes: do not leave it around.
        wipe(out.payload);
        throw ProtocolError(SECURE_AUTH_FAILED);
    }
    recv_counter_.store(expected + 1, std::memory_order_relaxed);

    // Plaintext is kind || payload at offset 8; move the payload to the front of the buffer.
    const std::size_t inner_size = length - MIN_SECURE_PAYLOAD;
    out.kind = static_cast<char>(data[SECURE_COUNTER_SIZE]);
    std::memmove(data, data + SECURE_COUNTER_SIZE + 1, inner_size);
    out.payload.resize(inner_size);
}

}  // namespace ondalume
