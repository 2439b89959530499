/*
 * Keeps a map from peer id to pinned key record, guarded by one mutex and mirrored to a JSON file.
 * load_known_peers creates the store and fills records_ straight from the file, without the lock,
 * before the shared pointer is handed out. After that, expected, matches, record and size only
 * read under the lock. remember validates the key and checks it against any existing pin, then
 * updates the map. It rewrites the whole file while still holding the lock, and puts the previous
 * entry back if the write throws.
 */
#include "security/known_peers.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "protocol/errors.hpp"
#include "protocol/text.hpp"
#include "security/atomic_file.hpp"
#include "security/base64url.hpp"
#include "security/crypto.hpp"
#include "security/fingerprint.hpp"

namespace ondalume {
namespace {

// Raw length a decoded key must have; remember rejects every other size with the same BAD_KEY
// error.
constexpr std::size_t PEER_KEY_SIZE = 32;
const char* const KNOWN_PEERS_FILE_NAME = "known_peers.json";
const char* const CORRUPT = "O arquivo de identidades conhecidas está corrompido";
const char* const NOT_AN_OBJECT = "O arquivo de identidades conhecidas é inválido";
const char* const BAD_KEY = "Chave pública inválida";
const char* const KEY_CHANGED = "A identidade conhecida deste computador mudou";

// Absent or non-string fields give an empty string, so a damaged record loads with an empty key,
// which expected treats as no pin.
std::string _string_field(const nlohmann::json& record, const char* name) {
    const auto it = record.find(name);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Missing or non-integer times load as 0, which remember reads as an unknown first_seen and
// replaces with the current time.
std::int64_t _time_field(const nlohmann::json& record, const char* name) {
    const auto it = record.find(name);
    return it != record.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

}  // namespace

std::int64_t system_unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A null clock falls back to system time, so load_known_peers can pass its default empty UnixClock
// straight through.
KnownPeers::KnownPeers(std::filesystem::path file, UnixClock clock)
    : file_(std::move(file)), clock_(clock ? std::move(clock) : UnixClock(system_unix_seconds)) {}

std::optional<std::string> KnownPeers::expected(const std::string& peer_id) const {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(peer_id);
    // A record with an empty key counts as unpinned, so the next remember may pin any key for that
    // id.
    if (it == records_.end() || it->second.public_key.empty()) {
        return std::nullopt;
    }
    return it->second.public_key;
}

bool KnownPeers::matches(const std::string& peer_id, std::string_view key_b64) const {
    const auto pinned = expected(peer_id);
    // No pin accepts any key; a pin is compared as text, so key_b64 must be in the same canonical
    // encoding that remember stores.
    return !pinned || constant_time_equal(std::string_view(*pinned), key_b64);
}

void KnownPeers::remember(const std::string& peer_id, std::string_view key_b64,
                          std::string_view label) {
    Bytes raw;
    try {
        // Malformed text and a wrong decoded length both end in the same BAD_KEY error.
        raw = base64url_decode(key_b64);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(BAD_KEY);
    }
    if (raw.size() != PEER_KEY_SIZE) {
        throw std::invalid_argument(BAD_KEY);
    }
    // Pins are kept in canonical form, so that equal keys always compare equal as text.
    const std::string key = base64url_encode(raw);

    // The lock is taken only after validation and held through the file write, so no other pin
    // runs in between.
    std::lock_guard lock(mutex_);
    const auto existing = records_.find(peer_id);
    std::optional<KnownPeerRecord> previous;
    if (existing != records_.end()) {
        // The old record is copied before being overwritten, so it can be restored if the write
        // fails.
        previous = existing->second;
        // An empty stored key does not block pinning; an equal key just refreshes label and times.
        if (!previous->public_key.empty() &&
            !constant_time_equal(std::string_view(previous->public_key), key)) {
            throw ProtocolError(KEY_CHANGED);
        }
    }

    const std::int64_t now = clock_();
    KnownPeerRecord updated;
    updated.public_key = key;
    updated.fingerprint = fingerprint(raw);
    updated.label = std::string(utf8_truncate(label, MAX_PEER_LABEL_CHARS));
    // first_seen survives refreshes: pinned at 1000 and refreshed at 1500, the record has
    // first_seen 1000 and last_seen 1500; a loaded 0 becomes now.
    updated.first_seen = previous && previous->first_seen != 0 ? previous->first_seen : now;
    updated.last_seen = now;
    records_[peer_id] = std::move(updated);
    // The map changes before the write because _write_locked serialises records_. On any exception
    // the entry is restored or erased and the exception rethrown, so map and file stay in step.
    try {
        _write_locked();
    } catch (...) {
        if (previous) {
            records_[peer_id] = std::move(*previous);
        } else {
            records_.erase(peer_id);
        }
        throw;
    }
}

std::optional<KnownPeerRecord> KnownPeers::record(const std::string& peer_id) const {
    std::lock_guard lock(mutex_);
    const auto it = records_.find(peer_id);
    if (it == records_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::size_t KnownPeers::size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

void KnownPeers::_write_locked() const {
    // records_ is a std::map and ordered_json keeps insertion order, so peers are written sorted
    // by id, with fields in this fixed order.
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    for (const auto& [peer_id, record] : records_) {
        nlohmann::ordered_json entry;
        entry["public_key"] = record.public_key;
        entry["fingerprint"] = record.fingerprint;
        entry["label"] = record.label;
        entry["first_seen"] = record.first_seen;
        entry["last_seen"] = record.last_seen;
        document[peer_id] = std::move(entry);
    }
    const std::filesystem::path folder = file_.parent_path();
    // A bare file name has an empty parent, so no folder is created; a create_directories error
    // propagates into remember's rollback.
    if (!folder.empty()) {
        std::filesystem::create_directories(folder);
    }
    // Ids and labels come from the network and are valid UTF-8 when they pass the message
    // reader; should invalid bytes slip through anyway, they are written as U+FFFD rather than
    // making the whole store unwritable.
    write_file_atomically(file_, document.dump(2, ' ', /*ensure_ascii=*/false,
                                               nlohmann::ordered_json::error_handler_t::replace) +
                                     "\n");
}

std::shared_ptr<KnownPeers> load_known_peers(const std::filesystem::path& data_dir,
                                             UnixClock clock) {
    auto peers = std::make_shared<KnownPeers>(data_dir / KNOWN_PEERS_FILE_NAME, std::move(clock));

    // The friend declaration allows direct access here; the store is not shared yet, so records_
    // is filled without the lock.
    std::ifstream in(peers->file_, std::ios::binary);
    if (!in) {
        std::error_code error;
        // Only a file that exists() reports absent, with no error, counts as an empty store; an
        // unreadable existing file or a failed check throws.
        if (!std::filesystem::exists(peers->file_, error) && !error) {
            return peers;
        }
        throw std::runtime_error("Não foi possível ler o arquivo de identidades conhecidas");
    }
    std::ostringstream text;
    text << in.rdbuf();

    // Parsing without exceptions turns malformed text into a discarded value, reported as CORRUPT
    // instead of a parser exception.
    const nlohmann::json document = nlohmann::json::parse(text.str(), nullptr,
                                                          /*allow_exceptions=*/false);
    if (document.is_discarded()) {
        throw std::runtime_error(CORRUPT);
    }
    if (!document.is_object()) {
        throw std::runtime_error(NOT_AN_OBJECT);
    }
    for (const auto& [peer_id, value] : document.items()) {
        KnownPeerRecord record;
        // A non-object value still yields a record, with empty fields, so the id is listed but
        // unpinned.
        if (value.is_object()) {
            record.public_key = _string_field(value, "public_key");
            record.fingerprint = _string_field(value, "fingerprint");
            record.label = _string_field(value, "label");
            record.first_seen = _time_field(value, "first_seen");
            record.last_seen = _time_field(value, "last_seen");
        }
        peers->records_.emplace(peer_id, std::move(record));
    }
    return peers;
}

}  // namespace ondalume
