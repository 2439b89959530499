#pragma once
// Thin wrappers over OpenSSL 3 for the primitives the system uses. Raw 32-byte keys everywhere.
// Every function throws std::runtime_error when OpenSSL itself fails (out of memory, bad
// argument sizes); verification and decryption failures are results, not exceptions.
// Secret material is wiped (OPENSSL_cleanse) when the owning object goes away.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/bytes.hpp"

namespace ondalume {

using Key32 = std::array<std::uint8_t, 32>;
using Digest32 = std::array<std::uint8_t, 32>;
using Signature64 = std::array<std::uint8_t, 64>;

// Cryptographically secure random bytes (OpenSSL's DRBG).
void random_fill(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);
// Uniform integer in [low, high] without modulo bias.
std::uint64_t random_uniform(std::uint64_t low, std::uint64_t high);

// Constant-time comparison; different lengths compare unequal (the length is not secret).
bool constant_time_equal(ByteView a, ByteView b) noexcept;
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

// Overwrites the bytes with zeros in a way the compiler keeps.
void wipe(std::span<std::uint8_t> bytes) noexcept;

Digest32 sha256(ByteView data);

// Incremental SHA-256 for files read in chunks.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    void update(ByteView data);
    Digest32 finish();  // the object may be reused after reset()
    void reset();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Lower-case hexadecimal text of bytes.
std::string hex_lower(ByteView data);

class Ed25519PrivateKey {
public:
    Ed25519PrivateKey();  // empty; valid() is false
    ~Ed25519PrivateKey();
    Ed25519PrivateKey(const Ed25519PrivateKey&);
    Ed25519PrivateKey& operator=(const Ed25519PrivateKey&);
    Ed25519PrivateKey(Ed25519PrivateKey&&) noexcept;
    Ed25519PrivateKey& operator=(Ed25519PrivateKey&&) noexcept;

    static Ed25519PrivateKey generate();
    // Throws std::invalid_argument unless raw holds exactly 32 bytes.
    static Ed25519PrivateKey from_raw(ByteView raw);

    bool valid() const noexcept;
    Key32 raw() const;         // the 32-byte seed; wipe it after use
    Key32 public_raw() const;  // the 32-byte public key
    Signature64 sign(ByteView message) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// True only for a 32-byte key, a 64-byte signature and a valid signature.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) noexcept;

class X25519PrivateKey {
public:
    X25519PrivateKey();
    ~X25519PrivateKey();
    X25519PrivateKey(X25519PrivateKey&&) noexcept;
    X25519PrivateKey& operator=(X25519PrivateKey&&) noexcept;

    static X25519PrivateKey generate();
    static X25519PrivateKey from_raw(ByteView raw);  // 32 bytes

    Key32 public_raw() const;
    // X25519(own private, peer public). Throws std::runtime_error for a peer key that is not
    // 32 bytes or yields the all-zero shared secret.
    Key32 derive(ByteView peer_public) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// HKDF-SHA256 (RFC 5869), extract then expand.
Bytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

// ChaCha20-Poly1305 (RFC 8439) with one key, reused for many messages. The context is kept
// between calls so sealing costs no set-up. Not thread-safe: one owner at a time.
class ChaCha20Poly1305 {
public:
    static constexpr std::size_t KEY_SIZE = 32;
    static constexpr std::size_t NONCE_SIZE = 12;
    static constexpr std::size_t TAG_SIZE = 16;

    explicit ChaCha20Poly1305(ByteView key);  // 32 bytes
    ~ChaCha20Poly1305();
    ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept;
    ChaCha20Poly1305& operator=(ChaCha20Poly1305&&) noexcept;

    // Writes ciphertext of the concatenated parts followed by the tag into out, which must hold
    // the total plaintext size + TAG_SIZE bytes. The parts let a caller seal a kind byte and a
    // payload without copying them together.
    void seal_into(ByteView nonce, ByteView aad, std::span<const ByteView> plaintext_parts,
                   std::span<std::uint8_t> out);
    Bytes seal(ByteView nonce, ByteView aad, ByteView plaintext);

    // Decrypts ciphertext||tag into out (ciphertext size bytes; may alias the input).
    // Returns false when authentication fails; out is then unspecified.
    bool open_into(ByteView nonce, ByteView aad, ByteView ciphertext_and_tag,
                   std::span<std::uint8_t> out);
    std::optional<Bytes> open(ByteView nonce, ByteView aad, ByteView ciphertext_and_tag);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ondalume
