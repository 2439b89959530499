#pragma once
// KnownPeers: the public key of every peer this computer has been in a session with, pinned at
// first contact, kept in memory and mirrored to known_peers.json in the data folder.
//
// Peer ids: "controller:" + ID and "controller-key:" + fingerprint (written by host admission),
// "target:" + ID (written by the controller after hello_ok).
//
// Thread safety: every member may be called from any thread. Each operation holds the store's
// mutex for its whole duration, file write included, so concurrent pins apply one after the
// other and the file always holds a complete map. The object is shared by the host connection
// threads, the controller sessions and the locating workers, hence load_known_peers hands out a
// std::shared_ptr.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ondalume {

// Longest label kept, in Unicode characters (code points).
inline constexpr std::size_t MAX_PEER_LABEL_CHARS = 120;

struct KnownPeerRecord {
    std::string public_key;   // base64url of the 32-byte Ed25519 key; empty in a damaged record
    std::string fingerprint;  // fingerprint of that key
    std::string label;        // who the peer said it was, at most MAX_PEER_LABEL_CHARS characters
    std::int64_t first_seen = 0;  // Unix seconds of the first pinning (0: unknown)
    std::int64_t last_seen = 0;   // Unix seconds of the latest update
};

// Unix time in seconds; injected so tests can move time without sleeping.
using UnixClock = std::function<std::int64_t()>;
std::int64_t system_unix_seconds();

class KnownPeers {
public:
    // An empty store mirrored to file (known_peers.json); nothing is read or written yet.
    explicit KnownPeers(std::filesystem::path file, UnixClock clock = system_unix_seconds);
    KnownPeers(const KnownPeers&) = delete;
    KnownPeers& operator=(const KnownPeers&) = delete;

    const std::filesystem::path& file() const { return file_; }

    // The pinned base64url key, or nothing when there is no record or its key is empty.
    std::optional<std::string> expected(const std::string& peer_id) const;

    // True when nothing is pinned for peer_id, else whether the pinned text equals key_b64
    // (constant-time comparison).
    bool matches(const std::string& peer_id, std::string_view key_b64) const;

    // Pins or refreshes the record of peer_id and rewrites the file atomically.
    // Throws std::invalid_argument("Chave pública inválida") unless key_b64 decodes to 32 bytes;
    // ProtocolError("A identidade conhecida deste computador mudou") when a different key is
    // pinned for peer_id; std::system_error when the file cannot be written. In every failure
    // the store and the file stay as they were. The label is cut to MAX_PEER_LABEL_CHARS
    // characters, never inside a UTF-8 sequence; invalid UTF-8 is written to the file as U+FFFD.
    void remember(const std::string& peer_id, std::string_view key_b64, std::string_view label);

    // A copy of the record (tests, the interface's lists).
    std::optional<KnownPeerRecord> record(const std::string& peer_id) const;
    std::size_t size() const;

private:
    friend std::shared_ptr<KnownPeers> load_known_peers(const std::filesystem::path&, UnixClock);

    void _write_locked() const;

    const std::filesystem::path file_;
    const UnixClock clock_;
    mutable std::mutex mutex_;
    std::map<std::string, KnownPeerRecord> records_;
};

// Reads known_peers.json from data_dir; a missing file is an empty store. Throws
// std::runtime_error "O arquivo de identidades conhecidas está corrompido" for text that is not
// JSON and "O arquivo de identidades conhecidas é inválido" for JSON that is not an object.
// A null clock means system time.
std::shared_ptr<KnownPeers> load_known_peers(const std::filesystem::path& data_dir,
                                             UnixClock clock = {});

}  // namespace ondalume
