#include "security/handshake.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "protocol/errors.hpp"
#include "protocol/frame.hpp"
#include "security/base64url.hpp"

namespace ondalume {

namespace {

constexpr std::size_t SESSION_KEYS_SIZE = 64;

const nlohmann::json* _member(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// A member that must be a string; anything else fails with the given message.
const std::string& _string_member(const nlohmann::json& object, const char* name,
                                  const char* failure) {
    const nlohmann::json* value = _member(object, name);
    if (value == nullptr || !value->is_string()) throw ProtocolError(failure);
    return value->get_ref<const std::string&>();
}

// Decodes a base64url member of an exact size, else HANDSHAKE_BAD_SIGNATURE.
Bytes _decode_exact(const std::string& text, std::size_t size) {
    Bytes raw;
    try {
        raw = base64url_decode(text);
    } catch (const std::invalid_argument&) {
        throw ProtocolError(HANDSHAKE_BAD_SIGNATURE);
    }
    if (raw.size() != size) throw ProtocolError(HANDSHAKE_BAD_SIGNATURE);
    return raw;
}

// A hello payload that is not UTF-8 JSON comes from a peer that does not speak this protocol.
nlohmann::json _parse_hello(const Frame& frame) {
    try {
        return recv_json_payload(frame.payload);
    } catch (const ProtocolError&) {
        throw ProtocolError(HANDSHAKE_INCOMPATIBLE);
    }
}

void _send_hello(Stream& stream, const nlohmann::json& hello) {
    const std::string text = hello.dump();  // compact; every member is ASCII
    send_frame(stream, 'H', as_bytes(text));
}

}  // namespace

SessionKeys::~SessionKeys() {
    wipe(controller_to_host);
    wipe(host_to_controller);
}

std::string hello_signed_text(std::string_view role, std::string_view static_key,
                              std::string_view ephemeral_key, std::string_view nonce) {
    std::string text;
    text.reserve(HANDSHAKE_CONTEXT.size() + role.size() + static_key.size() + ephemeral_key.size() +
                 nonce.size() + 4);
    text.append(HANDSHAKE_CONTEXT);
    text.push_back('|');
    text.append(role);
    text.push_back('|');
    text.append(static_key);
    text.push_back('|');
    text.append(ephemeral_key);
    text.push_back('|');
    text.append(nonce);
    return text;
}

nlohmann::json build_hello(std::string_view role, const Ed25519PrivateKey& identity,
                           const X25519PrivateKey& ephemeral, const HelloNonce& nonce) {
    const std::string static_key = base64url_encode(identity.public_raw());
    const std::string ephemeral_key = base64url_encode(ephemeral.public_raw());
    const std::string nonce_text = base64url_encode(nonce);
    const Signature64 signature =
        identity.sign(as_bytes(hello_signed_text(role, static_key, ephemeral_key, nonce_text)));

    nlohmann::json hello = nlohmann::json::object();
    hello["version"] = HANDSHAKE_VERSION;
    hello["role"] = std::string(role);
    hello["static_key"] = static_key;
    hello["ephemeral_key"] = ephemeral_key;
    hello["nonce"] = nonce_text;
    hello["signature"] = base64url_encode(signature);
    return hello;
}

ValidatedHello validate_hello(const nlohmann::json& hello, std::string_view expected_role,
                              const std::optional<std::string>& expected_key) {
    // 1. The peer speaks this version, in the role this side expects.
    if (!hello.is_object()) throw ProtocolError(HANDSHAKE_INCOMPATIBLE);
    const nlohmann::json* version = _member(hello, "version");
    if (version == nullptr || !version->is_number() || *version != HANDSHAKE_VERSION) {
        throw ProtocolError(HANDSHAKE_INCOMPATIBLE);
    }
    const nlohmann::json* role = _member(hello, "role");
    if (role == nullptr || !role->is_string() ||
        role->get_ref<const std::string&>() != expected_role) {
        throw ProtocolError(HANDSHAKE_INCOMPATIBLE);
    }

    // 2. The device is the one pinned (by the known-peers store or by the relay).
    const std::string& static_key = _string_member(hello, "static_key", HANDSHAKE_BAD_SIGNATURE);
    if (expected_key && !expected_key->empty() &&
        !constant_time_equal(std::string_view(static_key), std::string_view(*expected_key))) {
        throw ProtocolError(HANDSHAKE_KEY_MISMATCH);
    }

    // 3. The hello is signed by that device, over the texts as received.
    const std::string& ephemeral_key =
        _string_member(hello, "ephemeral_key", HANDSHAKE_BAD_SIGNATURE);
    const std::string& nonce = _string_member(hello, "nonce", HANDSHAKE_BAD_SIGNATURE);
    const std::string& signature = _string_member(hello, "signature", HANDSHAKE_BAD_SIGNATURE);
    const Bytes static_raw = _decode_exact(static_key, 32);
    const Bytes ephemeral_raw = _decode_exact(ephemeral_key, 32);
    _decode_exact(nonce, HELLO_NONCE_SIZE);
    const Bytes signature_raw = _decode_exact(signature, 64);
    const std::string signed_text =
        hello_signed_text(expected_role, static_key, ephemeral_key, nonce);
    if (!ed25519_verify(static_raw, as_bytes(signed_text), signature_raw)) {
        throw ProtocolError(HANDSHAKE_BAD_SIGNATURE);
    }

    ValidatedHello result;
    result.static_key = static_key;
    std::copy(ephemeral_raw.begin(), ephemeral_raw.end(), result.ephemeral_key.begin());
    return result;
}

std::string handshake_transcript(const nlohmann::json& controller_hello,
                                 const nlohmann::json& host_hello) {
    // nlohmann::json keeps object members in a sorted map (byte order of UTF-8, which is code
    // point order); the compact dump has no spaces, and ensure_ascii writes every non-ASCII
    // character as lower-case \uXXXX, using surrogate pairs above U+FFFF.
    nlohmann::json transcript = nlohmann::json::object();
    transcript["controller"] = controller_hello;
    transcript["host"] = host_hello;
    try {
        return transcript.dump(-1, ' ', true, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        // Only a hello built in memory with broken UTF-8 can get here; parsed ones cannot.
        throw ProtocolError(HANDSHAKE_INCOMPATIBLE);
    }
}

SessionKeys derive_session_keys(const X25519PrivateKey& own_ephemeral, ByteView peer_ephemeral,
                                const nlohmann::json& controller_hello,
                                const nlohmann::json& host_hello) {
    Key32 shared{};
    try {
        shared = own_ephemeral.derive(peer_ephemeral);
    } catch (const std::runtime_error&) {
        throw ProtocolError(HANDSHAKE_INCOMPATIBLE);
    }
    const std::string transcript = handshake_transcript(controller_hello, host_hello);
    const Digest32 salt = sha256(as_bytes(transcript));
    Bytes okm;
    try {
        okm = hkdf_sha256(shared, salt, as_bytes(HANDSHAKE_CONTEXT), SESSION_KEYS_SIZE);
    } catch (...) {
        wipe(shared);
        throw;
    }
    wipe(shared);

    SessionKeys keys;
    std::copy(okm.begin(), okm.begin() + 32, keys.controller_to_host.begin());
    std::copy(okm.begin() + 32, okm.end(), keys.host_to_controller.begin());
    wipe(okm);
    return keys;
}

std::unique_ptr<SecureChannel> open_secure_controller(
    Stream& stream, const Ed25519PrivateKey& identity_key,
    const std::optional<std::string>& expected_host_key) {
    const X25519PrivateKey ephemeral = X25519PrivateKey::generate();
    HelloNonce nonce{};
    random_fill(nonce);
    const nlohmann::json own_hello = build_hello(ROLE_CONTROLLER, identity_key, ephemeral, nonce);
    _send_hello(stream, own_hello);

    const Frame reply = recv_frame_of_kind(stream, 'H', HANDSHAKE_NO_ANSWER);
    const nlohmann::json host_hello = _parse_hello(reply);
    const ValidatedHello peer = validate_hello(host_hello, ROLE_HOST, expected_host_key);

    const SessionKeys keys =
        derive_session_keys(ephemeral, peer.ephemeral_key, own_hello, host_hello);
    return std::make_unique<SecureChannel>(stream, keys.controller_to_host, keys.host_to_controller,
                                           peer.static_key);
}

std::unique_ptr<SecureChannel> open_secure_host(
    Stream& stream, const Ed25519PrivateKey& identity_key,
    const std::optional<std::string>& expected_controller_key) {
    // Nothing but a handshake hello is read before the handshake, not even its payload.
    const Frame first = recv_frame_of_kind(stream, 'H', HANDSHAKE_MISSING);
    const nlohmann::json controller_hello = _parse_hello(first);
    // Validated before anything is generated or answered: a refused hello gets no reply.
    const ValidatedHello peer =
        validate_hello(controller_hello, ROLE_CONTROLLER, expected_controller_key);

    const X25519PrivateKey ephemeral = X25519PrivateKey::generate();
    HelloNonce nonce{};
    random_fill(nonce);
    const nlohmann::json own_hello = build_hello(ROLE_HOST, identity_key, ephemeral, nonce);
    _send_hello(stream, own_hello);

    const SessionKeys keys =
        derive_session_keys(ephemeral, peer.ephemeral_key, controller_hello, own_hello);
    return std::make_unique<SecureChannel>(stream, keys.host_to_controller, keys.controller_to_host,
                                           peer.static_key);
}

}  // namespace ondalume
