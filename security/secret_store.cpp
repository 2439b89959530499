/*
 * Seals and opens secrets at rest with ChaCha20-Poly1305 under a data key obtained from a
 * SecretKeyStore. protect_secret asks the store for its current scheme, fetches that scheme's key
 * (creating it if needed) and returns scheme-prefixed base64url text. unprotect_secret splits off
 * the prefix and returns plain payloads as decoded. For other schemes it fetches the existing key
 * without creating one. SchemeStore fixes the scheme reported for new secrets while forwarding key
 * requests, and default_key_file_path locates the key file from the environment.
 */
#include "security/secret_store.hpp"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <pwd.h>
#include <unistd.h>

#include "security/base64url.hpp"

namespace ondalume {
namespace {

const char* const INCOMPATIBLE_FORMAT = "Formato de segredo incompatível";
const char* const CANNOT_OPEN = "Não foi possível abrir a identidade protegida";

// The data key is copied out of the store for one operation and wiped right after.
struct ScopedKey {
    // Wiping in the destructor clears the copy on every exit path, exceptions from sealing or
    // opening included.
    Key32 key{};
    ~ScopedKey() { wipe(key); }
};

class SchemeStore final : public SecretKeyStore {
public:
    SchemeStore(std::shared_ptr<SecretKeyStore> inner, std::string scheme)
        : inner_(std::move(inner)), scheme_(std::move(scheme)) {}

    std::string scheme() const override { return scheme_; }
    // Every scheme is forwarded, not only scheme_, so secrets sealed under other schemes still
    // open.
    Key32 data_key(std::string_view scheme, bool create) override {
        return inner_->data_key(scheme, create);
    }

private:
    std::shared_ptr<SecretKeyStore> inner_;
    std::string scheme_;
};

}  // namespace

std::shared_ptr<SecretKeyStore> with_protection_scheme(std::shared_ptr<SecretKeyStore> inner,
                                                       std::string scheme) {
    // A null inner is refused here rather than at the first key request.
    if (!inner) {
        throw std::logic_error("with_protection_scheme needs a store");
    }
    return std::make_shared<SchemeStore>(std::move(inner), std::move(scheme));
}

std::filesystem::path default_key_file_path() {
    // Relative values are invalid for XDG variables and are ignored, as the base-directory rules
    // ask.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != 0) {
        const std::filesystem::path base(config);
        // A relative XDG_CONFIG_HOME falls through to the home-directory path.
        if (base.is_absolute()) {
            return base / "ondalume" / "data.key";
        }
    }
    std::filesystem::path home;
    if (const char* env_home = std::getenv("HOME"); env_home != nullptr && *env_home != 0) {
        home = env_home;
    } else if (const passwd* entry = ::getpwuid(::getuid());
               entry != nullptr && entry->pw_dir != nullptr) {
        home = entry->pw_dir;
    } else {
        throw std::runtime_error("Não foi possível localizar a pasta pessoal do usuário");
    }
    return home / ".config" / "ondalume" / "data.key";
}

std::string protect_secret(ByteView secret, SecretKeyStore& store) {
    const std::string scheme = store.scheme();
    // create is true, so sealing may create the scheme's first key.
    const ScopedKey data_key{store.data_key(scheme, true)};

    // nonce || ciphertext || tag; the scheme is the associated data, so a payload cannot be
    // relabelled to another scheme and still open.
    Bytes sealed(ChaCha20Poly1305::NONCE_SIZE + secret.size() + ChaCha20Poly1305::TAG_SIZE);
    const std::span<std::uint8_t> nonce(sealed.data(), ChaCha20Poly1305::NONCE_SIZE);
    // Each call draws a fresh random nonce, stored at the front of sealed.
    random_fill(nonce);
    ChaCha20Poly1305 aead(data_key.key);
    const ByteView parts[] = {secret};
    // Ciphertext and tag are written after the nonce, filling sealed exactly.
    aead.seal_into(nonce, as_bytes(scheme), parts,
                   std::span<std::uint8_t>(sealed).subspan(ChaCha20Poly1305::NONCE_SIZE));
    return scheme + ":" + base64url_encode(sealed);
}

Bytes unprotect_secret(std::string_view protected_text, SecretKeyStore& store) {
    const auto colon = protected_text.find(':');
    if (colon == std::string_view::npos) {
        throw std::runtime_error(INCOMPATIBLE_FORMAT);
    }
    const std::string_view scheme = protected_text.substr(0, colon);
    const std::string_view payload = protected_text.substr(colon + 1);

    Bytes decoded;
    // The scheme is checked before decoding, so an unknown scheme gives INCOMPATIBLE_FORMAT even
    // when the payload is also bad.
    if (scheme != SCHEME_PLAIN && scheme != SCHEME_SECRET_SERVICE && scheme != SCHEME_KEY_FILE) {
        throw std::runtime_error(INCOMPATIBLE_FORMAT);
    }
    try {
        decoded = base64url_decode(payload);
    } catch (const std::invalid_argument&) {
        throw std::runtime_error(CANNOT_OPEN);
    }
    if (scheme == SCHEME_PLAIN) {
        return decoded;
    }

    // Too short to hold nonce and tag; refusing it keeps sealed.size() - TAG_SIZE from wrapping
    // below zero. With a 16-byte tag, 27 bytes are refused and 28 open to an empty secret.
    if (decoded.size() < ChaCha20Poly1305::NONCE_SIZE + ChaCha20Poly1305::TAG_SIZE) {
        throw std::runtime_error(CANNOT_OPEN);
    }
    // create is false, so opening never makes a new key.
    const ScopedKey data_key{store.data_key(scheme, false)};
    const ByteView all(decoded);
    const ByteView nonce = all.first(ChaCha20Poly1305::NONCE_SIZE);
    const ByteView sealed = all.subspan(ChaCha20Poly1305::NONCE_SIZE);
    Bytes secret(sealed.size() - ChaCha20Poly1305::TAG_SIZE);
    ChaCha20Poly1305 aead(data_key.key);
    if (!aead.open_into(nonce, as_bytes(scheme), sealed, secret)) {
        // The output buffer is wiped on failure, so nothing written into it is left behind.
        wipe(secret);
        throw std::runtime_error(CANNOT_OPEN);
    }
    return secret;
}

}  // namespace ondalume
