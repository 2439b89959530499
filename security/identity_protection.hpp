#pragma once
// Opening the identity when its data key lives in a desktop keyring that this session may lack
// (a desktop without one, a keyring not started or still locked).
//
// What to do is decided by pure functions of two facts: under which schemes identity.json seals
// its secrets, and whether the keyring hands out its data key right now. open_protected_identity
// carries the decision out. Its promises:
//   - an identity that needs the keyring while none answers is never replaced by a new one and
//     never rewritten: the person is asked to wait for the keyring (try again), to move the key
//     to the key file, or to give up;
//   - a move re-seals both secrets under the other key, replaces identity.json in one step and
//     reads it back with a fresh store before anything else happens; when that read fails, the
//     previous identity.json is put back;
//   - a keyring that answers again is used again: an identity sealed with the key file (a
//     keyring-less desktop, or a move asked for earlier) moves into it at start-up, and the key
//     file is removed only after the keyring's copy was read back, and only when no other state
//     file still holds a secret under it.
//
// Threads: the caller's (the GUI thread at start-up, before any window). The keyring may take a
// few seconds to answer, or wait for the person to unlock it.

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "security/identity.hpp"
#include "security/secret_store.hpp"

namespace ondalume {

// The person's answer when the keyring that holds the identity's key does not answer.
enum class KeyringChoice {
    wait,              // try again: the person started or unlocked the keyring
    move_to_key_file,  // take the key out of the keyring (it must answer once for that)
    cancel,            // give up: the program ends with the security failure box
};

enum class ProtectionStep {
    open,              // open (or create) with the desktop store as it is
    move_to_keyring,   // open, then re-seal every secret under the keyring
    ask,               // the keyring holds the key and does not answer: ask the person
    move_to_key_file,  // open with the keyring, then re-seal every secret under the key file
    give_up,           // the person cancelled
};

// Under which schemes identity.json seals its secrets (the text before the colon of
// private_key and device_token). A file that cannot be read as an identity counts as existing
// with no scheme, so that opening it fails with the identity's own error.
struct SealedWith {
    bool exists = false;
    bool keyring = false;   // "secretservice"
    bool key_file = false;  // "keyfile"
    bool plain = false;     // "plain" (older files)
};

SealedWith sealed_with(const std::filesystem::path& identity_file);

// Whether any top-level text member of the JSON file is a secret protected under scheme.
// A missing or unreadable file holds none.
bool file_holds_scheme(const std::filesystem::path& file, std::string_view scheme);

// The step at start-up.
ProtectionStep first_protection_step(const SealedWith& sealed, bool keyring_usable);

// The step after the person chose, with the keyring asked again.
ProtectionStep protection_step_after(KeyringChoice choice, const SealedWith& sealed,
                                     bool keyring_usable);

struct ProtectedIdentityOptions {
    std::filesystem::path data_dir;
    std::filesystem::path key_file;
    // Other state files whose secrets the key file may protect (the writable relay_config.json):
    // the key file stays while any of them holds a "keyfile" secret.
    std::vector<std::filesystem::path> other_sealed_files;
    // A fresh desktop store, asking the session bus anew; empty: make_default_secret_store.
    std::function<std::shared_ptr<SecretKeyStore>()> open_store;
    // Asks the person; retried is true when the previous choice needed the keyring and it still
    // did not answer. Empty: cancel.
    std::function<KeyringChoice(bool retried)> ask;
};

// Text of the error that ends start-up when the person gives up waiting for the keyring.
inline constexpr const char* KEYRING_UNAVAILABLE = "O chaveiro da sessão não está disponível";

// Loads or creates the identity in data_dir as described above. Throws what
// load_or_create_identity throws, and std::runtime_error(KEYRING_UNAVAILABLE) when the person
// cancels. A move that fails is logged and leaves the identity as it was; opening goes on.
DeviceIdentity open_protected_identity(const ProtectedIdentityOptions& options);

}  // namespace ondalume
