#pragma once
// The end-to-end handshake that opens every session, on the LAN and through the relay alike.
//
// Each side sends one hello in an `H` frame: its role, its Ed25519 device key ("static_key"), a
// fresh X25519 key ("ephemeral_key"), 24 random bytes ("nonce") and an Ed25519 signature over
//     HANDSHAKE_CONTEXT "|" role "|" static_key "|" ephemeral_key "|" nonce
// (the texts exactly as they stand in the hello). The controller speaks first; the host answers
// only after the controller's hello validated. Both sides then derive two ChaCha20-Poly1305
// keys with HKDF-SHA256 from the X25519 secret, salted with the SHA-256 of a transcript of both
// hellos, so any member changed in transit (a relay rewriting a hello) leaves the two sides
// with different keys and the first sealed frame fails authentication.
//
// The pure cores (build_hello, validate_hello, handshake_transcript, derive_session_keys) take
// values and return values; open_secure_controller/open_secure_host run them over a Stream.
// Every failure is a ProtocolError with the user-facing text; nothing is answered on the wire.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/bytes.hpp"
#include "protocol/stream.hpp"
#include "security/crypto.hpp"
#include "security/secure_channel.hpp"

namespace ondalume {

// The protocol label: first element of the signed text, HKDF info, and prefix of the
// associated data of every sealed frame. Never sent on the wire.
inline constexpr std::string_view HANDSHAKE_CONTEXT = "ONDALUME-E2E-V1";
inline constexpr int HANDSHAKE_VERSION = 1;

inline constexpr std::string_view ROLE_CONTROLLER = "controller";
inline constexpr std::string_view ROLE_HOST = "host";

inline constexpr std::size_t HELLO_NONCE_SIZE = 24;
using HelloNonce = std::array<std::uint8_t, HELLO_NONCE_SIZE>;

inline constexpr const char* HANDSHAKE_INCOMPATIBLE = "Handshake E2E incompatível";
inline constexpr const char* HANDSHAKE_KEY_MISMATCH =
    "A identidade do computador remoto não corresponde ao relay";
inline constexpr const char* HANDSHAKE_BAD_SIGNATURE = "Assinatura do handshake E2E inválida";
inline constexpr const char* HANDSHAKE_NO_ANSWER = "Resposta de handshake E2E ausente";
inline constexpr const char* HANDSHAKE_MISSING = "Handshake E2E ausente";

// The bytes each side signs: label|role|static_key|ephemeral_key|nonce.
std::string hello_signed_text(std::string_view role, std::string_view static_key,
                              std::string_view ephemeral_key, std::string_view nonce);

// The hello object: version, role, static_key, ephemeral_key, nonce, signature (base64url).
nlohmann::json build_hello(std::string_view role, const Ed25519PrivateKey& identity,
                           const X25519PrivateKey& ephemeral, const HelloNonce& nonce);

struct ValidatedHello {
    std::string static_key;  // the peer's Ed25519 key as the base64url text it sent
    Key32 ephemeral_key{};   // the peer's raw X25519 public key
};

// Checks a received hello, in this order:
//  1. version 1 and role == expected_role, else HANDSHAKE_INCOMPATIBLE (also for a hello that
//     is not an object or whose version/role are missing or of another type);
//  2. when expected_key holds a non-empty text, static_key must equal it (constant time), else
//     HANDSHAKE_KEY_MISMATCH;
//  3. static_key, ephemeral_key, nonce and signature must be base64url strings of 32, 32, 24
//     and 64 bytes and the signature must verify over the signed text; else
//     HANDSHAKE_BAD_SIGNATURE (a member missing or of another type included).
ValidatedHello validate_hello(const nlohmann::json& hello, std::string_view expected_role,
                              const std::optional<std::string>& expected_key);

// {"controller":<hello>,"host":<hello>} with members sorted at every level, no spaces, every
// non-ASCII character escaped as \uXXXX (lower-case hex, surrogate pairs above U+FFFF), as
// UTF-8 bytes. Each hello is taken as held: own as built, the peer's as parsed, unknown
// members included.
std::string handshake_transcript(const nlohmann::json& controller_hello,
                                 const nlohmann::json& host_hello);

struct SessionKeys {
    Key32 controller_to_host{};
    Key32 host_to_controller{};

    SessionKeys() = default;
    SessionKeys(const SessionKeys&) = default;
    SessionKeys& operator=(const SessionKeys&) = default;
    ~SessionKeys();
};

// HKDF-SHA256(ikm = X25519(own, peer), salt = SHA-256(transcript), info = HANDSHAKE_CONTEXT,
// 64 bytes): bytes 0-31 controller-to-host, 32-63 host-to-controller. Throws ProtocolError
// HANDSHAKE_INCOMPATIBLE for a peer key that gives no usable (all-zero) shared secret.
SessionKeys derive_session_keys(const X25519PrivateKey& own_ephemeral, ByteView peer_ephemeral,
                                const nlohmann::json& controller_hello,
                                const nlohmann::json& host_hello);

// Controller side: sends its hello first, then expects the host's hello (a first frame of
// another kind fails with HANDSHAKE_NO_ANSWER) and validates it against expected_host_key
// (the known-peers pin, or the key the relay reported; absent or empty for none).
// The returned channel keeps a reference to stream, which must outlive it.
std::unique_ptr<SecureChannel> open_secure_controller(
    Stream& stream, const Ed25519PrivateKey& identity_key,
    const std::optional<std::string>& expected_host_key);

// Host side: expects the controller's hello first (another kind fails with
// HANDSHAKE_MISSING), validates it against expected_controller_key, and only then makes its
// ephemeral key and answers. A refused hello gets no answer. Same ownership as above.
std::unique_ptr<SecureChannel> open_secure_host(
    Stream& stream, const Ed25519PrivateKey& identity_key,
    const std::optional<std::string>& expected_controller_key);

}  // namespace ondalume
