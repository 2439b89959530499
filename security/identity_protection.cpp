/*
 * Decides where identity.json's secrets are sealed when the desktop keyring may not answer, and
 * carries that decision out. sealed_with reports which schemes the file uses.
 * first_protection_step and protection_step_after turn that, plus whether the keyring answers,
 * into a ProtectionStep. open_protected_identity loops over those steps and calls options.ask
 * while the step is ask. A move loads the identity and re-seals it through _reseal, which reads
 * the file back and restores the old text on any mismatch. A failed move is logged, and the
 * identity as loaded is still returned.
 */
#include "security/identity_protection.hpp"

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "protocol/diagnostic_log.hpp"
#include "security/atomic_file.hpp"

namespace ondalume {
namespace {

// Same name identity.cpp joins to the data folder.
const char* const IDENTITY_FILE_NAME = "identity.json";
const char* const LOG_COMPONENT = "identidade";
// State files are small; a larger one is not worth reading to look for schemes.
constexpr std::uintmax_t MAX_STATE_FILE_SIZE = 1024 * 1024;

// Every failure gives nullopt instead of throwing, so callers treat an unreadable file as holding
// no scheme.
std::optional<std::string> _read_small_file(const std::filesystem::path& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error || size > MAX_STATE_FILE_SIZE) {
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) {
        return std::nullopt;
    }
    return text.str();
}

std::optional<nlohmann::json> _read_json_object(const std::filesystem::path& file) {
    const auto text = _read_small_file(file);
    if (!text) {
        return std::nullopt;
    }
    // Invalid JSON gives a discarded value, which fails the object check.
    auto document = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) {
        return std::nullopt;
    }
    return document;
}

// For "keyfile:abc" this returns "keyfile". A non-string or a string with no colon yields an empty
// view. The view points into value's string, so it is valid only while that JSON value lives.
std::string_view _scheme_of(const nlohmann::json& value) {
    if (!value.is_string()) {
        return {};
    }
    const std::string& text = value.get_ref<const std::string&>();
    const auto colon = text.find(':');
    return colon == std::string::npos ? std::string_view()
                                      : std::string_view(text).substr(0, colon);
}

// Usable means the freshly opened store reports the secret-service scheme; any other scheme counts
// as no keyring.
bool _keyring_usable(SecretKeyStore& store) {
    return store.scheme() == SCHEME_SECRET_SERVICE;
}

std::shared_ptr<SecretKeyStore> _open_store(const ProtectedIdentityOptions& options) {
    return options.open_store ? options.open_store() : make_default_secret_store(options.key_file);
}

// Re-seals identity's secrets with target and replaces identity.json, then reads the file back
// with verify (a store of its own, which fetches its keys anew) and compares. Anything short of
// the same identity under target's scheme puts the previous file back and throws; the identity
// in memory then keeps its previous store.
void _reseal(DeviceIdentity& identity, std::shared_ptr<SecretKeyStore> target,
             std::shared_ptr<SecretKeyStore> verify) {
    // Captured before any write, so the catch block can put the exact previous bytes back.
    const auto previous_text = _read_small_file(identity.path);
    if (!previous_text) {
        throw std::runtime_error("Não foi possível ler o arquivo da identidade local");
    }
    const std::string scheme = target->scheme();
    // save seals with identity.secrets, so target must be in place before it runs.
    std::shared_ptr<SecretKeyStore> previous_store = std::exchange(identity.secrets, target);
    try {
        identity.save();
        // Reading back through verify, a separate store, keeps keys cached in target from hiding a
        // file that a fresh start could not open.
        const DeviceIdentity reread =
            load_or_create_identity(identity.path.parent_path(), std::move(verify));
        const SealedWith sealed = sealed_with(identity.path);
        // Example: for target scheme keyfile, key_file must be true and both keyring and plain
        // false. A secret left under the old scheme fails the check.
        const bool only_target = sealed.keyring == (scheme == SCHEME_SECRET_SERVICE) &&
                                 sealed.key_file == (scheme == SCHEME_KEY_FILE) && !sealed.plain;
        // Both raw copies are wiped before the result is acted on, on both outcomes.
        Key32 reread_raw = reread.private_key.raw();
        Key32 raw = identity.private_key.raw();
        const bool same = reread.device_id == identity.device_id && reread_raw == raw &&
                          reread.device_token == identity.device_token;
        wipe(reread_raw);
        wipe(raw);
        // Throwing here sends a mismatch through the same restore path as any other failure.
        if (!same || !only_target) {
            throw std::runtime_error("a identidade relida não confere");
        }
    } catch (...) {
        // The previous store comes back before the file is rewritten, so memory and file match
        // again even if the rewrite fails.
        identity.secrets = std::move(previous_store);
        try {
            write_file_atomically(identity.path, *previous_text, PRIVATE_FILE_PERMS);
        } catch (const std::exception& error) {
            // A failed restore is only logged; the original exception is what propagates.
            log_failure(LOG_COMPONENT, "", std::string("restaurar identity.json: ") + error.what());
        }
        throw;
    }
}

