/*
 * Implements naming, hashing and listing rules for received files and the remote file browser. A
 * transfer starts with prepare_incoming_file, which checks the declared size, sweeps stale ".part"
 * files, checks free space and picks the final and temporary paths. IncomingFileWriter then
 * creates and locks the temporary file, appends and hashes each chunk, and finish renames it
 * without replacing anything. The flock the writer holds is what remove_abandoned_part_files tests
 * to tell a live transfer from a dead one.
 */
#include "app/core/files/file_rules.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <stdexcept>
#include <system_error>

#include "protocol/diagnostic_log.hpp"
#include "security/crypto.hpp"

namespace ondalume {
namespace fs = std::filesystem;

fs::path received_files_dir(const fs::path& home) {
    return home / "Downloads" / "Ondalume Recebidos";
}

fs::path home_dir() {
    // An empty HOME counts as unset; the password database comes next, and "/" when both give
    // nothing.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir) {
        return entry->pw_dir;
    }
    return "/";
}

fs::path expand_home(const std::string& path, const fs::path& home) {
    if (path == "~") {
        return home;
    }
    // Only "~" alone or "~/" is expanded; "~ana/x" stays as it is. Example: "~/Docs" with home
    // /home/ana gives /home/ana/Docs.
    if (path.size() >= 2 && path[0] == '~' && path[1] == '/') {
        return home / path.substr(2);
    }
    return path;
}

namespace {

// Bytes of a UTF-8 sequence that starts with lead (1 for anything that starts none).
std::size_t sequence_length(unsigned char lead) {
    // F0–F4 start four bytes, E0–EF three, C2–DF two; continuation bytes, C0, C1 and F5–FF count
    // as one byte, so the cut still advances over invalid input.
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2) return 2;
    return 1;
}

// The first at most max_bytes bytes of text, never ending inside a UTF-8 sequence.
std::string cut_utf8(const std::string& text, std::size_t max_bytes) {
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t step = sequence_length(static_cast<unsigned char>(text[end]));
        // Stops before a sequence that would cross the limit: with max 5, "abcd" plus a two-byte
        // "é" needs 6 bytes, so the result is "abcd".
        if (end + step > max_bytes) {
            break;
        }
        end += step;
    }
    // The min clips a truncated last sequence whose lead byte claims more bytes than the text
    // holds.
    return text.substr(0, std::min(end, text.size()));
}

}  // namespace

std::string safe_file_name(const std::string& name) {
    auto slash = name.find_last_of('/');
    // Only '/' separates components, so "../../etc/x" becomes "x"; a backslash is kept as an
    // ordinary byte.
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    // Control characters (NUL cuts a path short for the system) never reach a file name.
    std::string clean;
    clean.reserve(last.size());
    for (std::size_t i = 0; i < last.size(); ++i) {
        const auto byte = static_cast<unsigned char>(last[i]);
        if (byte < 0x20 || byte == 0x7F) {
            continue;
        }
        // C1 controls U+0080–U+009F are encoded as C2 80 to C2 9F; both bytes are dropped.
        if (byte == 0xC2 && i + 1 < last.size() &&
            static_cast<unsigned char>(last[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(last[i + 1]) <= 0x9F) {
            ++i;  // a C1 control
            continue;
        }
        clean.push_back(last[i]);
    }
    const auto first = clean.find_first_not_of(' ');
    const auto final_char = clean.find_last_not_of(' ');
    clean =
        first == std::string::npos ? std::string() : clean.substr(first, final_char - first + 1);
    if (clean.empty() || clean == "." || clean == "..") {
        return DEFAULT_FILE_NAME;
    }
    if (clean.size() > FILE_NAME_MAX_BYTES) {
        // Too long for the file system once a "(n)" and the ".part" ending are added: the end
        // of the stem goes, the extension stays when it is a short one.
        const auto dot = clean.find_last_of('.');
        // The extension is kept only when the dot is not the first character and it is at most 16
        // bytes, dot included. Example: a 250-byte name ending ".pdf" keeps a 196-byte stem plus
        // ".pdf", 200 bytes.
        const std::string extension =
            dot != std::string::npos && dot > 0 && clean.size() - dot <= 16 ? clean.substr(dot)
                                                                            : std::string();
        clean = cut_utf8(clean.substr(0, clean.size() - extension.size()),
                         FILE_NAME_MAX_BYTES - extension.size()) +
                extension;
    }
    return clean;
}

fs::path unique_path(const fs::path& path) {
    std::error_code error;
    // symlink_status makes a dangling link count as a taken name.
    if (!fs::exists(fs::symlink_status(path, error))) {
        return path;
    }
    const fs::path folder = path.parent_path();
    const std::string stem = path.stem().string();
    const std::string suffix = path.extension().string();
    // The split is at the last dot: "foto.jpg" gives "foto (1).jpg", and "a.tar.gz" gives "a.tar
    // (1).gz".
    for (unsigned n = 1; n <= UNIQUE_NAME_ATTEMPTS; ++n) {
        fs::path candidate = folder / (stem + " (" + std::to_string(n) + ")" + suffix);
        if (!fs::exists(fs::symlink_status(candidate, error))) {
            return candidate;
        }
    }
    throw std::runtime_error("Não há um nome livre para o arquivo " + path.filename().string());
}

namespace {

std::optional<std::string> sha256_of(const fs::path& path, const CancelSignal* cancel) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("Não foi possível ler o arquivo: " + path.string());
    }
    Sha256 digest;
    std::vector<std::uint8_t> buffer(HASH_READ_SIZE);
    // Cancellation is checked before each read. The last short read sets eof and fail, but gcount
    // still reports its bytes, which are hashed before the loop ends.
    while (in) {
        if (cancel != nullptr && cancel->cancelled()) {
            return std::nullopt;
        }
        in.read(reinterpret_cast<char*>(buffer.data()),
                static_cast<std::streamsize>(buffer.size()));
        auto got = in.gcount();
        if (got > 0) {
            digest.update(ByteView(buffer.data(), static_cast<std::size_t>(got)));
        }
    }
    // bad() separates a real read error from the normal end-of-file state.
    if (in.bad()) {
        throw std::runtime_error("Não foi possível ler o arquivo: " + path.string());
    }
    auto value = digest.finish();
    return hex_lower(value);
}

}  // namespace

