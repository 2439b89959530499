#pragma once
// Computers known to the relay: registration of the control connection, enrollment codes,
// device tokens, the check of a computer's credentials on tunnels and access-log events, and
// the log itself.
//
// Registration policy (what "control" accepts):
//   - an unknown computer ID is registered on first contact with the public key it presents
//     and gets a device token, unless require_enrollment is set, in which case it needs a
//     valid enrollment code;
//   - a known ID keeps the key it first registered with: a different key is refused unless the
//     registration carries a valid enrollment code or an administrator ran reset-device;
//   - with the registered key, the device token must match. Public keys are public (every
//     controller learns them), so the key alone proves nothing; the token is the secret. While a
//     freshly issued token has never been presented (the reply that carried it may have been
//     lost), a registration with the right key and no token gets a new token instead;
//   - with require_key_proof, a device token is issued only to a registration that proved it
//     holds the presented key (a signed challenge): knowing a computer's ID and public key, both
//     public, is not enough to take its token while the computer has not used it yet. A
//     computer that presents its valid token needs no proof;
//   - a valid enrollment code always issues a new device token (and binds the presented key);
//     a code already used by this same computer is read as "already applied" rather than
//     refused, since a client may present it again if it could not save its configuration.
//
// Threads: every method is safe from any thread; registrations are serialised.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internet/relay_wire.hpp"

#include "server/clock.hpp"
#include "server/server_config.hpp"
#include "server/store.hpp"

namespace ondalume {

inline constexpr std::size_t MAX_DEVICE_NAME_BYTES = 128;
inline constexpr std::size_t MAX_VERSION_BYTES = 64;
inline constexpr std::size_t MAX_EVENT_NAME_BYTES = 64;
inline constexpr std::size_t MAX_SESSION_BYTES = 128;
// Events the relay records itself (sign-ins, requests, pairings, tunnel ends) are named with
// this prefix; computers may not send such names.
inline constexpr std::string_view RELAY_EVENT_PREFIX = "relay_";

struct Registration {
    std::string id;
    std::string name;
    std::string role;
    std::string version;
    std::string public_key;
    std::string device_token;
    std::string enrollment_token;
    std::string source_address;
    // The registration carried a valid signature of a fresh challenge by the presented key.
    bool key_proven = false;
};

struct RegistrationResult {
    bool ok = false;
    std::string error;         // when refused: its text
    std::string code;          //   and its code
    std::string device_token;  // non-empty when a new token was issued

    void refuse(const relay_wire::Refusal& refusal) {
        error = refusal.text;
        code = refusal.code;
    }
};

struct AuditReport {
    std::string id;
    std::string public_key;
    std::string device_token;
    std::string session;
    std::string event;
    nlohmann::json detail;
    std::string technician;  // user name behind a valid access token, or empty
    std::string source_address;
};

class DeviceService {
public:
    DeviceService(Store& store, const RelayClock& clock, bool require_enrollment,
                  bool require_key_proof = false);

    RegistrationResult register_device(const Registration& registration);

    // True when id is registered with this public key and this device token (both compared in
    // constant time). Marks the token as presented.
    bool authenticate(const std::string& id, const std::string& public_key,
                      const std::string& device_token);

    // Stores an access-log event from an authenticated computer; the reply for "audit".
    nlohmann::json record_audit(const AuditReport& report);

    // Admin. The code is returned once and stored only as a digest.
    std::string make_enrollment_code(std::int64_t valid_hours);
    // Lets the next registration of id bind a new key. False for an unknown ID.
    bool reset_device(const std::string& id);

private:
    std::mutex registration_mutex_;
    Store& store_;
    const RelayClock& clock_;
    bool require_enrollment_;
    bool require_key_proof_;
};

}  // namespace ondalume