// The key file protects nothing once identity.json and the other state files hold no secret
// under it; only then is it removed. Removal failures are logged and harmless.
void _remove_unused_key_file(const ProtectedIdentityOptions& options,
                             const std::filesystem::path& identity_file) {
    // Every top-level member of each file is scanned. Any keyfile secret in the identity or in
    // another state file keeps the key file.
    if (file_holds_scheme(identity_file, SCHEME_KEY_FILE)) {
        return;
    }
    for (const auto& other : options.other_sealed_files) {
        if (file_holds_scheme(other, SCHEME_KEY_FILE)) {
            return;
        }
    }
    std::error_code error;
    // The error_code overload never throws; an already missing key file is not an error.
    std::filesystem::remove(options.key_file, error);
    if (error) {
        log_failure(LOG_COMPONENT, "", "remover o arquivo de chave: " + error.message());
    }
}

DeviceIdentity _move_to_keyring(const ProtectedIdentityOptions& options,
                                std::shared_ptr<SecretKeyStore> store) {
    // Loaded with the current keyring store; a load failure propagates and is not logged here.
    DeviceIdentity identity = load_or_create_identity(options.data_dir, store);
    try {
        // Verified with a freshly opened store rather than the one that just sealed the file.
        _reseal(identity, store, _open_store(options));
        // Reached only after _reseal verified the keyring copy.
        _remove_unused_key_file(options, identity.path);
    } catch (const std::exception& error) {
        // After a failed _reseal the identity already has its previous store and file back, so
        // returning it is still consistent.
        log_failure(LOG_COMPONENT, "",
                    std::string("mover a chave para o chaveiro: ") + error.what());
    }
    return identity;
}

DeviceIdentity _move_to_key_file(const ProtectedIdentityOptions& options,
                                 std::shared_ptr<SecretKeyStore> store) {
    DeviceIdentity identity = load_or_create_identity(options.data_dir, store);
    try {
        // Read back with the key file alone: the next start may have no keyring at all.
        _reseal(identity, with_protection_scheme(store, std::string(SCHEME_KEY_FILE)),
                make_key_file_store(options.key_file));
    } catch (const std::exception& error) {
        // The identity keeps the keyring store it was loaded with when the move fails.
        log_failure(LOG_COMPONENT, "",
                    std::string("mover a chave para o arquivo de chave: ") + error.what());
    }
    return identity;
}

}  // namespace

SealedWith sealed_with(const std::filesystem::path& identity_file) {
    SealedWith sealed;
    std::error_code error;
    // Any stat error leaves exists false. The open step then lets load_or_create_identity report
    // that error as CANNOT_READ.
    sealed.exists = std::filesystem::exists(std::filesystem::symlink_status(identity_file, error));
    if (!sealed.exists) {
        return sealed;
    }
    const auto document = _read_json_object(identity_file);
    // Unreadable content counts as existing with no scheme, so first_protection_step picks open
    // and loading reports the real error.
    if (!document) {
        return sealed;
    }
    // Only these two members are looked at. Their flags accumulate, so a key under secretservice
    // and a token under keyfile set both.
    for (const char* member : {"private_key", "device_token"}) {
        const auto found = document->find(member);
        if (found == document->end()) {
            continue;
        }
        const std::string_view scheme = _scheme_of(*found);
        sealed.keyring = sealed.keyring || scheme == SCHEME_SECRET_SERVICE;
        sealed.key_file = sealed.key_file || scheme == SCHEME_KEY_FILE;
        sealed.plain = sealed.plain || scheme == SCHEME_PLAIN;
    }
    return sealed;
}

