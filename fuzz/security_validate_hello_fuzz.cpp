// Hello payloads from a hostile peer: parse, validate for both roles (with and without a pin)
// and serialise into a transcript. Only ProtocolError may come out; anything else is a bug.
//
// The first byte picks the mode: even - the bytes are the payload itself; odd - the bytes are
// edits (position, value) applied to a correctly signed hello, so validation gets past the
// cheap checks and reaches decoding and signature verification.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/errors.hpp"
#include "protocol/frame.hpp"
#include "security/base64url.hpp"
#include "security/crypto.hpp"
#include "security/handshake.hpp"

namespace {

using namespace ondalume;

struct Fixture {
    Ed25519PrivateKey identity = Ed25519PrivateKey::from_raw(Bytes(32, 0x11));
    std::string pin = base64url_encode(identity.public_raw());
    std::string valid_text;
    Fixture() {
        HelloNonce nonce{};
        nonce.fill(0x33);
        valid_text = build_hello(ROLE_CONTROLLER, identity,
                                 X25519PrivateKey::from_raw(Bytes(32, 0x22)), nonce)
                         .dump();
    }
};

void exercise(ByteView payload, const Fixture& fixture) {
    nlohmann::json hello;
    try {
        hello = recv_json_payload(payload);
    } catch (const ProtocolError&) {
        return;
    }
    for (const std::string_view role : {ROLE_CONTROLLER, ROLE_HOST}) {
        for (const auto& pin : {std::optional<std::string>(), std::optional(fixture.pin)}) {
            try {
                validate_hello(hello, role, pin);
            } catch (const ProtocolError&) {
            }
        }
    }
    // The transcript is the peer's hello re-serialised: it must never fail on a parsed value.
    if (handshake_transcript(hello, hello).empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Fixture fixture;
    if (size == 0 || size > 65536) return 0;  // the H frame limit
    if ((data[0] & 1) == 0) {
        exercise(ByteView(data + 1, size - 1), fixture);
        return 0;
    }
    std::string text = fixture.valid_text;
    for (std::size_t i = 1; i + 1 < size; i += 2) {
        const std::size_t at = data[i] % (text.size() + 1);
        if (at == text.size()) {
            text.push_back(static_cast<char>(data[i + 1]));
        } else {
            text[at] = static_cast<char>(data[i + 1]);
        }
    }
    exercise(as_bytes(text), fixture);
    return 0;
}
