/*
 * Downloads the installer named by a verified manifest and starts installers as separate
 * processes. download_installer checks the URL and the signed size, then, under a lock shared by
 * the whole process, streams the body from http_get into a PartialInstaller. That object buffers
 * the body into fixed chunks, writes and digests each chunk, and reports progress. finish compares
 * the written size and SHA-256 with the manifest, publish renames the file to its final name, and
 * the destructor deletes the partial file whenever publish was not reached. installer_state_dir,
 * rollback_available and apply_rollback locate and start the previous installer.
 */
#include "updates/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>

#include "security/atomic_file.hpp"
#include "security/crypto.hpp"
#include "updates/http_fetch.hpp"
#include "updates/process_launch.hpp"

namespace ondalume {

namespace {

bool _allowed_name_char(unsigned char ch) {
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
           ch == '.' || ch == '_' || ch == '-';
}

std::string _lower(std::string text) {
    for (char& ch : text) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
    return text;
}

std::filesystem::path _home_dir() {
    // HOME is tried before USERPROFILE; a variable that is set but empty counts as unset, and with
    // neither the current directory is used.
    for (const char* name : {"HOME", "USERPROFILE"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return std::filesystem::current_path();
}

// The partial file being written: chunks go through the running digest, and the file is removed
// unless the download completes.
class PartialInstaller {
public:
    PartialInstaller(std::filesystem::path path, std::uint64_t signed_size,
                     const ProgressCallback& progress)
        : path_(std::move(path)), signed_size_(signed_size), progress_(progress) {
        // Owner only from the first byte, like everything else in the data folder.
        const int fd =
            ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        // The mode given with O_CREAT applies only to a newly created file, so fchmod also narrows
        // an existing file to 0600; with O_NOFOLLOW a symbolic link at the path makes open fail.
        if (fd < 0 || ::fchmod(fd, 0600) != 0) {
            if (fd >= 0) ::close(fd);
            _write_failed();
        }
        ::close(fd);
        // The descriptor served only to create the file with its mode; the stream reopens the same
        // path for the buffered writes.
        file_.open(path_, std::ios::binary | std::ios::trunc);
        if (!file_) _write_failed();
        buffer_.reserve(INSTALLER_CHUNK_SIZE);
    }
    // Runs on every path that leaves download_installer before publish, including exceptions from
    // http_get, receive, finish or rename, so a failed download leaves no partial file; the stream
    // is closed first so the file can be removed.
    ~PartialInstaller() {
        if (!kept_) {
            file_.close();
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }
    PartialInstaller(const PartialInstaller&) = delete;
    PartialInstaller& operator=(const PartialInstaller&) = delete;

    // Called as the body arrives. Nothing past the signed size is ever written.
    void receive(ByteView piece) {
        // The count is taken before anything is buffered, so a piece that would cross the signed
        // size is refused whole. Example: signed size 100, 90 received, a piece of 20 makes 110
        // and throws.
        received_ += piece.size();
        if (received_ > signed_size_ || received_ > MAX_INSTALLER_SIZE) {
            throw UpdateError("Download excedeu o tamanho assinado");
        }
        while (!piece.empty()) {
            // Fills the buffer to exactly one chunk; a 2.5 MiB piece into an empty buffer gives
            // two full-chunk writes and leaves 0.5 MiB for the next piece or for finish.
            const std::size_t take = std::min(piece.size(), INSTALLER_CHUNK_SIZE - buffer_.size());
            buffer_.insert(buffer_.end(), piece.begin(), piece.begin() + take);
            piece = piece.subspan(take);
            if (buffer_.size() == INSTALLER_CHUNK_SIZE) _write_chunk();
        }
    }

    // Writes what is left, then checks size and digest against the signed values.
    void finish(const std::string& signed_sha256) {
        if (!buffer_.empty()) _write_chunk();
        // Closing flushes the stream, so write errors that only appear at flush are caught by the
        // check below.
        file_.close();
        if (!file_) _write_failed();
        // A short body fails the size test and a wrong body of the right size fails the digest
        // test; the signed hash is lower-cased because verify_manifest accepts either case.
        if (written_ != signed_size_ || hex_lower(digest_.finish()) != _lower(signed_sha256)) {
            throw UpdateError("Atualização incompleta ou com hash divergente");
        }
    }

    // Moves the verified file over the final name in one step; from then on it is kept.
    void publish(const std::filesystem::path& final_path) {
        // If rename throws, kept_ stays false and the destructor removes the partial file.
        std::filesystem::rename(path_, final_path);
        kept_ = true;
    }

private:
    void _write_chunk() {
        file_.write(reinterpret_cast<const char*>(buffer_.data()),
                    static_cast<std::streamsize>(buffer_.size()));
        if (!file_) _write_failed();
        digest_.update(buffer_);
        written_ += buffer_.size();
        buffer_.clear();
        // signed_size_ is never zero because download_installer refuses a zero size, and with
        // sizes up to MAX_INSTALLER_SIZE the product stays far inside 64 bits. Example: 3 MiB
        // written of 10 MiB reports 30.
        if (progress_) progress_(static_cast<int>(written_ * 100 / signed_size_));
    }

    [[noreturn]] void _write_failed() const {
        throw std::runtime_error("Não foi possível gravar a atualização em " + path_.string());
    }

    std::filesystem::path path_;
    std::uint64_t signed_size_;
    // A reference to the caller's callback, which must outlive this object; download_installer's
    // own parameter does.
    const ProgressCallback& progress_;
    std::ofstream file_;
    Bytes buffer_;
    Sha256 digest_;
    std::uint64_t received_ = 0;
    std::uint64_t written_ = 0;
    bool kept_ = false;
};

}  // namespace

std::string installer_file_name(const nlohmann::json& manifest) {
    const auto path = split_url(manifest_text(manifest, "installer_url")).path;
    // When the path has no "/", rfind gives npos and npos + 1 wraps to 0, so the whole path is
    // used.
    const std::string_view segment = std::string_view(path).substr(path.rfind('/') + 1);
    std::string name;
    for (char ch : segment) {
        const auto byte = static_cast<unsigned char>(ch);
        // A character outside ASCII becomes one "_", not one per UTF-8 byte.
        if ((byte & 0xC0) == 0x80) continue;
        name += _allowed_name_char(byte) ? ch : '_';
    }
    // Every leading dot goes, so ".." leaves nothing: find_first_not_of returns npos and erase
    // clears the whole string.
    name.erase(0, name.find_first_not_of('.'));
    if (name.empty()) {
        const auto version = manifest_text(manifest, "version");
        // Called only for its check: it throws for any text that is not digits and dots, so the
        // version put into the name cannot carry a path separator.
        version_tuple(version);
        name = "Ondalume_Setup_v" + version + ".exe";
    }
    return name;
}

std::filesystem::path download_installer(const nlohmann::json& manifest,
                                         const nlohmann::json& settings,
                                         const std::filesystem::path& data_dir,
                                         const ProgressCallback& progress,
                                         const UpdateClientOptions& options) {
    // The same flag relaxes the URL rule here and allows plain HTTP in http_get below.
    const bool allow_insecure = setting_flag(settings, "allow_insecure_dev");
    const auto url = manifest_text(manifest, "installer_url");
    check_update_url(url, allow_insecure);
    const auto signed_size = manifest_size(manifest);
    // Checked here too, so an unverified manifest without a usable size is refused before any file
    // is created.
    if (!signed_size || *signed_size == 0 || *signed_size > MAX_INSTALLER_SIZE) {
        throw UpdateError("Tamanho da atualização não permitido");
    }

    // Two checks that find the same installer would share its partial file; take turns.
    static std::mutex downloads;
    std::lock_guard one_at_a_time(downloads);
    const auto folder = data_dir / "updates";
    create_private_folder(folder);
    const auto final_path = folder / installer_file_name(manifest);
    // A name of its own: another copy of the program may be downloading the same installer.
    const auto partial_path = temporary_path_for(final_path);

    PartialInstaller partial(partial_path, *signed_size, progress);
    // total_timeout stays zero, so only connection set-up and stalls are bounded and a large
    // installer may take as long as it keeps moving.
    HttpGetRequest request{url, INSTALLER_TIMEOUT, {}, options.ca_file, allow_insecure};
    http_get(request, [&partial](ByteView piece) { partial.receive(piece); });
    // publish is reached only after finish passed, so the final name only ever receives a checked
    // file.
    partial.finish(manifest_text(manifest, "sha256"));
    partial.publish(final_path);
    return final_path;
}

std::optional<DownloadedUpdate> check_and_download(const nlohmann::json& settings,
                                                   std::string_view current_version,
                                                   const std::filesystem::path& data_dir,
                                                   const ProgressCallback& progress,
                                                   std::string_view platform, std::string_view role,
                                                   const UpdateClientOptions& options) {
    auto manifest = check_for_update(settings, current_version, platform, role, options);
    if (!manifest) return std::nullopt;
    auto installer = download_installer(*manifest, settings, data_dir, progress, options);
    return DownloadedUpdate{std::move(installer), std::move(*manifest)};
}

std::filesystem::path installer_state_dir(std::string_view role) {
    std::filesystem::path folder;
    // PROGRAMDATA takes precedence; an empty value counts as unset and falls back to the home
    // folder.
    const char* program_data = std::getenv("PROGRAMDATA");
    if (program_data != nullptr && *program_data != '\0') {
        folder = std::filesystem::path(program_data) / "Ondalume" / "updates";
    } else {
        folder = _home_dir() / ".ondalume" / "updates";
    }
    if (!role.empty()) folder /= std::string(role);
    return folder;
}

void apply_update(const std::filesystem::path& installer) {
    std::vector<std::string> switches(INSTALLER_SWITCHES.begin(), INSTALLER_SWITCHES.end());
    try {
        // Only std::system_error is translated; any other exception from start_detached_process
        // passes through unchanged.
        start_detached_process(std::filesystem::absolute(installer), switches);
    } catch (const std::system_error& failure) {
        throw UpdateError(std::string("Não foi possível iniciar o instalador: ") +
                          failure.code().message());
    }
}

bool rollback_available(std::string_view role) {
    std::error_code ignored;
    // With the error_code overload, a folder that cannot be read reports false instead of
    // throwing.
    return std::filesystem::is_regular_file(installer_state_dir(role) / ROLLBACK_INSTALLER_NAME,
                                            ignored);
}

void apply_rollback(std::string_view role) {
    if (!rollback_available(role)) throw UpdateError("Nenhuma versão anterior está disponível");
    apply_update(installer_state_dir(role) / ROLLBACK_INSTALLER_NAME);
}

}  // namespace ondalume
