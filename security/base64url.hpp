#pragma once
// Base64url: the text form of every key, nonce and signature on the wire and on disk.
//
// Encoding uses the URL-safe alphabet of RFC 4648 ("-" and "_" in place of "+" and "/") and
// leaves the trailing "=" off. Decoding is lenient in the way peers and older files expect:
// every character outside the alphabet ("=" included) is skipped, the missing padding is
// implied, and unused low bits of the last character are ignored. A text whose count of
// alphabet characters leaves a remainder of 1 when divided by 4 cannot stand for any bytes and
// is refused with std::invalid_argument.

#include <string>
#include <string_view>

#include "protocol/bytes.hpp"

namespace ondalume {

std::string base64url_encode(ByteView data);

// Throws std::invalid_argument for a count of alphabet characters equal to 1 modulo 4.
Bytes base64url_decode(std::string_view text);

}  // namespace ondalume
