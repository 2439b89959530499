#pragma once
// Secrets of the relay: random tokens and codes, their stored digests, constant-time
// comparison, and the text checks applied to identifiers and keys from the wire.
//
// Tokens (access, device, session) never reach the database in the clear: only their SHA-256
// digest is stored, so a copy of the database does not let anyone act as a device or technician.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/bytes.hpp"
#include "security/base64url.hpp"

namespace ondalume {

using TokenDigest = std::array<std::uint8_t, 32>;

// Length in bytes of the randomness behind access and device tokens and session tokens.
inline constexpr std::size_t TOKEN_BYTES = 32;
inline constexpr std::size_t SESSION_TOKEN_BYTES = 24;
// Enrollment codes: 20 random bytes written as 32 base32 characters (at least 24 are required
// by the clients).
inline constexpr std::size_t ENROLLMENT_CODE_BYTES = 20;
inline constexpr std::size_t MIN_ENROLLMENT_CODE = 24;
// TOTP secrets: 20 bytes, the size RFC 4226 recommends for HMAC-SHA-1.
inline constexpr std::size_t TOTP_SECRET_BYTES = 20;

// Must be called once before anything below (idempotent). Throws std::runtime_error when
// libsodium cannot start.
void init_secrets();

Bytes random_secret(std::size_t size);
// URL-safe base64 without padding of `bytes` random bytes.
std::string random_token(std::size_t bytes = TOKEN_BYTES);

TokenDigest digest_token(std::string_view token);
bool same_digest(const TokenDigest& a, const TokenDigest& b) noexcept;
// Constant-time text comparison; the length is not secret.
bool same_text(std::string_view a, std::string_view b) noexcept;
void wipe_text(std::string& text) noexcept;

// base64url_encode: security/base64url.hpp, the one both ends link.
// nullopt for text that is not unpadded base64url. Named apart from the client's throwing
// base64url_decode (security/base64url.hpp): both link into one program, and a shared name
// would let the linker hand either one to every caller.
std::optional<Bytes> parse_base64url(std::string_view text);

// RFC 4648 base32, upper case, without padding (the form authenticator apps read).
std::string base32_encode(ByteView data);
// Accepts either case and ignores blanks and "=" padding; nullopt for other characters.
std::optional<Bytes> base32_decode(std::string_view text);

std::string make_enrollment_code();
// The form in which a presented code is compared: blanks and "-" removed, upper case.
std::string normalize_enrollment_code(std::string_view code);

// 16 characters from an alphabet without look-alike characters (no 0/O, 1/l/I).
std::string make_provisional_password();

std::string trim(std::string_view text);
std::string lower_ascii(std::string_view text);

// Nine decimal digits.
bool is_device_id(std::string_view text) noexcept;
// base64url text of a raw 32-byte Ed25519 public key.
bool is_public_key(std::string_view text);
// Exactly six decimal digits.
bool is_otp_code(std::string_view text) noexcept;

}  // namespace ondalume
