/*
 * Implements technician sign-in and account administration on top of the Store, the relay clock
 * and a LoginLimiter. login and change_password both run _verify, which checks the limiter, the
 * password (against a dummy hash when the name is unknown), the TOTP code's value and the disabled
 * flag. Each caller then decides whether and how the code's step is used up through the Store.
 * Tokens are random strings that are stored only as digests, and _valid_token is the single check
 * behind check_access, token_owner and refresh. The admin methods trim and lowercase the user
 * name, look the technician up and group related writes in a Store transaction.
 */
#include "server/accounts.hpp"

#include <algorithm>
#include <stdexcept>

#include <sodium.h>

#include "internet/relay_wire.hpp"
#include "server/secrets.hpp"
#include "server/totp.hpp"

namespace ondalume {

namespace {

// Tokens that expired more than this long ago are removed at the next sign-in.
constexpr std::int64_t TOKEN_PURGE_AGE = 7 * 86400;

// Counts characters by counting every byte that is not a UTF-8 continuation byte (10xxxxxx). For
// example, "ção" is five bytes but three characters, so MIN_PASSWORD_CHARS is a character count
// while MAX_PASSWORD_BYTES is a byte count.
std::size_t utf8_characters(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U;
    }));
}

// Accepts 1 to MAX_USERNAME_BYTES bytes with no space, no control byte below 0x20 and no DEL.
// Bytes from 0x80 up pass, so UTF-8 names are allowed. Callers trim and lowercase the name before
// calling this.
bool valid_username(const std::string& name) {
    if (name.empty() || name.size() > MAX_USERNAME_BYTES) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte != 0x7F;
    });
}

}  // namespace

// Both helpers only forward to relay_wire, so every service builds its replies in the same format.
nlohmann::json refusal(const relay_wire::Refusal& refused) {
    return relay_wire::refusal_reply(refused);
}

nlohmann::json accepted() {
    return relay_wire::accepted_reply();
}

// The limits are copied into limits_, and the limiter takes its per-user and per-address failure
// counts and its window from them at construction.
AccountService::AccountService(Store& store, const RelayClock& clock, const ServerLimits& limits,
                               PasswordCost cost)
    : store_(store),
      clock_(clock),
      limits_(limits),
      cost_(cost),
      limiter_(limits.login_failures_per_user, limits.login_failures_per_address,
               limits.login_failure_window) {
    init_secrets();
}

