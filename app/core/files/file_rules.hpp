#pragma once
// File-system rules shared by the host's file services and the controller's downloads: where
// received files go, how a name from the peer becomes a safe local name, de-duplication, the
// streaming SHA-256, and folder listings for the remote file browser.
//
// Everything here is synchronous and thread-agnostic; errors are std::runtime_error with the
// user-facing Portuguese text.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/bytes.hpp"
#include "protocol/messages.hpp"
#include "protocol/name_resolution.hpp"
#include "security/crypto.hpp"

namespace ondalume {

// The size, chunk and listing limits are the protocol's (protocol/limits.hpp), as are the
// listing records (protocol/messages.hpp).
inline constexpr std::uint64_t FREE_SPACE_MARGIN = 33554432ULL;  // 32 MiB on top of the file
inline constexpr std::size_t HASH_READ_SIZE = 1048576;           // file_sha256 read size
inline constexpr const char* DEFAULT_FILE_NAME = "arquivo.bin";
// Longest file name kept, in bytes: room for " (n)" and the ".<12 hex>.part" ending below the
// usual 255-byte limit of a file system.
inline constexpr std::size_t FILE_NAME_MAX_BYTES = 200;
// Free-name candidates tried before unique_path gives up.
inline constexpr unsigned UNIQUE_NAME_ATTEMPTS = 10000;

// <home>/Downloads/Ondalume Recebidos (not created here).
std::filesystem::path received_files_dir(const std::filesystem::path& home);

// The user's home folder ($HOME, else the password database).
std::filesystem::path home_dir();

// "~" or "~/..." with the home folder put in; any other text unchanged.
std::filesystem::path expand_home(const std::string& path, const std::filesystem::path& home);

// The last path component of a name sent by the peer, without control characters (C0, DEL,
// C1) and surrounding spaces, cut to FILE_NAME_MAX_BYTES (the extension kept); "arquivo.bin"
// when that leaves nothing, "." or "..". Never contains a separator, so it cannot leave the
// received-files folder.
std::string safe_file_name(const std::string& name);

// The path itself when nothing exists there, else "stem (n).suffix" for the first free n ≥ 1;
// throws "Não há um nome livre para o arquivo …" after UNIQUE_NAME_ATTEMPTS taken names.
std::filesystem::path unique_path(const std::filesystem::path& path);

// SHA-256 of the whole file as 64 lower-case hexadecimal digits, read in 1 MiB pieces.
std::string file_sha256(const std::filesystem::path& path);
// The same, looking at `cancel` before every piece: nullopt once it has fired, so a file of
// gigabytes does not hold up whoever is stopping.
std::optional<std::string> file_sha256_unless_cancelled(const std::filesystem::path& path,
                                                        const CancelSignal& cancel);

// True for exactly 64 characters of 0-9 and a-f (callers lower-case first).
bool is_sha256_hex(const std::string& text);

struct IncomingFile {
    std::string name;  // the prepared (safe) name, as reported back to the sender
    std::int64_t size = 0;
    std::filesystem::path final_path;
    std::filesystem::path temp_path;  // "<final name>.<12 hex>.part" in the same folder
};

// Prepares a file about to be received into folder (created if missing). declared_size is the
// peer's `size` member: not an integer → "Tamanho de arquivo não permitido" as well as a
// negative or over-limit value; too little free space → "Espaço em disco insuficiente para
// receber o arquivo". Removes the folder's abandoned ".part" files first (below), so the space
// they held counts as free.
IncomingFile prepare_incoming_file(const std::string& name, const nlohmann::json& declared_size,
                                   const std::filesystem::path& folder);

// A receiver that is killed (a crash, SIGKILL, a power cut) never deletes its ".part" file, and
// nothing would ever finish it. Every IncomingFileWriter holds an exclusive flock on its ".part"
// while it is open, and the system drops that lock however the process ends; a ".part" that
// nobody holds locked and that nobody wrote to for ABANDONED_PART_AGE was therefore abandoned.
// The age covers the instant between creating a ".part" and locking it, and the writers of
// earlier versions, which lock nothing.
inline constexpr std::chrono::seconds ABANDONED_PART_AGE{60};
// Entries of a folder looked at in one sweep, so a huge folder costs a bounded time.
inline constexpr std::size_t ABANDONED_PART_SCAN_LIMIT = 10000;

// Removes, in folder (not below it), the abandoned ".part" files: regular files named
// "<name>.<12 hex>.part" that are unlocked and untouched for ABANDONED_PART_AGE. Returns how
// many were removed; failures are ignored.
std::size_t remove_abandoned_part_files(const std::filesystem::path& folder);

// Shortcut places of the remote file browser, existing folders only, no duplicates.
std::vector<PlaceRecord> remote_places(const std::filesystem::path& home);

// A listing is the protocol's DirListing: entries are folders first, each group by lower-cased
// name; `path` is the resolved absolute folder.
// Lists a folder ("" gives the places view). Fails with "Pasta não encontrada".
DirListing list_remote_dir(const std::string& path, const std::filesystem::path& home,
                           std::size_t limit = DIR_ENTRY_LIMIT);

}  // namespace ondalume

namespace ondalume {

// Receives one file announced by the peer: the ".part" file is created exclusively and locked
// (flock) for as long as the writer has it open, each chunk is written straight to it and fed to
// a running SHA-256, and finish() moves it to its final name only when the byte count and the
// digest match. Every other end (an error, abort(), the destructor) closes and deletes the
// ".part" file, so no partial file ever carries a final name.
// Used by one thread at a time (the host's command loop, the controller's reader loop).
class IncomingFileWriter {
public:
    // Throws std::runtime_error when the ".part" file cannot be created.
    IncomingFileWriter(IncomingFile file, std::string expected_sha256);
    ~IncomingFileWriter();
    IncomingFileWriter(const IncomingFileWriter&) = delete;
    IncomingFileWriter& operator=(const IncomingFileWriter&) = delete;

    // Throws "Arquivo excedeu o tamanho declarado" (nothing written) when the chunk would pass
    // the declared size, std::runtime_error when writing fails.
    void write(ByteView chunk);
    // Checks and publishes the file; returns the final path (a fresh "(n)" variant when a file
    // appeared under the chosen name meanwhile — an existing file is never replaced). Throws
    // "Arquivo recebido incompleto ou com hash divergente" after deleting the ".part" file.
    std::filesystem::path finish();
    // Closes and deletes the ".part" file; does nothing once finished or aborted.
    void abort() noexcept;

    const IncomingFile& file() const { return file_; }
    std::int64_t received() const { return received_; }
    const std::string& expected_sha256() const { return expected_; }

private:
    IncomingFile file_;
    std::string expected_;
    int fd_ = -1;
    std::int64_t received_ = 0;
    Sha256 digest_;
    bool done_ = false;
};

}  // namespace ondalume
