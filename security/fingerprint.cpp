#include "security/fingerprint.hpp"

#include "security/base64url.hpp"
#include "security/crypto.hpp"

namespace ondalume {

std::string fingerprint(ByteView raw_key) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    const Digest32 digest = sha256(raw_key);
    std::string out;
    out.reserve(FINGERPRINT_LENGTH);
    // 20 hex digits are the first 10 digest bytes; a "-" after every fourth digit but the last.
    for (std::size_t i = 0; i < 10; ++i) {
        if (i > 0 && i % 2 == 0) out.push_back('-');
        out.push_back(DIGITS[digest[i] >> 4]);
        out.push_back(DIGITS[digest[i] & 0x0F]);
    }
    return out;
}

std::string fingerprint_of_text(std::string_view base64url_key) {
    return fingerprint(base64url_decode(base64url_key));
}

}  // namespace ondalume
