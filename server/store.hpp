#pragma once
// The relay's store: one SQLite file holding technicians, access tokens, computers (devices),
// enrollment codes and the access log. The schema is created and migrated by the program; the
// table schema_version records how far.
//
// Threads: every method may be called from any thread; one connection serves them all under a
// recursive mutex. A Transaction holds that mutex from BEGIN IMMEDIATE to COMMIT, so a
// read-check-write sequence of a caller is atomic against the other threads of this process
// and, through SQLite's locking, against the admin commands run from another process.
//
// Secrets: tokens and codes are stored only as SHA-256 digests; passwords only as Argon2id
// strings. TOTP secrets must be readable by the server and are stored as they are, so the file
// is created readable by its owner only.
//
// Errors: StoreError (a std::runtime_error) for anything SQLite refuses.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bytes.hpp"
#include "server/secrets.hpp"

struct sqlite3;

namespace ondalume {

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr int STORE_SCHEMA_VERSION = 1;
inline constexpr std::size_t ENROLLMENT_REFERENCE_DIGITS = 12;
inline constexpr std::size_t ENROLLMENT_REFERENCE_MIN_DIGITS = 6;

struct Technician {
    std::int64_t id = 0;
    std::string username;  // lower case
    std::string display_name;
    std::string password_hash;  // crypto_pwhash_str form
    bool must_change_password = true;
    Bytes totp_secret;                // empty: no MFA
    std::int64_t totp_last_step = 0;  // latest step used by a sign-in; older codes are refused
    std::optional<std::int64_t> totp_grace_step;  // a step left usable for one more login
    bool disabled = false;
    std::int64_t created_at = 0;
};

struct AccessToken {
    std::int64_t technician_id = 0;
    std::string controller_id;
    std::int64_t issued_at = 0;
    std::int64_t expires_at = 0;
    std::optional<std::int64_t> revoked_at;
};

struct Device {
    std::string id;
    std::string name;
    std::string role;
    std::string version;
    std::string public_key;
    std::optional<TokenDigest> token_digest;
    bool token_confirmed = false;  // the device has presented its current token at least once
    bool key_reset = false;        // an administrator allowed the next registration a new key
    std::int64_t first_seen = 0;
    std::int64_t last_seen = 0;
    std::string last_address;
};

struct EnrollmentCode {
    std::int64_t created_at = 0;
    std::int64_t expires_at = 0;
    std::optional<std::int64_t> used_at;
    std::string used_by;
};

// An enrollment code as the operator sees it: the code itself is never stored, so it is named
// by the first hexadecimal digits of its digest.
struct EnrollmentCodeRecord {
    std::string reference;
    EnrollmentCode code;
};

// Which access-log entries to show; empty or absent fields do not filter.
struct AuditFilter {
    std::optional<std::int64_t> since;  // received at or after
    std::optional<std::int64_t> until;  // received before
    std::string technician;
    std::string device_id;
    std::string session;
    std::size_t limit = 50;
};

struct AuditEntry {
    std::int64_t id = 0;
    std::int64_t received_at = 0;
    std::string device_id;
    std::string session;
    std::string event;
    std::string detail;      // JSON text
    std::string technician;  // user name behind a valid access token sent with it, else empty
    std::string source_address;
};

class Store {
public:
    // Opens (creating it, mode 0600, when missing) and migrates the database.
    explicit Store(const std::filesystem::path& file);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    int schema_version();

    class Transaction {
    public:
        explicit Transaction(Store& store);
        ~Transaction();  // rolls back unless committed
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        void commit();

    private:
        Store& store_;
        std::unique_lock<std::recursive_mutex> lock_;
        bool done_ = false;
    };

    // Technicians. add_technician throws StoreError when the user name exists.
    std::int64_t add_technician(const Technician& technician);
    std::optional<Technician> find_technician(std::string_view username);
    std::optional<Technician> technician(std::int64_t id);
    std::vector<Technician> technicians();
    void set_password(std::int64_t id, const std::string& password_hash, bool must_change);
    // Replaces the TOTP secret (empty removes MFA) and forgets the used steps.
    void set_totp_secret(std::int64_t id, ByteView secret);
    // Records `step` as used when it is newer than the last used step; grace_step is kept for
    // one later login (or cleared when absent). False when the step was not newer.
    bool use_totp_step(std::int64_t id, std::int64_t step, std::optional<std::int64_t> grace_step);
    // Uses up the grace step when it equals `step`. False otherwise.
    bool use_totp_grace(std::int64_t id, std::int64_t step);

    // Access tokens, by digest.
    void add_access_token(const TokenDigest& digest, const AccessToken& token);
    std::optional<AccessToken> access_token(const TokenDigest& digest);
    void set_access_expiry(const TokenDigest& digest, std::int64_t expires_at);
    void revoke_access_token(const TokenDigest& digest, std::int64_t now);
    // Revokes every access token of a technician that is not revoked yet.
    void revoke_technician_tokens(std::int64_t technician_id, std::int64_t now);
    void set_technician_disabled(std::int64_t id, bool disabled);
    // Removes a technician with every access token; false when the ID is unknown. The access
    // log keeps the user name of what was done.
    bool delete_technician(std::int64_t id);
    // Removes tokens that expired before `before`.
    void purge_access_tokens(std::int64_t before);

    // Devices.
    std::optional<Device> device(std::string_view id);
    void save_device(const Device& device);  // insert or replace
    void confirm_device_token(std::string_view id);
    // Allows the next registration of id a new key; false when the ID is unknown.
    bool allow_key_reset(std::string_view id);
    std::vector<Device> devices();
    // Forgets a computer: its token stops working and its ID may register anew (with an
    // enrollment code where those are required). False when the ID is unknown.
    bool delete_device(std::string_view id);

    // Enrollment codes, by digest.
    void add_enrollment_code(const TokenDigest& digest, const EnrollmentCode& code);
    std::optional<EnrollmentCode> enrollment_code(const TokenDigest& digest);
    // Marks the code used by device_id when it is unused and not expired; false otherwise.
    bool use_enrollment_code(const TokenDigest& digest, std::string_view device_id,
                             std::int64_t now);
    // Every code, newest first, with its reference (ENROLLMENT_REFERENCE_DIGITS digits).
    std::vector<EnrollmentCodeRecord> enrollment_codes();
    // Makes the unused codes whose reference starts with `reference` (hexadecimal, at least
    // ENROLLMENT_REFERENCE_MIN_DIGITS digits, any case) expire at `now`. Returns how many
    // matched; nothing changes when more than one did.
    int revoke_enrollment_code(std::string_view reference, std::int64_t now);

    // Access log.
    void add_audit(const AuditEntry& entry);
    // Up to `limit` distinct computers with entries in `session`.
    std::vector<std::string> session_writers(std::string_view session, std::size_t limit);
    // The newest `limit` entries, newest first.
    std::vector<AuditEntry> recent_audit(std::size_t limit);
    // The newest entries that pass the filter, newest first.
    std::vector<AuditEntry> audit_entries(const AuditFilter& filter);
    // Removes entries received before `before`; returns how many.
    std::size_t purge_audit(std::int64_t before);

    // A consistent copy of the whole database (SQLite online backup) into a new file, created
    // readable by its owner only and moved into place when complete. Throws StoreError when the
    // file exists or the copy fails (no partial file is left under its name).
    void backup_to(const std::filesystem::path& file);

private:
    class Statement;
    void _exec(const char* sql);
    void _migrate();

    std::recursive_mutex mutex_;
    sqlite3* db_ = nullptr;
};

}  // namespace ondalume
