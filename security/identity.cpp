/*
 * Reads, checks, creates and writes the device identity kept as identity.json in the data folder.
 * load_or_create_identity does one of two things. It hands an existing file to _load_identity,
 * which parses it, checks the nine-digit ID, unseals the private key and the optional token
 * through the secret store, and confirms the stored public key matches the one derived from the
 * key. Otherwise it draws a new ID and key pair and saves them at once. save seals both secrets
 * with the same store and replaces the file through write_file_atomically. set_device_token wraps
 * save and puts the old token back in memory when writing fails.
 */
#include "security/identity.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "security/atomic_file.hpp"
#include "security/base64url.hpp"

namespace ondalume {
namespace {

constexpr int IDENTITY_VERSION = 1;
// Together with LAST_DEVICE_ID this range holds only nine-digit numbers, so std::to_string of any
// drawn ID always passes _is_device_id.
constexpr std::uint64_t FIRST_DEVICE_ID = 100000000;
constexpr std::uint64_t LAST_DEVICE_ID = 999999999;
constexpr std::size_t DEVICE_ID_DIGITS = 9;
// The unsealed private_key must be exactly this many bytes before Ed25519PrivateKey::from_raw sees
// it.
constexpr std::size_t PRIVATE_KEY_SIZE = 32;
// identity.json holds a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t MAX_IDENTITY_FILE_SIZE = 64 * 1024;

const char* const IDENTITY_FILE_NAME = "identity.json";
const char* const BAD_ID = "Identidade local possui ID inválido";
const char* const TAMPERED = "Identidade local foi alterada ou corrompida";
const char* const UNREADABLE = "O arquivo da identidade local está corrompido";
const char* const CANNOT_READ = "Não foi possível ler o arquivo da identidade local";

// Holds unsealed secret bytes and wipes them when the scope ends, including when an exception
// leaves the scope.
struct WipedBytes {
    Bytes bytes;
    ~WipedBytes() { wipe(bytes); }
};

// Exactly nine ASCII digits; a leading zero passes here even though generated IDs never start with
// one.
bool _is_device_id(const std::string& text) {
    return text.size() == DEVICE_ID_DIGITS &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Strict UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool _is_valid_utf8(ByteView bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        std::size_t extra = 0;
        std::uint32_t min = 0;
        std::uint32_t value = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            // A two-byte lead (110xxxxx) keeps five bits. The minimum 0x80 refuses overlong forms
            // such as C0 80 for NUL.
            extra = 1, min = 0x80, value = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, value = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, value = lead & 0x07u;
        } else {
            // A continuation byte (10xxxxxx) in lead position and the bytes F8 to FF all land
            // here.
            return false;
        }
        // The lead and its continuation bytes need extra + 1 bytes from i. For example, a two-byte
        // lead as the last byte leaves size - i == 1, which is refused.
        if (bytes.size() - i <= extra) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                return false;
            }
            // Example: E2 82 AC gives 0x2, then 0x82, then 0x20AC. That is at least 0x800, so the
            // sequence passes.
            value = (value << 6) | (bytes[i + k] & 0x3Fu);
        }
        if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

std::string _read_identity_text(const std::filesystem::path& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    // Any failure to stat the file counts as unreadable, not as corruption.
    if (error) {
        throw std::runtime_error(CANNOT_READ);
    }
    if (size > MAX_IDENTITY_FILE_SIZE) {
        throw std::runtime_error(UNREADABLE);
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) {
        // An empty file also lands here (nothing was copied); it is not an identity either.
        throw std::runtime_error(size == 0 ? UNREADABLE : CANNOT_READ);
    }
    return text.str();
}

const std::string& _string_member(const nlohmann::json& object, const char* name,
                                  const char* message) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) {
        throw std::runtime_error(message);
    }
    return it->get_ref<const std::string&>();
}