// The cost only selects libsodium's MIN or INTERACTIVE ops and memory limits. Both limits are
// encoded in the returned string, which is why verify_password needs no cost argument. libsodium
// reports failure when the computation cannot complete, normally for lack of memory, and that
// becomes a runtime_error.
std::string AccountService::hash_password(const std::string& password, PasswordCost cost) {
    char hash[crypto_pwhash_STRBYTES] = {};
    const bool minimum = cost == PasswordCost::minimum;
    if (crypto_pwhash_str(
            hash, password.data(), password.size(),
            minimum ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE,
            minimum ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        throw std::runtime_error("Memória insuficiente para calcular o hash da senha.");
    }
    // The buffer is zero-filled and crypto_pwhash_STRBYTES long, so the result is NUL-terminated
    // when it is turned into a std::string.
    return hash;
}

// A wrong password and a malformed hash string both give false.
bool AccountService::verify_password(const std::string& hash, const std::string& password) {
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// call_once makes the first caller with an unknown name compute the hash. Every later call, from
// any thread, reuses dummy_hash_.
const std::string& AccountService::_dummy_hash() {
    // Unknown user names are checked against this hash so that they take as long to refuse
    // as a wrong password: the time of a refusal does not tell which names exist.
    std::call_once(dummy_once_, [this] { dummy_hash_ = hash_password(random_token(), cost_); });
    return dummy_hash_;
}

std::optional<AccountService::Verified> AccountService::_verify(const Credentials& credentials,
                                                                const std::string& username,
                                                                std::int64_t now,
                                                                nlohmann::json& reply) {
    const std::string& address = credentials.source_address;
    // A blocked user or address is refused before any lookup or hashing, and this refusal records
    // no further failure.
    if (limiter_.blocked(username, address, now)) {
        reply = refusal(relay_wire::refused::TOO_MANY_ATTEMPTS);
        return std::nullopt;
    }
    std::optional<Technician> technician;
    // A name that fails valid_username is never looked up in the store, yet it still goes through
    // the dummy hash below.
    if (valid_username(username)) {
        technician = store_.find_technician(username);
    }
    // A password over MAX_PASSWORD_BYTES is refused without calling verify_password. Otherwise the
    // real hash, or the dummy one for a missing account, is checked. Either way, an unknown name
    // and a wrong password both end as BAD_CREDENTIALS with one recorded failure.
    const bool password_ok = credentials.password.size() <= MAX_PASSWORD_BYTES &&
                             verify_password(technician ? technician->password_hash : _dummy_hash(),
                                             credentials.password);
    if (!technician || !password_ok) {
        limiter_.record_failure(username, address, now);
        reply = refusal(relay_wire::refused::BAD_CREDENTIALS);
        return std::nullopt;
    }
    Verified verified{std::move(*technician), std::nullopt};
    if (!verified.technician.totp_secret.empty()) {
        const std::string code = trim(credentials.otp);
        if (code.empty()) {
            // The normal second step of an MFA sign-in, not a failure; it reads like a wrong
            // password so that the answer does not confirm the password.
            reply = refusal(relay_wire::refused::MFA_REQUIRED);
            return std::nullopt;
        }
        // totp_match yields the matching time step or nullopt. Only the code's value is judged
        // here; whether the step was already used is decided by the callers through the Store.
        verified.step = totp_match(verified.technician.totp_secret, code, now);
        if (!verified.step) {
            limiter_.record_failure(username, address, now);
            reply = refusal(relay_wire::refused::MFA_INVALID);
            return std::nullopt;
        }
    }
    // Only someone holding the password and, with MFA, a valid code learns that the account
    // is disabled.
    if (verified.technician.disabled) {
        reply = refusal(relay_wire::refused::ACCOUNT_DISABLED);
        return std::nullopt;
    }
    return verified;
}

// An unknown or malformed controller id is refused before any credential check and records no
// failure. After _verify, the checks run in this order: MFA policy, then provisional password,
// then code reuse. Because of that order, an account that must change its password never spends
// its code here.
nlohmann::json AccountService::login(const Credentials& credentials) {
    const std::int64_t now = clock_.now();
    if (!is_device_id(credentials.controller_id) || !store_.device(credentials.controller_id)) {
        return refusal(relay_wire::refused::CONTROLLER_UNKNOWN);
    }
    const std::string username = lower_ascii(trim(credentials.username));
    nlohmann::json reply;
    auto verified = _verify(credentials, username, now, reply);
    if (!verified) {
        return reply;
    }
    const Technician& technician = verified->technician;
    // With require_mfa_ set, an account without a TOTP secret is refused. The one exception is an
    // account that still has a provisional password, which can still reach change_password.
    if (require_mfa_ && technician.totp_secret.empty() && !technician.must_change_password) {
        return refusal(relay_wire::refused::MFA_POLICY);
    }
    if (technician.must_change_password) {
        // The code (if any) is not used up: the change and the login after it present it again.
        nlohmann::json provisional = refusal(relay_wire::refused::MUST_CHANGE_PASSWORD);
        provisional[relay_wire::field::MUST_CHANGE_PASSWORD] = true;
        return provisional;
    }
    // The step is first claimed as a normal use. If the Store refuses it, use_totp_grace allows
    // the single further login that change_password leaves for its code. A reused code counts as a
    // failure for the limiter.
    if (verified->step && !store_.use_totp_step(technician.id, *verified->step, std::nullopt) &&
        !store_.use_totp_grace(technician.id, *verified->step)) {
        limiter_.record_failure(username, credentials.source_address, now);
        return refusal(relay_wire::refused::MFA_REUSED);
    }
    limiter_.record_success(username, credentials.source_address);

    // Only the token's digest is stored. The plain token lives in this local and in the reply, and
    // the local is wiped once the reply holds its own copy.
    std::string token = random_token();
    AccessToken record;
    record.technician_id = technician.id;
    record.controller_id = credentials.controller_id;
    record.issued_at = now;
    // Takes the smaller of lifetime and maximum age. For example, with a 3600-second lifetime and
    // an 86400-second maximum age, the token expires at now + 3600.
    record.expires_at =
        std::min(now + limits_.access_token_lifetime, now + limits_.access_token_max_age);
    // The purge runs at every successful sign-in and removes tokens whose expiry lies more than
    // seven days before now.
    store_.purge_access_tokens(now - TOKEN_PURGE_AGE);
    store_.add_access_token(digest_token(token), record);
    nlohmann::json accepted_reply = {{"ok", true},
                                     {"access_token", token},
                                     {"display_name", technician.display_name},
                                     {"expires_in", record.expires_at - now},
                                     {"must_change_password", false}};
    wipe_text(token);
    return accepted_reply;
}

// change_password uses the same _verify as login, so the current password and, with MFA, a valid
// code are required. It does not check require_mfa_ or must_change_password, so it serves both
// provisional and regular password changes.
nlohmann::json AccountService::change_password(const Credentials& credentials,
                                               const std::string& new_password) {
    const std::int64_t now = clock_.now();
    if (!is_device_id(credentials.controller_id) || !store_.device(credentials.controller_id)) {
        return refusal(relay_wire::refused::CONTROLLER_UNKNOWN);
    }
    const std::string username = lower_ascii(trim(credentials.username));
    nlohmann::json reply;
    auto verified = _verify(credentials, username, now, reply);
    if (!verified) {
        return reply;
    }
    // The new password is checked before the code is used up, so a refused attempt can be
    // corrected with the same code.
    if (utf8_characters(new_password) < MIN_PASSWORD_CHARS) {
        return refusal(relay_wire::refused::NEW_PASSWORD_TOO_SHORT);
    }
    if (new_password.size() > MAX_PASSWORD_BYTES) {
        return refusal(relay_wire::refused::NEW_PASSWORD_TOO_LONG);
    }
    if (same_text(new_password, credentials.password)) {
        return refusal(relay_wire::refused::NEW_PASSWORD_SAME);
    }
    // The Argon2id hash is computed before the transaction opens, so the transaction does not span
    // the hashing.
    const std::string new_hash = hash_password(new_password, cost_);
    const Technician& technician = verified->technician;
    Store::Transaction transaction(store_);
    // Here the step is also passed as the third argument, where login passes nullopt; the header's
    // rule about one following login rests on this. Returning MFA_REUSED leaves the transaction
    // uncommitted, and set_password is never reached.
    if (verified->step && !store_.use_totp_step(technician.id, *verified->step, verified->step)) {
        limiter_.record_failure(username, credentials.source_address, now);
        return refusal(relay_wire::refused::MFA_REUSED);
    }
    store_.set_password(technician.id, new_hash, false);
    transaction.commit();
    limiter_.record_success(username, credentials.source_address);
    return accepted();
}

// Accepts only tokens of 1 to 256 bytes, looked up by digest. A token is refused when it is
// revoked, at or past expires_at, at or past issued_at plus the maximum age, issued to another
// controller, or owned by a missing or disabled technician. A null controller_id skips only the
// controller comparison.
std::optional<TechnicianAccess> AccountService::_valid_token(const std::string* controller_id,
                                                             const std::string& access_token,
                                                             std::int64_t now) {
    if (access_token.empty() || access_token.size() > 256) {
        return std::nullopt;
    }
    const auto token = store_.access_token(digest_token(access_token));
    // The maximum-age test is separate from expires_at, so a token stored with a later expiry
    // still stops at issued_at plus the current access_token_max_age.
    if (!token || token->revoked_at || token->expires_at <= now ||
        token->issued_at + limits_.access_token_max_age <= now) {
        return std::nullopt;
    }
    if (controller_id != nullptr && !same_text(token->controller_id, *controller_id)) {
        return std::nullopt;
    }
    const auto technician = store_.technician(token->technician_id);
    if (!technician || technician->disabled) {
        return std::nullopt;
    }
    return TechnicianAccess{technician->id, technician->username, technician->display_name};
}

std::optional<TechnicianAccess> AccountService::check_access(const std::string& controller_id,
                                                             const std::string& access_token) {
    return _valid_token(&controller_id, access_token, clock_.now());
}

std::optional<TechnicianAccess> AccountService::token_owner(const std::string& access_token) {
    return _valid_token(nullptr, access_token, clock_.now());
}

// The validity check and the expiry update run in one transaction. The new expiry is min(now +
// lifetime, issued_at + max age), and it never moves earlier than the stored one. Example: issued
// at 0, now 85000, lifetime 3600, max age 86400 gives min(88600, 86400) = 86400, so expires_in is
// 1400.
nlohmann::json AccountService::refresh(const std::string& controller_id,
                                       const std::string& access_token) {
    const std::int64_t now = clock_.now();
    Store::Transaction transaction(store_);
    if (!_valid_token(&controller_id, access_token, now)) {
        return refusal(relay_wire::refused::TOKEN_EXPIRED);
    }
    const TokenDigest digest = digest_token(access_token);
    // The token is read again for its stored times; _valid_token has just found it inside the same
    // transaction.
    const auto token = store_.access_token(digest);
    const std::int64_t expires_at = std::min(now + limits_.access_token_lifetime,
                                             token->issued_at + limits_.access_token_max_age);
    store_.set_access_expiry(digest, std::max(expires_at, token->expires_at));
    transaction.commit();
    return {{"ok", true}, {"expires_in", std::max(expires_at, token->expires_at) - now}};
}

// Always answers accepted, even for an empty, oversized or unknown token, so the reply says
// nothing about the token. The token is revoked only when it was issued to the same controller_id.
nlohmann::json AccountService::logout(const std::string& controller_id,
                                      const std::string& access_token) {
    const std::int64_t now = clock_.now();
    if (access_token.empty() || access_token.size() > 256) {
        return accepted();
    }
    const TokenDigest digest = digest_token(access_token);
    const auto token = store_.access_token(digest);
    if (token && same_text(token->controller_id, controller_id)) {
        store_.revoke_access_token(digest, now);
    }
    return accepted();
}

// Every new account starts with a provisional password and must_change_password set. With mfa, a
// random TOTP secret and its otpauth URI are generated and handed back once in IssuedCredentials.
IssuedCredentials AccountService::add_technician(const std::string& username,
                                                 const std::string& display_name, bool mfa) {
    Technician technician;
    technician.username = lower_ascii(trim(username));
    technician.display_name = trim(display_name);
    if (!valid_username(technician.username)) {
        throw std::runtime_error("Nome de usuário inválido (sem espaços, até 128 bytes).");
    }
    if (technician.display_name.empty() ||
        technician.display_name.size() > MAX_DISPLAY_NAME_BYTES) {
        throw std::runtime_error("Nome de exibição inválido (1 a 128 bytes).");
    }
    IssuedCredentials issued;
    issued.username = technician.username;
    issued.password = make_provisional_password();
    technician.password_hash = hash_password(issued.password, cost_);
    technician.must_change_password = true;
    technician.created_at = clock_.now();
    if (mfa) {
        technician.totp_secret = random_secret(TOTP_SECRET_BYTES);
        issued.totp_secret = technician.totp_secret;
        issued.otpauth_uri = otpauth_uri(TOTP_ISSUER, technician.username, issued.totp_secret);
    }
    // Store errors are rethrown as std::runtime_error with the same message, matching the admin
    // methods' documented exception type.
    try {
        store_.add_technician(technician);
    } catch (const StoreError& error) {
        throw std::runtime_error(error.what());
    }
    return issued;
}

// The hash is computed before the transaction. The new password, the revocation of every token
// and, with new_mfa, the new TOTP secret are then committed together. Without new_mfa, the
// existing secret is kept.
IssuedCredentials AccountService::reset_password(const std::string& username, bool new_mfa) {
    const std::string name = lower_ascii(trim(username));
    const auto technician = store_.find_technician(name);
    if (!technician) {
        throw std::runtime_error("Usuário " + name + " não encontrado.");
    }
    IssuedCredentials issued;
    issued.username = name;
    issued.password = make_provisional_password();
    const std::string hash = hash_password(issued.password, cost_);
    Store::Transaction transaction(store_);
    store_.set_password(technician->id, hash, true);
    store_.revoke_technician_tokens(technician->id, clock_.now());
    if (new_mfa) {
        issued.totp_secret = random_secret(TOTP_SECRET_BYTES);
        issued.otpauth_uri = otpauth_uri(TOTP_ISSUER, name, issued.totp_secret);
        store_.set_totp_secret(technician->id, issued.totp_secret);
    }
    transaction.commit();
    return issued;
}

std::string AccountService::revoke_tokens(const std::string& username) {
    const std::string name = lower_ascii(trim(username));
    const auto technician = store_.find_technician(name);
    if (!technician) {
        throw std::runtime_error("Usuário " + name + " não encontrado.");
    }
    // This is a single store call, so no transaction is opened here.
    store_.revoke_technician_tokens(technician->id, clock_.now());
    return name;
}

std::string AccountService::set_disabled(const std::string& username, bool disabled) {
    const std::string name = lower_ascii(trim(username));
    const auto technician = store_.find_technician(name);
    if (!technician) {
        throw std::runtime_error("Usuário " + name + " não encontrado.");
    }
    Store::Transaction transaction(store_);
    store_.set_technician_disabled(technician->id, disabled);
    // Disabling revokes the tokens in the same transaction. Re-enabling does not bring revoked
    // tokens back.
    if (disabled) {
        store_.revoke_technician_tokens(technician->id, clock_.now());
    }
    transaction.commit();
    return name;
}

std::string AccountService::delete_technician(const std::string& username) {
    const std::string name = lower_ascii(trim(username));
    const auto technician = store_.find_technician(name);
    if (!technician) {
        throw std::runtime_error("Usuário " + name + " não encontrado.");
    }
    Store::Transaction transaction(store_);
    store_.delete_technician(technician->id);
    transaction.commit();
    return name;
}

}  // namespace ondalume
