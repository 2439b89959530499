/*
 * Implements the relay's SQLite store: public methods take the recursive mutex, prepare a
 * Statement, bind parameters, step it and copy rows into the plain structs of the header.
 * Statement wraps one prepared statement and turns every SQLite failure into StoreError, while
 * read_technician and read_device decode rows whose column order is fixed by TECHNICIAN_COLUMNS
 * and DEVICE_COLUMNS. The constructor must succeed before anything else runs: it creates the file,
 * sets WAL, full sync and foreign keys, and migrates the schema inside one immediate transaction.
 * Check-then-write steps are single conditional UPDATEs whose changed-row count is the result, or,
 * in revoke_enrollment_code, run inside a Transaction.
 */
#include "server/store.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

namespace ondalume {

namespace {

// Each entry moves the schema one version up; entry i yields version i + 1. Existing entries
// are never edited once released: a change is a new entry.
const char* const MIGRATIONS[] = {
    R"sql(
CREATE TABLE technicians (
    id INTEGER PRIMARY KEY,
    username TEXT NOT NULL UNIQUE,
    display_name TEXT NOT NULL,
    password_hash TEXT NOT NULL,
    must_change_password INTEGER NOT NULL DEFAULT 1,
    totp_secret BLOB,
    totp_last_step INTEGER NOT NULL DEFAULT 0,
    totp_grace_step INTEGER,
    disabled INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);
CREATE TABLE access_tokens (
    token_digest BLOB PRIMARY KEY,
    technician_id INTEGER NOT NULL REFERENCES technicians(id) ON DELETE CASCADE,
    controller_id TEXT NOT NULL,
    issued_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    revoked_at INTEGER
) WITHOUT ROWID;
CREATE INDEX access_tokens_by_expiry ON access_tokens(expires_at);
CREATE TABLE devices (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    role TEXT NOT NULL,
    version TEXT NOT NULL,
    public_key TEXT NOT NULL,
    token_digest BLOB,
    token_confirmed INTEGER NOT NULL DEFAULT 0,
    key_reset INTEGER NOT NULL DEFAULT 0,
    first_seen INTEGER NOT NULL,
    last_seen INTEGER NOT NULL,
    last_address TEXT NOT NULL DEFAULT ''
) WITHOUT ROWID;
CREATE TABLE enrollment_codes (
    code_digest BLOB PRIMARY KEY,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    used_at INTEGER,
    used_by TEXT
) WITHOUT ROWID;
CREATE TABLE audit_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    received_at INTEGER NOT NULL,
    device_id TEXT NOT NULL,
    session TEXT NOT NULL,
    event TEXT NOT NULL,
    detail TEXT NOT NULL,
    technician TEXT NOT NULL DEFAULT '',
    source_address TEXT NOT NULL DEFAULT ''
);
CREATE INDEX audit_log_by_session ON audit_log(session);
)sql",
};

// Number of entries, which is also the schema version a fully migrated file ends at; with one
// entry a fresh file goes from 0 to 1.
constexpr int MIGRATION_COUNT = static_cast<int>(sizeof MIGRATIONS / sizeof MIGRATIONS[0]);
// Adding a migration without raising STORE_SCHEMA_VERSION in the header, or the reverse, fails to
// compile.
static_assert(MIGRATION_COUNT == STORE_SCHEMA_VERSION);

}  // namespace

