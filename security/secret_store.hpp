#pragma once
// Protection of secrets at rest (the identity's private key and device token).
//
// The protected form is "<scheme>:" + base64url(nonce(12) || ChaCha20-Poly1305(secret)) under a
// 32-byte per-user data key. The scheme names where that key lives:
//   "secretservice" — the desktop keyring, reached through libsecret;
//   "keyfile"       — a file with mode 0600 outside the data folder, for desktops without one.
// The scheme name is the associated data of the seal, so a payload relabelled with another
// scheme does not open.
// "plain:" + base64url(secret) is still read (older files) and rewritten protected on save.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "protocol/bytes.hpp"
#include "security/crypto.hpp"

namespace ondalume {

// The scheme names of the protected form (the text before the colon).
inline constexpr std::string_view SCHEME_SECRET_SERVICE = "secretservice";
inline constexpr std::string_view SCHEME_KEY_FILE = "keyfile";
inline constexpr std::string_view SCHEME_PLAIN = "plain";

class SecretKeyStore {
public:
    virtual ~SecretKeyStore() = default;
    // The scheme under which new secrets are protected.
    virtual std::string scheme() const = 0;
    // The data key for scheme; created (and stored) when create is true and none exists yet.
    // Throws std::runtime_error("Não foi possível abrir a identidade protegida") when the key
    // cannot be had, and for a scheme this store cannot serve.
    virtual Key32 data_key(std::string_view scheme, bool create) = 0;
};

// Key file store: the key lives in key_file (created 0600, parent 0700 when created). A key
// file that is not a regular file of this user, that group or others may access, or that is not
// 32 bytes is refused with a std::runtime_error saying so, and never replaced: replacing it
// would lose every secret sealed under it.
std::shared_ptr<SecretKeyStore> make_key_file_store(std::filesystem::path key_file);

// Desktop store: Secret Service when DBUS_SESSION_BUS_ADDRESS is set and a running keyring
// answers on that bus within a few seconds (nothing is launched: no bus autolaunch, no bus
// activation of a keyring), else the key file. The choice is made on the first scheme() call;
// a keyring that answers but cannot hand out or store the data key also leads to the key file.
// Secrets already written under the other scheme stay readable as long as their key is
// reachable. Data keys are held in memory after first use and wiped when the store goes away.
// Every call asks the bus anew and drops the process's cached keyring connection, so a keyring
// started or restarted since an earlier store is found (a restarted keyring does not know the
// old connection's session). Call it while no other store is in the middle of a keyring call.
std::shared_ptr<SecretKeyStore> make_default_secret_store(std::filesystem::path key_file);

// Protects under scheme and reads every scheme through inner: the store of an identity whose
// secrets were just moved to one place, whichever place inner would pick for new secrets.
std::shared_ptr<SecretKeyStore> with_protection_scheme(std::shared_ptr<SecretKeyStore> inner,
                                                       std::string scheme);

// Where the key file lives by default: $XDG_CONFIG_HOME/ondalume/data.key, else
// ~/.config/ondalume/data.key — deliberately outside the data folder.
std::filesystem::path default_key_file_path();

std::string protect_secret(ByteView secret, SecretKeyStore& store);
// Throws std::runtime_error "Formato de segredo incompatível" for an unknown scheme or a value
// without a colon, "Não foi possível abrir a identidade protegida" when the key is missing or
// authentication fails.
Bytes unprotect_secret(std::string_view protected_text, SecretKeyStore& store);

}  // namespace ondalume
