#pragma once
// Technician accounts on the relay: sign-in with password and TOTP, provisional passwords,
// access tokens with a lifetime, refresh and revocation, and the admin operations that create
// accounts and reset passwords.
//
// Each mode handler returns the reply object for the client ("ok" and, on refusal, "error"),
// never throws for a refusal, and may block (Argon2id takes tens of milliseconds, SQLite may
// wait for a lock): the server runs them on its worker threads. Thread-safe.
//
// One-time codes: a code is refused once a sign-in used it or any later code. The exception is
// the provisional-password flow: a "login" refused with must_change_password does not use its
// code, and a "change_password" leaves its code usable for exactly one following "login".

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internet/relay_wire.hpp"

#include "server/clock.hpp"
#include "server/login_limiter.hpp"
#include "server/server_config.hpp"
#include "server/store.hpp"

namespace ondalume {

inline constexpr std::size_t MIN_PASSWORD_CHARS = 12;
inline constexpr std::size_t MAX_PASSWORD_BYTES = 1024;
inline constexpr std::size_t MAX_USERNAME_BYTES = 128;
inline constexpr std::size_t MAX_DISPLAY_NAME_BYTES = 128;
inline constexpr const char* TOTP_ISSUER = "Ondalume";

// Argon2id work factor for new password hashes. Verification always uses the factor stored in
// the hash. `minimum` exists for tests of the account logic; the server and the admin commands
// use `interactive` (64 MiB, libsodium's interactive limits).
enum class PasswordCost { interactive, minimum };

struct Credentials {
    std::string controller_id;
    std::string username;
    std::string password;
    std::string otp;
    std::string source_address;
};

struct TechnicianAccess {
    std::int64_t technician_id = 0;
    std::string username;
    std::string display_name;
};

// What an admin command hands to the technician once: the provisional password and, with MFA,
// the secret to load into an authenticator app.
struct IssuedCredentials {
    std::string username;
    std::string password;
    Bytes totp_secret;        // empty without MFA
    std::string otpauth_uri;  // empty without MFA
};

class AccountService {
public:
    AccountService(Store& store, const RelayClock& clock, const ServerLimits& limits,
                   PasswordCost cost = PasswordCost::interactive);

    nlohmann::json login(const Credentials& credentials);
    nlohmann::json change_password(const Credentials& credentials, const std::string& new_password);
    nlohmann::json refresh(const std::string& controller_id, const std::string& access_token);
    nlohmann::json logout(const std::string& controller_id, const std::string& access_token);

    // The technician behind a token that is valid now for controller_id; nullopt when it is
    // unknown, expired, revoked, past its maximum age, issued to another computer or belongs to
    // a disabled account.
    std::optional<TechnicianAccess> check_access(const std::string& controller_id,
                                                 const std::string& access_token);
    // Like check_access but ignores which computer the token was issued to (the access log
    // attributes an event to the technician signed in on the reporting computer).
    std::optional<TechnicianAccess> token_owner(const std::string& access_token);

    // Admin. Throw std::runtime_error with a Portuguese message (unknown or duplicate user,
    // invalid name).
    IssuedCredentials add_technician(const std::string& username, const std::string& display_name,
                                     bool mfa);
    // New provisional password (must be changed at the next sign-in); with new_mfa a new TOTP
    // secret replaces the old one (or MFA is turned on).
    // Every access token of the technician is revoked with it: a password reset ends the
    // sign-ins made with the old password.
    IssuedCredentials reset_password(const std::string& username, bool new_mfa);
    // Ends every sign-in of the technician at once (tokens stop refreshing and reaching
    // computers). Returns the technician's user name.
    std::string revoke_tokens(const std::string& username);
    // A disabled technician cannot sign in, and the tokens already issued are revoked.
    std::string set_disabled(const std::string& username, bool disabled);
    // Removes the account and its tokens. Returns the technician's user name.
    std::string delete_technician(const std::string& username);
    // Relay-wide policy: a technician without MFA cannot sign in (a provisional password can
    // still be changed). Off unless the configuration asks for it.
    void set_require_mfa(bool required) { require_mfa_ = required; }

    static std::string hash_password(const std::string& password, PasswordCost cost);
    static bool verify_password(const std::string& hash, const std::string& password);

private:
    struct Verified {
        Technician technician;
        std::optional<std::int64_t> step;  // the matching TOTP step for MFA accounts
    };
    // Checks limiter, password, account state and the code's value (not its reuse). On refusal
    // fills `reply` and returns nullopt.
    std::optional<Verified> _verify(const Credentials& credentials, const std::string& username,
                                    std::int64_t now, nlohmann::json& reply);
    std::optional<TechnicianAccess> _valid_token(const std::string* controller_id,
                                                 const std::string& access_token, std::int64_t now);
    const std::string& _dummy_hash();

    Store& store_;
    const RelayClock& clock_;
    ServerLimits limits_;
    PasswordCost cost_;
    std::atomic<bool> require_mfa_{false};
    LoginLimiter limiter_;
    std::once_flag dummy_once_;
    std::string dummy_hash_;
};

// Reply helpers shared by the services.
nlohmann::json refusal(const relay_wire::Refusal& refused);
nlohmann::json accepted();

}  // namespace ondalume