// Owns one prepared statement on the store's connection; it is used only while the caller holds
// mutex_, so changes() and error messages belong to this statement. Parameter indices start at 1
// and column indices at 0, as in SQLite.
class Store::Statement {
public:
    // A length of -1 makes SQLite read the SQL up to its terminating NUL. On failure the
    // constructor throws, so no Statement exists to finalize.
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) {
            throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(db));
        }
    }
    // sqlite3_finalize accepts a null handle, so this is harmless when nothing was prepared.
    ~Statement() { sqlite3_finalize(statement_); }
    // Copying is refused because two copies would finalize the same handle.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::int64_t value) {
        _check(sqlite3_bind_int64(statement_, index, value));
        return *this;
    }
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the view may point into a temporary that
    // dies before step().
    Statement& bind(int index, std::string_view text) {
        _check(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                                 SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int index, ByteView blob) {
        _check(sqlite3_bind_blob(statement_, index, blob.data(), static_cast<int>(blob.size()),
                                 SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int index, const TokenDigest& digest) {
        return bind(index, ByteView(digest.data(), digest.size()));
    }
    Statement& bind_null(int index) {
        _check(sqlite3_bind_null(statement_, index));
        return *this;
    }
    // An empty optional binds SQL NULL and a present one binds its value through the matching
    // overload, so an optional field maps directly to a nullable column.
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind_null(index);
    }

    // True while a row is available.
    bool step() {
        // Any result other than ROW or DONE throws, including constraint failures such as a
        // duplicate primary key or UNIQUE username.
        const int result = sqlite3_step(statement_);
        if (result == SQLITE_ROW) {
            return true;
        }
        if (result == SQLITE_DONE) {
            return false;
        }
        throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(db_));
    }
    // For INSERT, UPDATE and DELETE, which return no rows; errors still throw through step().
    void run() { step(); }
    // Counts rows written by the most recent INSERT, UPDATE or DELETE on the connection. Because
    // mutex_ is held, that is this statement.
    int changes() const { return sqlite3_changes(db_); }

    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    bool is_null(int column) const {
        return sqlite3_column_type(statement_, column) == SQLITE_NULL;
    }
    std::optional<std::int64_t> optional_integer(int column) const {
        if (is_null(column)) {
            return std::nullopt;
        }
        return integer(column);
    }
    // The size is read after the text pointer so it matches the UTF-8 form SQLite produced. A NULL
    // column gives a null pointer and comes back as an empty string, so NULL and '' read the same.
    std::string text(int column) const {
        const auto* data = sqlite3_column_text(statement_, column);
        const int size = sqlite3_column_bytes(statement_, column);
        return data != nullptr ? std::string(reinterpret_cast<const char*>(data),
                                             static_cast<std::size_t>(size))
                               : std::string();
    }
    // A NULL column and a zero-length blob both return an empty Bytes.
    Bytes blob(int column) const {
        const auto* data =
            static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
        const int size = sqlite3_column_bytes(statement_, column);
        return data != nullptr ? Bytes(data, data + size) : Bytes();
    }
    // Any stored value whose length differs from a digest, NULL included, reads as absent rather
    // than as a truncated or padded digest.
    std::optional<TokenDigest> digest(int column) const {
        const Bytes raw = blob(column);
        if (raw.size() != TokenDigest().size()) {
            return std::nullopt;
        }
        TokenDigest out{};
        std::memcpy(out.data(), raw.data(), out.size());
        return out;
    }

private:
    void _check(int result) {
        if (result != SQLITE_OK) {
            throw StoreError(std::string("SQLite: ") + sqlite3_errmsg(db_));
        }
    }

    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

namespace {

// Shared by every technician SELECT. read_technician reads by position, so reordering this list
// requires changing that function to match.
constexpr const char* TECHNICIAN_COLUMNS =
    "id, username, display_name, password_hash, must_change_password, totp_secret, "
    "totp_last_step, totp_grace_step, disabled, created_at";

// Used both for device SELECTs and for save_device's INSERT. The eleven names match read_device's
// column indices and save_device's bind indices 1 to 11.
constexpr const char* DEVICE_COLUMNS =
    "id, name, role, version, public_key, token_digest, token_confirmed, key_reset, first_seen, "
    "last_seen, last_address";

}  // namespace

Store::Store(const std::filesystem::path& file) {
    // Created by us first so that the file (and SQLite's journal files, which copy its mode)
    // is readable by the owner only.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw StoreError("Não foi possível abrir o banco de dados " + file.string() + ": " +
                         std::strerror(errno));
    }
    ::close(fd);
    // The file already exists, so SQLITE_OPEN_CREATE is not needed. FULLMUTEX serializes use of
    // the one connection inside SQLite as well.
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 may still allocate a handle when it fails. The handle supplies the
        // message and is then closed.
        const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "sem memória";
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("Não foi possível abrir o banco de dados " + file.string() + ": " +
                         message);
    }
    // Waits up to 5000 ms for a lock held by another process, such as an admin command, before a
    // statement fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    try {
        // WAL lets readers in other processes proceed while this connection writes.
        _exec("PRAGMA journal_mode=WAL");
        // FULL: a commit reaches the disk before it returns, so an access-log event the relay
        // acknowledged survives a power cut (NORMAL in WAL mode may lose the last commits).
        _exec("PRAGMA synchronous=FULL");
        // Foreign keys are enforced per connection, so this is required for the ON DELETE CASCADE
        // on access_tokens.
        _exec("PRAGMA foreign_keys=ON");
        _migrate();
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

