#pragma once
// Fingerprint: the display form of a public key, shown in the consent label, in
// "controller-key:" peer ids and in every known-peers record.
//
// SHA-256 of the raw key bytes, upper-case hexadecimal, first 20 digits, in five groups of four
// joined by "-" (24 characters), for example "3F2A-09C1-77D0-B4E8-1A5C".

#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/bytes.hpp"

namespace ondalume {

inline constexpr std::size_t FINGERPRINT_LENGTH = 24;

// Fingerprint of the raw key bytes (32 for every key the system uses; not checked here).
std::string fingerprint(ByteView raw_key);

// Fingerprint of a key given as base64url text (decoded first). Throws std::invalid_argument
// when the text cannot be decoded.
std::string fingerprint_of_text(std::string_view base64url_key);

}  // namespace ondalume