DeviceIdentity _load_identity(const std::filesystem::path& file,
                              std::shared_ptr<SecretKeyStore> secrets) {
    // With exceptions off, invalid JSON yields a discarded value. That value is not an object, so
    // the next check reports it as UNREADABLE.
    const nlohmann::json document = nlohmann::json::parse(_read_identity_text(file), nullptr,
                                                          /*allow_exceptions=*/false);
    if (!document.is_object()) {
        throw std::runtime_error(UNREADABLE);
    }

    DeviceIdentity identity;
    identity.path = file;
    identity.secrets = std::move(secrets);
    // A missing or non-string device_id also gives BAD_ID, not TAMPERED.
    identity.device_id = _string_member(document, "device_id", BAD_ID);
    if (!_is_device_id(identity.device_id)) {
        throw std::runtime_error(BAD_ID);
    }

    {
        // The plaintext key lives only inside WipedBytes, so it is wiped even when the size check
        // throws.
        const WipedBytes raw{
            unprotect_secret(_string_member(document, "private_key", TAMPERED), *identity.secrets)};
        if (raw.bytes.size() != PRIVATE_KEY_SIZE) {
            throw std::runtime_error(TAMPERED);
        }
        identity.private_key = Ed25519PrivateKey::from_raw(raw.bytes);
    }

    // An absent member, null and an empty string all mean no token. The empty string is what save
    // writes when there is none.
    if (const auto token = document.find("device_token");
        token != document.end() && !token->is_null()) {
        if (!token->is_string()) {
            throw std::runtime_error(TAMPERED);
        }
        const auto& text = token->get_ref<const std::string&>();
        if (!text.empty()) {
            const WipedBytes clear{unprotect_secret(text, *identity.secrets)};
            // The token must be valid UTF-8 text because save puts it back into the JSON document
            // as a string.
            if (!_is_valid_utf8(clear.bytes)) {
                throw std::runtime_error(TAMPERED);
            }
            identity.device_token = std::string(as_text(clear.bytes));
        }
    }

    // Checked last, against the key just unsealed. A file whose private_key and public_key belong
    // to different pairs is refused as TAMPERED.
    const std::string& stored_public = _string_member(document, "public_key", TAMPERED);
    if (!constant_time_equal(std::string_view(stored_public), identity.public_key())) {
        throw std::runtime_error(TAMPERED);
    }
    return identity;
}

}  // namespace

// Derived from the private key on each call; no public key is kept in memory.
std::string DeviceIdentity::public_key() const {
    const Key32 raw = private_key.public_raw();
    return base64url_encode(raw);
}

void DeviceIdentity::save() const {
    if (!secrets) {
        throw std::logic_error("DeviceIdentity::save needs a secret store");
    }
    std::string protected_key;
    {
        // This raw copy is wiped whether protect_secret returns or throws.
        Key32 raw = private_key.raw();
        try {
            protected_key = protect_secret(raw, *secrets);
        } catch (...) {
            wipe(raw);
            throw;
        }
        wipe(raw);
    }

    // ordered_json keeps the members in insertion order in the written file.
    nlohmann::ordered_json document;
    document["version"] = IDENTITY_VERSION;
    document["device_id"] = device_id;
    document["private_key"] = protected_key;
    document["public_key"] = public_key();
    document["device_token"] =
        device_token.empty() ? std::string() : protect_secret(as_bytes(device_token), *secrets);

    const std::filesystem::path folder = path.parent_path();
    if (!folder.empty()) {
        std::filesystem::create_directories(folder);
    }
    // ensure_ascii escapes any non-ASCII text. The file ends with a newline and is written with
    // owner-only permissions.
    write_file_atomically(path, document.dump(2, ' ', /*ensure_ascii=*/true) + "\n",
                          PRIVATE_FILE_PERMS);
}

void DeviceIdentity::set_device_token(const std::string& token) {
    // The new token goes in first because save reads the member.
    std::string previous = std::exchange(device_token, token);
    try {
        save();
    } catch (...) {
        device_token = std::move(previous);  // memory keeps matching the file
        throw;
    }
}

DeviceIdentity load_or_create_identity(const std::filesystem::path& data_dir,
                                       std::shared_ptr<SecretKeyStore> secrets) {
    if (!secrets) {
        throw std::logic_error("load_or_create_identity needs a secret store");
    }
    const std::filesystem::path file = data_dir / IDENTITY_FILE_NAME;
    std::error_code error;
    // symlink_status does not follow links, so a dangling symlink at the name counts as existing.
    // It is handed to _load_identity and never overwritten by a new identity.
    const auto status = std::filesystem::symlink_status(file, error);
    // A missing file is the first-run case and leads to creation below.
    if (error && error != std::errc::no_such_file_or_directory) {
        throw std::runtime_error(CANNOT_READ);
    }
    if (std::filesystem::exists(status)) {
        return _load_identity(file, std::move(secrets));
    }

    DeviceIdentity identity;
    identity.path = file;
    identity.device_id = std::to_string(random_uniform(FIRST_DEVICE_ID, LAST_DEVICE_ID));
    identity.private_key = Ed25519PrivateKey::generate();
    // The store must be set before save, which throws without one.
    identity.secrets = std::move(secrets);
    identity.save();
    return identity;
}

}  // namespace ondalume
