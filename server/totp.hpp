#pragma once
// One-time codes for technician MFA: HOTP (RFC 4226) over HMAC-SHA-1 and TOTP (RFC 6238) with
// 30-second steps and 6 digits, the settings every authenticator app uses by default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/bytes.hpp"

namespace ondalume {

inline constexpr std::int64_t TOTP_STEP_SECONDS = 30;
inline constexpr int TOTP_DIGITS = 6;
// Steps accepted on either side of the current one (clock drift, a code typed at a boundary).
inline constexpr int TOTP_TOLERANCE = 1;

// HOTP value with `digits` decimal digits, leading zeros kept. digits from 1 to 9.
std::string hotp(ByteView secret, std::uint64_t counter, int digits = TOTP_DIGITS);

// The step that contains unix_time.
std::int64_t totp_step(std::int64_t unix_time) noexcept;

// TOTP code for unix_time.
std::string totp_code(ByteView secret, std::int64_t unix_time, int digits = TOTP_DIGITS);

// The step (within `tolerance` steps of now) whose code equals `code`, compared in constant
// time; nullopt when none does or code is not six digits. When two steps match, the later wins.
std::optional<std::int64_t> totp_match(ByteView secret, std::string_view code, std::int64_t now,
                                       int tolerance = TOTP_TOLERANCE);

// otpauth://totp/ URI for authenticator apps (issuer and account name escaped).
std::string otpauth_uri(std::string_view issuer, std::string_view account, ByteView secret);

}  // namespace ondalume