Store::~Store() {
    sqlite3_close(db_);
}

// sqlite3_exec runs every statement in the text, which a migration script with several CREATEs
// depends on.
void Store::_exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error != nullptr ? error : "erro desconhecido";
        sqlite3_free(error);
        throw StoreError("SQLite: " + message);
    }
}

void Store::_migrate() {
    std::lock_guard lock(mutex_);
    // IMMEDIATE takes the write lock before reading the version, so two processes opening a fresh
    // file together cannot both apply the same migration.
    _exec("BEGIN IMMEDIATE");
    try {
        _exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
        int version = 0;
        {
            Statement query(db_, "SELECT version FROM schema_version");
            // An empty table means a fresh file. It gets a single row with version 0, and the
            // UPDATE below keeps that row in place.
            if (query.step()) {
                version = static_cast<int>(query.integer(0));
            } else {
                Statement insert(db_, "INSERT INTO schema_version (version) VALUES (0)");
                insert.run();
            }
        }
        // A file migrated by a later program is refused, because this code cannot know what that
        // schema looks like.
        if (version > MIGRATION_COUNT) {
            throw StoreError("O banco de dados usa o esquema " + std::to_string(version) +
                             ", mais novo que este programa (" + std::to_string(MIGRATION_COUNT) +
                             ").");
        }
        // Starting from the stored version, each pending entry runs and the version is raised in
        // the same transaction. For example, version 0 with one migration runs MIGRATIONS[0] and
        // stores 1.
        for (; version < MIGRATION_COUNT; ++version) {
            _exec(MIGRATIONS[version]);
            Statement update(db_, "UPDATE schema_version SET version = ?");
            update.bind(1, static_cast<std::int64_t>(version + 1)).run();
        }
        _exec("COMMIT");
    } catch (...) {
        // Any failure undoes every migration applied in this call, so the file stays at its
        // previous version. The ROLLBACK result is ignored so the original exception propagates.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

int Store::schema_version() {
    std::lock_guard lock(mutex_);
    Statement query(db_, "SELECT version FROM schema_version");
    // Returns 0 when the table has no row.
    return query.step() ? static_cast<int>(query.integer(0)) : 0;
}

// lock_ is initialized before BEGIN runs, so the mutex is held first. If BEGIN throws, lock_ is
// already constructed and releases the mutex as the exception leaves.
Store::Transaction::Transaction(Store& store) : store_(store), lock_(store.mutex_) {
    store_._exec("BEGIN IMMEDIATE");
}

Store::Transaction::~Transaction() {
    // Runs before lock_ is destroyed, so the ROLLBACK still happens under the mutex. Its errors
    // are ignored because a destructor must not throw.
    if (!done_) {
        sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void Store::Transaction::commit() {
    // If COMMIT throws, done_ stays false and the destructor rolls back.
    store_._exec("COMMIT");
    done_ = true;
}

namespace {

// The row is taken as auto because Store::Statement is private and cannot be named here. Indices
// follow TECHNICIAN_COLUMNS, and a NULL totp_secret becomes an empty Bytes, meaning no MFA.
Technician read_technician(const auto& row) {
    Technician t;
    t.id = row.integer(0);
    t.username = row.text(1);
    t.display_name = row.text(2);
    t.password_hash = row.text(3);
    t.must_change_password = row.integer(4) != 0;
    t.totp_secret = row.blob(5);
    t.totp_last_step = row.integer(6);
    t.totp_grace_step = row.optional_integer(7);
    t.disabled = row.integer(8) != 0;
    t.created_at = row.integer(9);
    return t;
}

// The row is taken as auto for the same reason as above, and indices follow DEVICE_COLUMNS. A NULL
// or wrong-length token_digest reads as absent.
Device read_device(const auto& row) {
    Device d;
    d.id = row.text(0);
    d.name = row.text(1);
    d.role = row.text(2);
    d.version = row.text(3);
    d.public_key = row.text(4);
    d.token_digest = row.digest(5);
    d.token_confirmed = row.integer(6) != 0;
    d.key_reset = row.integer(7) != 0;
    d.first_seen = row.integer(8);
    d.last_seen = row.integer(9);
    d.last_address = row.text(10);
    return d;
}

}  // namespace

std::int64_t Store::add_technician(const Technician& t) {
    std::lock_guard lock(mutex_);
    // find_technician locks the recursive mutex again. Holding it across the check and the insert
    // stops another thread of this process from adding the same name in between. The UNIQUE column
    // still rejects a name inserted by another process.
    if (find_technician(t.username)) {
        throw StoreError("O usuário " + t.username + " já existe.");
    }
    Statement insert(db_,
                     "INSERT INTO technicians (username, display_name, password_hash, "
                     "must_change_password, totp_secret, disabled, created_at) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, t.username).bind(2, t.display_name).bind(3, t.password_hash);
    insert.bind(4, std::int64_t{t.must_change_password ? 1 : 0});
    // An empty secret is stored as NULL, which read_technician turns back into an empty one.
    if (t.totp_secret.empty()) {
        insert.bind_null(5);
    } else {
        insert.bind(5, ByteView(t.totp_secret));
    }
    // totp_last_step and totp_grace_step are omitted, so they start at 0 and NULL from the column
    // defaults.
    insert.bind(6, std::int64_t{t.disabled ? 1 : 0}).bind(7, t.created_at).run();
    // This is the id SQLite assigned to the insert just run, since the mutex is still held.
    return sqlite3_last_insert_rowid(db_);
}

std::optional<Technician> Store::find_technician(std::string_view username) {
    std::lock_guard lock(mutex_);
    Statement query(
        db_, (std::string("SELECT ") + TECHNICIAN_COLUMNS + " FROM technicians WHERE username = ?")
                 .c_str());
    // The = comparison on TEXT is case-sensitive, so the name must be passed in the same case in
    // which it was stored.
    query.bind(1, username);
    if (!query.step()) {
        return std::nullopt;
    }
    return read_technician(query);
}

std::optional<Technician> Store::technician(std::int64_t id) {
    std::lock_guard lock(mutex_);
    Statement query(
        db_,
        (std::string("SELECT ") + TECHNICIAN_COLUMNS + " FROM technicians WHERE id = ?").c_str());
    query.bind(1, id);
    if (!query.step()) {
        return std::nullopt;
    }
    return read_technician(query);
}

std::vector<Technician> Store::technicians() {
    std::lock_guard lock(mutex_);
    Statement query(
        db_, (std::string("SELECT ") + TECHNICIAN_COLUMNS + " FROM technicians ORDER BY username")
                 .c_str());
    std::vector<Technician> out;
    while (query.step()) {
        out.push_back(read_technician(query));
    }
    return out;
}

void Store::set_password(std::int64_t id, const std::string& password_hash, bool must_change) {
    std::lock_guard lock(mutex_);
    Statement update(db_,
                     "UPDATE technicians SET password_hash = ?, must_change_password = ? "
                     "WHERE id = ?");
    // An unknown id changes no row and raises no error.
    update.bind(1, password_hash).bind(2, std::int64_t{must_change ? 1 : 0}).bind(3, id).run();
}

void Store::set_totp_secret(std::int64_t id, ByteView secret) {
    std::lock_guard lock(mutex_);
    // Resetting the used steps lets codes from the new secret be accepted from any step onward.
    Statement update(db_,
                     "UPDATE technicians SET totp_secret = ?, totp_last_step = 0, "
                     "totp_grace_step = NULL WHERE id = ?");
    if (secret.empty()) {
        update.bind_null(1);
    } else {
        update.bind(1, secret);
    }
    update.bind(2, id).run();
}

bool Store::use_totp_step(std::int64_t id, std::int64_t step,
                          std::optional<std::int64_t> grace_step) {
    std::lock_guard lock(mutex_);
    // The check and the write form one statement, so two logins presenting the same code cannot
    // both succeed. With last step 100, step 101 updates the row and returns true, while 100 again
    // changes nothing and returns false.
    Statement update(db_,
                     "UPDATE technicians SET totp_last_step = ?, totp_grace_step = ? "
                     "WHERE id = ? AND totp_last_step < ?");
    // An absent grace_step binds NULL, which clears any earlier grace step.
    update.bind(1, step).bind(2, grace_step).bind(3, id).bind(4, step).run();
    return update.changes() == 1;
}

bool Store::use_totp_grace(std::int64_t id, std::int64_t step) {
    std::lock_guard lock(mutex_);
    // Matching on the stored grace step and setting it to NULL uses it at most once. A second call
    // with the same step finds NULL and returns false.
    Statement update(db_,
                     "UPDATE technicians SET totp_grace_step = NULL "
                     "WHERE id = ? AND totp_grace_step = ?");
    update.bind(1, id).bind(2, step).run();
    return update.changes() == 1;
}

void Store::add_access_token(const TokenDigest& digest, const AccessToken& token) {
    std::lock_guard lock(mutex_);
    // revoked_at is left NULL. An existing digest violates the primary key and throws.
    Statement insert(db_,
                     "INSERT INTO access_tokens (token_digest, technician_id, controller_id, "
                     "issued_at, expires_at) VALUES (?, ?, ?, ?, ?)");
    insert.bind(1, digest).bind(2, token.technician_id).bind(3, token.controller_id);
    insert.bind(4, token.issued_at).bind(5, token.expires_at).run();
}

// Expired and revoked tokens are returned too, so the caller must compare expires_at and
// revoked_at itself.
std::optional<AccessToken> Store::access_token(const TokenDigest& digest) {
    std::lock_guard lock(mutex_);
    Statement query(db_,
                    "SELECT technician_id, controller_id, issued_at, expires_at, revoked_at "
                    "FROM access_tokens WHERE token_digest = ?");
    query.bind(1, digest);
    if (!query.step()) {
        return std::nullopt;
    }
    AccessToken token;
    token.technician_id = query.integer(0);
    token.controller_id = query.text(1);
    token.issued_at = query.integer(2);
    token.expires_at = query.integer(3);
    token.revoked_at = query.optional_integer(4);
    return token;
}

void Store::set_access_expiry(const TokenDigest& digest, std::int64_t expires_at) {
    std::lock_guard lock(mutex_);
    Statement update(db_, "UPDATE access_tokens SET expires_at = ? WHERE token_digest = ?");
    update.bind(1, expires_at).bind(2, digest).run();
}

void Store::revoke_access_token(const TokenDigest& digest, std::int64_t now) {
    std::lock_guard lock(mutex_);
    Statement update(db_,
                     "UPDATE access_tokens SET revoked_at = ? "
                     "WHERE token_digest = ? AND revoked_at IS NULL");
    update.bind(1, now).bind(2, digest).run();
}

void Store::revoke_technician_tokens(std::int64_t technician_id, std::int64_t now) {
    std::lock_guard lock(mutex_);
    Statement update(db_,
                     "UPDATE access_tokens SET revoked_at = ? "
                     "WHERE technician_id = ? AND revoked_at IS NULL");
    update.bind(1, now).bind(2, technician_id).run();
}

void Store::set_technician_disabled(std::int64_t id, bool disabled) {
    std::lock_guard lock(mutex_);
    Statement update(db_, "UPDATE technicians SET disabled = ? WHERE id = ?");
    update.bind(1, std::int64_t{disabled ? 1 : 0}).bind(2, id).run();
}

bool Store::delete_technician(std::int64_t id) {
    std::lock_guard lock(mutex_);
    // Tokens are deleted here explicitly, besides the foreign-key cascade. Audit entries hold the
    // user name as text, not a reference, so they remain.
    Statement tokens(db_, "DELETE FROM access_tokens WHERE technician_id = ?");
    tokens.bind(1, id).run();
    Statement remove(db_, "DELETE FROM technicians WHERE id = ?");
    remove.bind(1, id).run();
    // The result comes from the technicians delete alone, so an unknown id returns false even if
    // no tokens existed.
    return remove.changes() == 1;
}

void Store::purge_access_tokens(std::int64_t before) {
    std::lock_guard lock(mutex_);
    // The comparison is strictly before, and revoked tokens are removed only once their expiry
    // passes.
    Statement remove(db_, "DELETE FROM access_tokens WHERE expires_at < ?");
    remove.bind(1, before).run();
}

std::optional<Device> Store::device(std::string_view id) {
    std::lock_guard lock(mutex_);
    Statement query(
        db_, (std::string("SELECT ") + DEVICE_COLUMNS + " FROM devices WHERE id = ?").c_str());
    query.bind(1, id);
    if (!query.step()) {
        return std::nullopt;
    }
    return read_device(query);
}

void Store::save_device(const Device& d) {
    std::lock_guard lock(mutex_);
    // INSERT OR REPLACE removes any row with the same id and writes a new one from d alone. Every
    // field must therefore be filled, normally by reading the device first and changing it.
    Statement upsert(db_, (std::string("INSERT OR REPLACE INTO devices (") + DEVICE_COLUMNS +
                           ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                              .c_str());
    upsert.bind(1, d.id).bind(2, d.name).bind(3, d.role).bind(4, d.version).bind(5, d.public_key);
    // An absent digest stores NULL.
    upsert.bind(6, d.token_digest);
    upsert.bind(7, std::int64_t{d.token_confirmed ? 1 : 0});
    upsert.bind(8, std::int64_t{d.key_reset ? 1 : 0});
    upsert.bind(9, d.first_seen).bind(10, d.last_seen).bind(11, d.last_address).run();
}

void Store::confirm_device_token(std::string_view id) {
    std::lock_guard lock(mutex_);
    Statement update(db_,
                     "UPDATE devices SET token_confirmed = 1 WHERE id = ? AND token_confirmed = 0");
    update.bind(1, id).run();
}

bool Store::allow_key_reset(std::string_view id) {
    std::lock_guard lock(mutex_);
    Statement update(db_, "UPDATE devices SET key_reset = 1 WHERE id = ?");
    update.bind(1, id).run();
    // Counts every matched row even when key_reset was already 1, so true means only that the id
    // exists.
    return update.changes() == 1;
}

bool Store::delete_device(std::string_view id) {
    std::lock_guard lock(mutex_);
    // Enrollment codes and audit entries that name this id are left as they are.
    Statement remove(db_, "DELETE FROM devices WHERE id = ?");
    remove.bind(1, id).run();
    return remove.changes() == 1;
}

std::vector<Device> Store::devices() {
    std::lock_guard lock(mutex_);
    Statement query(
        db_, (std::string("SELECT ") + DEVICE_COLUMNS + " FROM devices ORDER BY id").c_str());
    std::vector<Device> out;
    while (query.step()) {
        out.push_back(read_device(query));
    }
    return out;
}

void Store::add_enrollment_code(const TokenDigest& digest, const EnrollmentCode& code) {
    std::lock_guard lock(mutex_);
    Statement insert(db_,
                     "INSERT INTO enrollment_codes (code_digest, created_at, expires_at) "
                     "VALUES (?, ?, ?)");
    // used_at and used_by start as NULL.
    insert.bind(1, digest).bind(2, code.created_at).bind(3, code.expires_at).run();
}

std::optional<EnrollmentCode> Store::enrollment_code(const TokenDigest& digest) {
    std::lock_guard lock(mutex_);
    Statement query(db_,
                    "SELECT created_at, expires_at, used_at, used_by FROM enrollment_codes "
                    "WHERE code_digest = ?");
    query.bind(1, digest);
    if (!query.step()) {
        return std::nullopt;
    }
    EnrollmentCode code;
    code.created_at = query.integer(0);
    code.expires_at = query.integer(1);
    code.used_at = query.optional_integer(2);
    // An unused code has used_by NULL, which reads as an empty string.
    code.used_by = query.text(3);
    return code;
}

bool Store::use_enrollment_code(const TokenDigest& digest, std::string_view device_id,
                                std::int64_t now) {
    std::lock_guard lock(mutex_);
    // One conditional UPDATE means two concurrent registrations cannot use the same code, because
    // only the first still sees used_at NULL. A code whose expires_at equals now is already
    // refused: expires_at 1000 with now 1000 returns false.
    Statement update(db_,
                     "UPDATE enrollment_codes SET used_at = ?, used_by = ? "
                     "WHERE code_digest = ? AND used_at IS NULL AND expires_at > ?");
    update.bind(1, now).bind(2, device_id).bind(3, digest).bind(4, now).run();
    return update.changes() == 1;
}

std::vector<EnrollmentCodeRecord> Store::enrollment_codes() {
    std::lock_guard lock(mutex_);
    // hex() gives upper-case digits, which are lowered here for display. code_digest breaks ties
    // between codes created in the same second so the order is stable.
    Statement query(db_,
                    "SELECT lower(hex(code_digest)), created_at, expires_at, used_at, used_by "
                    "FROM enrollment_codes ORDER BY created_at DESC, code_digest");
    std::vector<EnrollmentCodeRecord> out;
    while (query.step()) {
        EnrollmentCodeRecord record;
        // The reference is the first ENROLLMENT_REFERENCE_DIGITS hex digits of the digest, which
        // revoke_enrollment_code accepts back in any case.
        record.reference = query.text(0).substr(0, ENROLLMENT_REFERENCE_DIGITS);
        record.code.created_at = query.integer(1);
        record.code.expires_at = query.integer(2);
        record.code.used_at = query.optional_integer(3);
        record.code.used_by = query.text(4);
        out.push_back(std::move(record));
    }
    return out;
}

int Store::revoke_enrollment_code(std::string_view reference, std::int64_t now) {
    const bool hexadecimal = std::all_of(reference.begin(), reference.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    // Rejects non-hex input and lengths below the minimum or above the full digest, two hex digits
    // per byte. Returns 0, as if nothing matched, and touches no table.
    if (!hexadecimal || reference.size() < ENROLLMENT_REFERENCE_MIN_DIGITS ||
        reference.size() > 2 * sizeof(TokenDigest)) {
        return 0;
    }
    // Upper-cased because SQLite's hex() yields upper-case digits. For example, "a1b2c3" becomes
    // "A1B2C3" and is compared with substr(hex(code_digest), 1, 6).
    std::string upper(reference);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    // The Transaction holds the mutex and the write lock from the count to the update, so the set
    // of matching codes cannot change in between. The lock_guard below re-enters the recursive
    // mutex.
    Transaction transaction(*this);
    std::lock_guard lock(mutex_);
    Statement count(db_,
                    "SELECT count(*) FROM enrollment_codes WHERE used_at IS NULL AND "
                    "substr(hex(code_digest), 1, ?) = ?");
    count.bind(1, static_cast<std::int64_t>(upper.size())).bind(2, upper);
    count.step();
    const int matched = static_cast<int>(count.integer(0));
    // With zero or several matches the count is returned and nothing is written. The Transaction
    // destructor then rolls back its empty transaction.
    if (matched != 1) {
        return matched;
    }
    Statement update(db_,
                     "UPDATE enrollment_codes SET expires_at = min(expires_at, ?) WHERE "
                     "used_at IS NULL AND substr(hex(code_digest), 1, ?) = ?");
    update.bind(1, now).bind(2, static_cast<std::int64_t>(upper.size())).bind(3, upper).run();
    transaction.commit();
    return matched;
}

void Store::add_audit(const AuditEntry& e) {
    std::lock_guard lock(mutex_);
    // id comes from AUTOINCREMENT, so ids only grow and ORDER BY id DESC in audit_entries means
    // newest first.
    Statement insert(db_,
                     "INSERT INTO audit_log (received_at, device_id, session, event, detail, "
                     "technician, source_address) VALUES (?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, e.received_at).bind(2, e.device_id).bind(3, e.session).bind(4, e.event);
    insert.bind(5, e.detail).bind(6, e.technician).bind(7, e.source_address).run();
}

std::vector<std::string> Store::session_writers(std::string_view session, std::size_t limit) {
    std::lock_guard lock(mutex_);
    // DISTINCT with LIMIT caps the number of different device IDs returned, not the number of log
    // rows examined.
    Statement query(db_, "SELECT DISTINCT device_id FROM audit_log WHERE session = ? LIMIT ?");
    query.bind(1, std::string(session)).bind(2, static_cast<std::int64_t>(limit));
    std::vector<std::string> out;
    while (query.step()) {
        out.push_back(query.text(0));
    }
    return out;
}

std::vector<AuditEntry> Store::audit_entries(const AuditFilter& filter) {
    std::lock_guard lock(mutex_);
    // Every condition is a bound value; an empty text or absent time matches every row.
    Statement query(db_,
                    "SELECT id, received_at, device_id, session, event, detail, technician, "
                    "source_address FROM audit_log WHERE "
                    "(?1 IS NULL OR received_at >= ?1) AND (?2 IS NULL OR received_at < ?2) AND "
                    "(?3 = '' OR technician = ?3) AND (?4 = '' OR device_id = ?4) AND "
                    "(?5 = '' OR session = ?5) ORDER BY id DESC LIMIT ?6");
    // The optional overload binds NULL for an absent time, which is what the IS NULL tests expect.
    query.bind(1, filter.since).bind(2, filter.until);
    query.bind(3, filter.technician).bind(4, filter.device_id).bind(5, filter.session);
    // A limit of 0 returns no rows.
    query.bind(6, static_cast<std::int64_t>(filter.limit));
    std::vector<AuditEntry> out;
    while (query.step()) {
        AuditEntry e;
        e.id = query.integer(0);
        e.received_at = query.integer(1);
        e.device_id = query.text(2);
        e.session = query.text(3);
        e.event = query.text(4);
        e.detail = query.text(5);
        e.technician = query.text(6);
        e.source_address = query.text(7);
        out.push_back(std::move(e));
    }
    return out;
}

std::size_t Store::purge_audit(std::int64_t before) {
    std::lock_guard lock(mutex_);
    Statement remove(db_, "DELETE FROM audit_log WHERE received_at < ?");
    remove.bind(1, before).run();
    return static_cast<std::size_t>(remove.changes());
}

void Store::backup_to(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    // symlink_status counts a symbolic link as existing even when its target is missing, so a link
    // is never followed.
    if (fs::exists(fs::symlink_status(file))) {
        throw StoreError("O arquivo " + file.string() + " já existe.");
    }
    fs::path partial = file;
    // The process id in the temporary name keeps two processes backing up to the same name from
    // sharing a partial file.
    partial += ".parcial-" + std::to_string(::getpid());
    // O_EXCL fails when the name exists instead of opening it. Mode 0600 applies to the copy as it
    // does to the store.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw StoreError("Não foi possível criar " + partial.string() + ": " +
                         std::strerror(errno));
    }
    ::close(fd);
    sqlite3* copy = nullptr;
    std::string failure;
    if (sqlite3_open_v2(partial.c_str(), &copy, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        failure = copy != nullptr ? sqlite3_errmsg(copy) : "sem memória";
    } else {
        // The lock is held across the single backup step, so no write from this process
        // interleaves with the copy.
        std::lock_guard lock(mutex_);
        sqlite3_backup* backup = sqlite3_backup_init(copy, "main", db_, "main");
        if (backup == nullptr) {
            failure = sqlite3_errmsg(copy);
        } else {
            // A count of -1 copies every page in one step, which produces a consistent snapshot.
            const int stepped = sqlite3_backup_step(backup, -1);
            sqlite3_backup_finish(backup);
            if (stepped != SQLITE_DONE) {
                failure = sqlite3_errstr(stepped);
            }
        }
    }
    // Switching the copy's journal mode to DELETE keeps it from being left in WAL mode, so it
    // stands as a single file.
    if (failure.empty() && sqlite3_exec(copy, "PRAGMA journal_mode=DELETE", nullptr, nullptr,
                                        nullptr) != SQLITE_OK) {
        failure = sqlite3_errmsg(copy);
    }
    sqlite3_close(copy);
    std::error_code ignored;
    if (failure.empty()) {
        // The data is forced to disk before the final name appears, so the name never points at a
        // copy that is not yet durable. If open fails, errno comes from open; otherwise it comes
        // from fsync.
        const int data = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
        if (data < 0 || ::fsync(data) != 0) {
            failure = std::strerror(errno);
        }
        if (data >= 0) {
            ::close(data);
        }
    }
    // link() refuses an existing name, so a file made meanwhile is never replaced.
    if (failure.empty() && ::link(partial.c_str(), file.c_str()) != 0) {
        failure = std::strerror(errno);
    }
    // After a successful link the copy stays reachable under its final name, so the temporary name
    // is removed in every case. Errors from the removal are ignored.
    fs::remove(partial, ignored);
    if (!failure.empty()) {
        throw StoreError("Não foi possível copiar o banco de dados para " + file.string() + ": " +
                         failure);
    }
}

std::vector<AuditEntry> Store::recent_audit(std::size_t limit) {
    // The other filter fields keep their empty defaults, which match every row, so this returns
    // the newest entries overall.
    AuditFilter filter;
    filter.limit = limit;
    return audit_entries(filter);
}

}  // namespace ondalume