std::string file_sha256(const fs::path& path) {
    // Without a cancel signal sha256_of only returns a value or throws, so the optional always
    // holds a digest here.
    return *sha256_of(path, nullptr);
}

std::optional<std::string> file_sha256_unless_cancelled(const fs::path& path,
                                                        const CancelSignal& cancel) {
    return sha256_of(path, &cancel);
}

bool is_sha256_hex(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

IncomingFile prepare_incoming_file(const std::string& name, const nlohmann::json& declared_size,
                                   const fs::path& folder) {
    IncomingFile file;
    file.name = safe_file_name(name);
    // Floats such as 10.0 are rejected here. An unsigned value above INT64_MAX, such as 2^63, is
    // rejected next, before get<std::int64_t> could wrap it to a negative number.
    if (!declared_size.is_number_integer()) {
        throw std::runtime_error("Tamanho de arquivo não permitido");
    }
    if (declared_size.is_number_unsigned() &&
        declared_size.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::runtime_error("Tamanho de arquivo não permitido");
    }
    file.size = declared_size.get<std::int64_t>();
    // Zero is allowed, so empty files can be received.
    if (file.size < 0 || file.size > MAX_FILE_SIZE) {
        throw std::runtime_error("Tamanho de arquivo não permitido");
    }
    fs::create_directories(folder);
    if (const std::size_t removed = remove_abandoned_part_files(folder); removed > 0) {
        // Logged only when the sweep removed something.
        log_info("files", "",
                 std::to_string(removed) + " arquivo(s) parcial(is) abandonado(s) removido(s)");
    }
    auto space = fs::space(folder);
    // Example: a 100 MiB file needs at least 132 MiB available.
    if (space.available < static_cast<std::uint64_t>(file.size) + FREE_SPACE_MARGIN) {
        throw std::runtime_error("Espaço em disco insuficiente para receber o arquivo");
    }
    file.final_path = unique_path(folder / file.name);
    file.temp_path =
        folder / (file.final_path.filename().string() + "." + hex_lower(random_bytes(6)) + ".part");
    return file;
}

namespace {

// "<name>.<12 hex>.part", the form prepare_incoming_file gives.
bool is_part_file_name(const std::string& name) {
    // Example "a.txt.0123456789ab.part": the character 18 from the end must be '.', the next 12
    // lower-case hex. The name must be longer than 18 so some prefix remains.
    constexpr std::size_t ENDING = 1 + 12 + 5;  // ".<12 hex>.part"
    if (name.size() <= ENDING || !name.ends_with(".part") || name[name.size() - ENDING] != '.') {
        return false;
    }
    const std::string_view hex = std::string_view(name).substr(name.size() - ENDING + 1, 12);
    return std::all_of(hex.begin(), hex.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::size_t remove_abandoned_part_files(const fs::path& folder) {
    const auto now = fs::file_time_type::clock::now();
    std::size_t removed = 0;
    std::size_t seen = 0;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end;
         !error && it != end && seen < ABANDONED_PART_SCAN_LIMIT; it.increment(error), ++seen) {
        std::error_code entry_error;
        // symlink_status: a link named like a ".part" is not followed, and stays.
        if (!is_part_file_name(it->path().filename().string()) ||
            !fs::is_regular_file(it->symlink_status(entry_error))) {
            continue;
        }
        const auto written = it->last_write_time(entry_error);
        // Recent files stay, including one a writer has just created but not yet locked.
        if (entry_error || now - written < ABANDONED_PART_AGE) {
            continue;
        }
        // O_NOFOLLOW and O_NONBLOCK keep the open from following a link or blocking on something
        // put in place after the checks above.
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            continue;
        }
        // Removed while the lock is held: no writer can take the file meanwhile, and a new
        // ".part" never gets this name while it exists (created exclusively).
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(it->path().c_str()) == 0) {
            ++removed;
        }
        ::close(fd);
    }
    return removed;
}

std::vector<PlaceRecord> remote_places(const fs::path& home) {
    std::string home_name = home.filename().string();
    if (home_name.empty()) {
        home_name = home.parent_path().filename().string();  // "/home/ana/" has an empty filename
    }
    const std::array<PlaceRecord, 8> candidates{{
        {"Área de trabalho", (home / "Desktop").string()},
        {"Área de trabalho", (home / "Área de Trabalho").string()},
        {"Documentos", (home / "Documents").string()},
        {"Documentos", (home / "Documentos").string()},
        {"Downloads", (home / "Downloads").string()},
        {"Imagens", (home / "Pictures").string()},
        {home_name.empty() ? std::string("Pasta do usuário") : "Pasta de " + home_name,
         home.string()},
        {"Raiz do sistema", "/"},
    }};
    std::vector<PlaceRecord> places;
    std::set<std::string> seen;
    for (const auto& place : candidates) {
        std::error_code error;
        // The set drops a path already listed; the English and Portuguese variants are different
        // paths, so both appear when both exist, in candidate order.
        if (fs::is_directory(place.path, error) && !error && seen.insert(place.path).second) {
            places.push_back(place);
        }
    }
    return places;
}

namespace {

std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

}  // namespace

DirListing list_remote_dir(const std::string& path, const fs::path& home, std::size_t limit) {
    DirListing listing;
    if (path.empty()) {
        listing.places = remote_places(home);
        return listing;
    }
    fs::path folder = expand_home(path, home);
    std::error_code error;
    // canonical resolves links and ".."; when it fails, absolute keeps the path, relative ones
    // against the working directory, and the directory test below decides.
    fs::path resolved = fs::canonical(folder, error);
    if (!error) {
        folder = resolved;
    } else {
        folder = fs::absolute(folder, error);
    }
    if (!fs::is_directory(folder, error) || error) {
        throw std::runtime_error("Pasta não encontrada");
    }

    std::vector<EntryRecord> folders;
    std::vector<EntryRecord> files;
    fs::directory_iterator it(folder);  // a permission error throws: the caller answers dir_error
    for (const auto& entry : it) {
        // Checked before each entry, so truncated is set only when one more entry remains; exactly
        // limit entries are not marked truncated.
        if (folders.size() + files.size() >= limit) {
            listing.truncated = true;
            break;
        }
        std::error_code entry_error;
        auto status = entry.symlink_status(entry_error);
        if (entry_error) {
            continue;
        }
        if (fs::is_directory(status)) {
            folders.push_back({entry.path().filename().string(), true, 0});
        } else if (fs::is_regular_file(status)) {
            // A file whose size cannot be read is left out and not counted.
            auto size = entry.file_size(entry_error);
            if (entry_error) {
                continue;
            }
            files.push_back(
                {entry.path().filename().string(), false, static_cast<std::int64_t>(size)});
        }
        // Links, devices, sockets: never listed and not counted.
    }
    // lower_ascii folds only A–Z, so other letters compare by byte; the stable sort keeps
    // iteration order for names equal after folding, such as "Foto" and "foto".
    auto by_lower_name = [](const EntryRecord& a, const EntryRecord& b) {
        return lower_ascii(a.name) < lower_ascii(b.name);
    };
    std::stable_sort(folders.begin(), folders.end(), by_lower_name);
    std::stable_sort(files.begin(), files.end(), by_lower_name);
    listing.entries = std::move(folders);
    listing.entries.insert(listing.entries.end(), files.begin(), files.end());
    listing.path = folder.string();
    // The root "/" has no relative path, so parent is not set there.
    if (folder.has_relative_path()) {
        listing.parent = folder.parent_path().string();
    }
    listing.places = remote_places(home);
    return listing;
}

}  // namespace ondalume

