#pragma once
// DeviceIdentity: this installation's 9-digit computer ID, its Ed25519 key pair and the device
// token issued by the relay. Stored in identity.json with both secrets in protected form.

#include <filesystem>
#include <memory>
#include <string>

#include "security/crypto.hpp"
#include "security/secret_store.hpp"

namespace ondalume {

struct DeviceIdentity {
    std::filesystem::path path;               // identity.json in the data folder
    std::string device_id;                    // nine decimal digits
    Ed25519PrivateKey private_key;            // signs handshake hellos
    std::string device_token;                 // empty until the relay registers this device
    std::shared_ptr<SecretKeyStore> secrets;  // protects private_key and device_token on save

    // base64url of the raw 32-byte public key (43 characters).
    std::string public_key() const;

    // Writes identity.json (a temporary of its own, flushed, renamed over the target).
    void save() const;
    // Stores the token (empty when none) and saves at once.
    void set_device_token(const std::string& token);
};

// Loads identity.json from data_dir or creates a new identity there. Throws std::runtime_error
// with the Portuguese message when an existing file cannot be used; never overwrites it then:
//   "O arquivo da identidade local está corrompido"  not JSON, not an object, or too large;
//   "Identidade local possui ID inválido"            device_id missing or not nine digits;
//   "Formato de segredo incompatível"                a secret in a scheme this platform lacks;
//   "Não foi possível abrir a identidade protegida"  data key missing or the seal is damaged;
//   "Identidade local foi alterada ou corrompida"    public_key differs or a secret is malformed.
// Creating a new identity draws the ID uniformly from 100000000..999999999.
DeviceIdentity load_or_create_identity(const std::filesystem::path& data_dir,
                                       std::shared_ptr<SecretKeyStore> secrets);

}  // namespace ondalume
