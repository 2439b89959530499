#pragma once
// Signing helpers shared by the update tests: a manifest signed the way the maker's tool signs.

#include <string>

#include <nlohmann/json.hpp>

#include "security/base64url.hpp"
#include "security/crypto.hpp"
#include "updates/canonical_json.hpp"

namespace ondalume::test {

inline std::string public_key_text(const Ed25519PrivateKey& key) {
    const auto raw = key.public_raw();
    return base64url_encode(raw);
}

inline nlohmann::json signed_copy(nlohmann::json manifest, const Ed25519PrivateKey& key) {
    const auto signature = key.sign(as_bytes(canonical_manifest(manifest)));
    manifest["signature"] = base64url_encode(signature);
    return manifest;
}

}  // namespace ondalume::test