namespace ondalume {

IncomingFileWriter::IncomingFileWriter(IncomingFile file, std::string expected_sha256)
    : file_(std::move(file)), expected_(std::move(expected_sha256)) {
    // O_EXCL makes creation fail rather than open a ".part" that already exists.
    fd_ = ::open(file_.temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        throw std::runtime_error("Não foi possível criar o arquivo temporário: " +
                                 std::string(std::strerror(errno)));
    }
    // Held until the descriptor closes, by the system whatever ends the process: it tells this
    // file from the leftovers of a receiver that was killed (remove_abandoned_part_files). A file
    // system without flock still receives; nothing there is ever taken for abandoned then.
    ::flock(fd_, LOCK_EX | LOCK_NB);
}

IncomingFileWriter::~IncomingFileWriter() {
    // An unfinished transfer loses its ".part" here; after a successful finish abort does nothing.
    abort();
}

void IncomingFileWriter::write(ByteView chunk) {
    if (done_) {
        throw std::runtime_error("Transferência já encerrada");
    }
    // Checked before any byte is written: size 100, received 90 and a 20-byte chunk give 110,
    // which throws.
    if (received_ + static_cast<std::int64_t>(chunk.size()) > file_.size) {
        throw std::runtime_error("Arquivo excedeu o tamanho declarado");
    }
    std::size_t written = 0;
    // Repeats until the whole chunk is written, covering short writes and calls interrupted by
    // signals.
    while (written < chunk.size()) {
        ssize_t n = ::write(fd_, chunk.data() + written, chunk.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("Falha ao gravar o arquivo recebido: " +
                                     std::string(std::strerror(errno)));
        }
        written += static_cast<std::size_t>(n);
    }
    // The digest and the count move only after the whole chunk reached the file, so they match its
    // contents.
    digest_.update(chunk);
    received_ += static_cast<std::int64_t>(chunk.size());
}

std::filesystem::path IncomingFileWriter::finish() {
    if (done_) {
        throw std::runtime_error("Transferência já encerrada");
    }
    // fsync before close so the data is on disk before the file gets its final name; a failed
    // fsync rejects the file.
    bool flushed = ::fsync(fd_) == 0;
    ::close(fd_);
    fd_ = -1;
    std::string digest = hex_lower(digest_.finish());
    // Any of a failed flush, a byte count that differs from the declared size or a digest mismatch
    // discards the ".part" file.
    if (!flushed || received_ != file_.size || !constant_time_equal(digest, expected_)) {
        abort();
        throw std::runtime_error("Arquivo recebido incompleto ou com hash divergente");
    }
    // The name was free when the transfer began; if something took it meanwhile, choose the
    // next free variant rather than replace a file the user already has.
    std::filesystem::path target = file_.final_path;
    // RENAME_NOREPLACE fails with EEXIST instead of overwriting; each EEXIST tries the next free
    // variant, up to 1000 times, and any other error stops at once.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (::renameat2(AT_FDCWD, file_.temp_path.c_str(), AT_FDCWD, target.c_str(),
                        RENAME_NOREPLACE) == 0) {
            done_ = true;
            file_.final_path = target;
            // Syncing the folder makes the rename itself durable; a failure here is ignored, since
            // the file is already in place.
            int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                ::fsync(dir);
                ::close(dir);
            }
            return target;
        }
        if (errno != EEXIST) {
            break;
        }
        // unique_path starts from the original name each time and returns the first free "(n)".
        target = unique_path(file_.final_path);
    }
    abort();
    throw std::runtime_error("Não foi possível salvar o arquivo recebido");
}

// Calling it more than once is harmless: the descriptor closes once, and the ".part" file is
// removed only while done_ is still false.
void IncomingFileWriter::abort() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!done_) {
        done_ = true;
        std::error_code ignored;
        std::filesystem::remove(file_.temp_path, ignored);
    }
}

}  // namespace ondalume