bool file_holds_scheme(const std::filesystem::path& file, std::string_view scheme) {
    const auto document = _read_json_object(file);
    if (!document) {
        return false;
    }
    // Unlike sealed_with, this scans every top-level member, so it also fits other state files.
    for (const auto& [name, value] : document->items()) {
        if (_scheme_of(value) == scheme) {
            return true;
        }
    }
    return false;
}

// Examples: no file gives open, which creates one. A keyring-sealed file with no keyring gives
// ask. A keyfile or plain file with the keyring usable gives move_to_keyring. A keyfile file
// without a keyring gives open.
ProtectionStep first_protection_step(const SealedWith& sealed, bool keyring_usable) {
    if (!sealed.exists) {
        return ProtectionStep::open;
    }
    if (sealed.keyring && !keyring_usable) {
        return ProtectionStep::ask;
    }
    if (keyring_usable && (sealed.key_file || sealed.plain)) {
        return ProtectionStep::move_to_keyring;
    }
    return ProtectionStep::open;
}

ProtectionStep protection_step_after(KeyringChoice choice, const SealedWith& sealed,
                                     bool keyring_usable) {
    if (choice == KeyringChoice::cancel) {
        return ProtectionStep::give_up;
    }
    // Another copy of the program may have moved the key meanwhile; when it went where the
    // person wants it, it stays there for this run.
    if (!sealed.keyring) {
        // Nothing is in the keyring any more. move_to_key_file then simply opens what is there,
        // and wait re-evaluates from scratch.
        return choice == KeyringChoice::move_to_key_file
                   ? ProtectionStep::open
                   : first_protection_step(sealed, keyring_usable);
    }
    // Both other answers need the keyring once: it alone holds the key.
    if (!keyring_usable) {
        return ProtectionStep::ask;
    }
    if (choice == KeyringChoice::move_to_key_file) {
        return ProtectionStep::move_to_key_file;
    }
    // The keyring answers now, so the start-up rules apply with it usable.
    return first_protection_step(sealed, true);
}

DeviceIdentity open_protected_identity(const ProtectedIdentityOptions& options) {
    const std::filesystem::path identity_file = options.data_dir / IDENTITY_FILE_NAME;
    std::shared_ptr<SecretKeyStore> store = _open_store(options);
    SealedWith sealed = sealed_with(identity_file);
    ProtectionStep step = first_protection_step(sealed, _keyring_usable(*store));
    // Passed to ask: true when the previous answer needed the keyring and it still did not answer.
    bool retried = false;
    for (;;) {
        switch (step) {
            case ProtectionStep::open:
                return load_or_create_identity(options.data_dir, store);
            case ProtectionStep::move_to_keyring:
                return _move_to_keyring(options, store);
            case ProtectionStep::move_to_key_file:
                return _move_to_key_file(options, store);
            case ProtectionStep::give_up:
                log_failure(LOG_COMPONENT, "", KEYRING_UNAVAILABLE);
                throw std::runtime_error(KEYRING_UNAVAILABLE);
            case ProtectionStep::ask:
                // break leaves only the switch; the loop goes on to ask the person.
                break;
        }
        // Logged once per call, before the first question.
        if (!retried) {
            log_failure(LOG_COMPONENT, "",
                        "a chave da identidade está no chaveiro da sessão, que não respondeu");
        }
        // With no ask function the answer is cancel, which becomes give_up on the next pass.
        const KeyringChoice choice = options.ask ? options.ask(retried) : KeyringChoice::cancel;
        if (choice != KeyringChoice::cancel) {
            // A fresh store for each non-cancel answer, so the keyring is asked again instead of
            // reusing the earlier failure.
            store = _open_store(options);
            // The file may have changed meanwhile (another copy of the program moved the key).
            sealed = sealed_with(identity_file);
        }
        step = protection_step_after(choice, sealed,
                                     choice != KeyringChoice::cancel && _keyring_usable(*store));
        // Stays true only while the next step is ask again, for example after wait with the
        // keyring still silent.
        retried = step == ProtectionStep::ask;
    }
}

}  // namespace ondalume
