/*
 * Applies Debian package updates in three stages. A downloaded .deb is checked against its signed
 * manifest, pkexec is asked to run the installer helper, and afterwards the installed and previous
 * packages are kept with their manifests under the state folder so the person can go back. Both
 * install_debian_update and rollback_debian_update go through _run_privileged, which turns launch
 * errors and the child's exit status into UpdateError messages. Kept folders are used again only
 * through _verified_kept, which re-reads the size-limited manifest, verifies it with the pinned
 * keys and hashes the package again. Once the privileged step has succeeded, failures in the
 * bookkeeping are only logged.
 */
#include "updates/debian_update.hpp"

#include <fstream>
#include <system_error>

#include "protocol/diagnostic_log.hpp"
#include "security/atomic_file.hpp"
#include "security/crypto.hpp"
#include "updates/installer.hpp"
#include "updates/process_launch.hpp"

namespace ondalume {

namespace {

constexpr const char* KEPT_PACKAGE = "package.deb";
constexpr const char* KEPT_MANIFEST = "manifest.json";
constexpr const char* INSTALLED_DIR = "installed";
constexpr const char* PREVIOUS_DIR = "previous";
constexpr const char* INSTALL_LOG = "install.log";
constexpr const char* PENDING_MANIFEST = "pending.json";
constexpr const char* UNCHANGED = "; a versão instalada continua a mesma";

// Only ASCII A to Z change, so hex digests compare equal whatever their letter case.
std::string _lower(std::string text) {
    for (char& ch : text) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
    return text;
}

// A manifest kept in a file, when it still verifies and is for this computer.
std::optional<nlohmann::json> _verified_manifest_file(const std::filesystem::path& file,
                                                      const DebianUpdateOptions& options) {
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) return std::nullopt;
        // Reading one byte more than MAX_MANIFEST_SIZE tells a file exactly at the limit from a
        // larger one: a file of limit+1 bytes or more fills the buffer and is refused.
        std::string text(MAX_MANIFEST_SIZE + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        if (text.size() > MAX_MANIFEST_SIZE) return std::nullopt;
        auto manifest = nlohmann::json::parse(text);
        verify_manifest(manifest, options.pinned_keys, "linux", options.role);
        check_debian_manifest(manifest);
        return manifest;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The kept package of one folder, when its manifest verifies and the file matches it.
std::optional<nlohmann::json> _verified_kept(const std::filesystem::path& folder,
                                             const DebianUpdateOptions& options) {
    try {
        auto manifest = _verified_manifest_file(folder / KEPT_MANIFEST, options);
        if (!manifest) return std::nullopt;
        verify_package_file(folder / KEPT_PACKAGE, *manifest);
        return manifest;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Runs the privileged command and turns its outcome into the person's message.
void _run_privileged(const DebianUpdateOptions& options, const std::string& action,
                     const std::filesystem::path& package, const nlohmann::json& manifest) {
    const auto command = privileged_command(options, action, package, manifest);
    // command.front() is the pkexec path and the rest are its arguments, in the order
    // privileged_command builds them.
    const std::vector<std::string> arguments(command.begin() + 1, command.end());
    // The install log is written inside the state folder, so the folder is created first.
    create_private_folder(options.state_dir);
    const auto log = options.state_dir / INSTALL_LOG;
    int status = 0;
    try {
        if (options.cancel) {
            // With a cancel token, an empty result means waiting stopped because the program is
            // quitting.
            const auto ended = run_and_wait(command.front(), arguments, log, *options.cancel);
            if (!ended) {
                throw UpdateError("O Ondalume foi fechado antes do fim da instalação");
            }
            status = *ended;
        } else {
            status = run_and_wait(command.front(), arguments, log);
        }
    } catch (const std::system_error& failure) {
        // A missing pkexec program shows up as no_such_file_or_directory and gets its own advice.
        // Any other launch error reports its system message.
        if (failure.code() == std::errc::no_such_file_or_directory) {
            throw UpdateError(
                std::string("O pkexec não está disponível neste computador; instale o pacote "
                            "pkexec para atualizar") +
                UNCHANGED);
        }
        throw UpdateError(std::string("Não foi possível pedir a autorização: ") +
                          failure.code().message() + UNCHANGED);
    }
    if (status == 0) return;
    // Statuses 126 and 127 come from pkexec itself. Statuses not named here, such as apt-get's
    // own, fall through to the last message with the code and the log path.
    if (status == PKEXEC_NOT_AUTHORIZED || status == PKEXEC_DISMISSED) {
        throw UpdateError(std::string("A instalação não foi autorizada") + UNCHANGED);
    }
    if (status == HELPER_REFUSED) {
        throw UpdateError(std::string("O pacote da atualização foi recusado na verificação final") +
                          UNCHANGED);
    }
    throw UpdateError("A instalação da atualização falhou (código " + std::to_string(status) + ")" +
                      UNCHANGED + ". Detalhes em " + log.string());
}

// Puts package and manifest into folder, replacing what was there. The package is moved when it
// can be (same file system), else copied.
void _keep(const std::filesystem::path& folder, const std::filesystem::path& package,
           const nlohmann::json& manifest) {
    create_private_folder(folder);
    const auto target = folder / KEPT_PACKAGE;
    std::error_code error;
    // rename fails across file systems. The fallback copies to a temporary name, sets private
    // permissions, then renames, so package.deb does not appear half-copied.
    std::filesystem::rename(package, target, error);
    if (error) {
        const auto temporary = temporary_path_for(target);
        std::filesystem::copy_file(package, temporary);
        std::filesystem::permissions(temporary, PRIVATE_FILE_PERMS);
        std::filesystem::rename(temporary, target);
    }
    // The manifest is written after the package. If the process stops in between, the old manifest
    // sits beside the new package, and the size or hash check in _verified_kept turns the folder
    // down unless they agree.
    write_file_atomically(folder / KEPT_MANIFEST, manifest.dump(2) + "\n");
}

}  // namespace

bool is_debian_system() {
    std::error_code ignored;
    // Both dpkg's status database and apt-get must exist. An error while checking either counts as
    // absent.
    return std::filesystem::exists("/var/lib/dpkg/status", ignored) &&
           std::filesystem::exists("/usr/bin/apt-get", ignored);
}

// install_pending_update reads this file back and verifies it again before using it.
void keep_pending_manifest(const nlohmann::json& manifest, const DebianUpdateOptions& options) {
    create_private_folder(options.state_dir);
    write_file_atomically(options.state_dir / PENDING_MANIFEST, manifest.dump(2) + "\n");
}

void install_pending_update(const std::filesystem::path& package,
                            const DebianUpdateOptions& options) {
    const auto pending = options.state_dir / PENDING_MANIFEST;
    // The pending manifest is verified again from disk with the pinned keys, platform and role,
    // not taken from memory.
    const auto manifest = _verified_manifest_file(pending, options);
    // The package must be exactly <state folder>/<installer file name of that manifest>, compared
    // as absolute paths. A file elsewhere with the same content is refused.
    if (!manifest ||
        std::filesystem::absolute(package) !=
            std::filesystem::absolute(options.state_dir / installer_file_name(*manifest))) {
        throw UpdateError("Nenhuma atualização baixada aguarda instalação");
    }
    install_debian_update(package, *manifest, options);
    std::error_code ignored;
    // Reached only after a successful install; a failure throws above and leaves pending.json for
    // another attempt.
    std::filesystem::remove(pending, ignored);
}

// Chosen at compile time from target macros, so it names the build's architecture.
std::string debian_architecture() {
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "i386";
#elif defined(__arm__)
    return "armhf";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    return "ppc64el";
#elif defined(__s390x__)
    return "s390x";
#else
    return "unknown";
#endif
}

void check_debian_manifest(const nlohmann::json& manifest) {
    const auto name = installer_file_name(manifest);
    // At least one character must come before ".deb", so a name that is just ".deb" is refused.
    if (name.size() < 5 || name.substr(name.size() - 4) != ".deb" ||
        manifest_text(manifest, "architecture") != debian_architecture()) {
        throw UpdateError("Esta atualização não é para este sistema");
    }
}

void verify_package_file(const std::filesystem::path& package, const nlohmann::json& manifest) {
    static constexpr const char* MISMATCH = "Atualização incompleta ou com hash divergente";
    const auto size = manifest_size(manifest);
    std::ifstream in(package, std::ios::binary);
    // A missing size or a file that cannot be opened fails with the same message as a mismatch.
    if (!size || !in) throw UpdateError(MISMATCH);
    Sha256 digest;
    std::vector<std::uint8_t> buffer(INSTALLER_CHUNK_SIZE);
    std::uint64_t total = 0;
    // The last read may be short and set failbit, but gcount still gives its bytes, so they are
    // counted and hashed before the loop ends.
    while (in) {
        in.read(reinterpret_cast<char*>(buffer.data()),
                static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        total += got;
        // Stops once the file exceeds the declared size instead of hashing the rest.
        if (total > *size) throw UpdateError(MISMATCH);
        digest.update(ByteView(buffer.data(), got));
    }
    // bad() separates a read error from a normal end of file. For example, a manifest size of 1000
    // with a 999-byte file fails on total.
    if (in.bad() || total != *size ||
        hex_lower(digest.finish()) != _lower(manifest_text(manifest, "sha256"))) {
        throw UpdateError(MISMATCH);
    }
}

std::vector<std::string> privileged_command(const DebianUpdateOptions& options,
                                            const std::string& action,
                                            const std::filesystem::path& package,
                                            const nlohmann::json& manifest) {
    // The path is made absolute so the argument does not depend on the current directory, and the
    // hash is sent in lower case whatever case the manifest used.
    return {options.pkexec.string(), options.helper.string(), action,
            std::filesystem::absolute(package).string(), _lower(manifest_text(manifest, "sha256"))};
}

void install_debian_update(const std::filesystem::path& package, const nlohmann::json& manifest,
                           const DebianUpdateOptions& options) {
    check_debian_manifest(manifest);
    verify_package_file(package, manifest);
    _run_privileged(options, "install", package, manifest);
    // Installed. Keeping is for going back later; a failure here does not undo the update.
    try {
        const auto installed = options.state_dir / INSTALLED_DIR;
        const auto previous = options.state_dir / PREVIOUS_DIR;
        // The installed copy moves to previous only when it still verifies, so a broken installed
        // folder does not replace a good previous one. Otherwise previous stays and _keep
        // overwrites installed.
        if (_verified_kept(installed, options)) {
            std::filesystem::remove_all(previous);
            std::filesystem::rename(installed, previous);
        }
        _keep(installed, package, manifest);
    } catch (const std::exception& error) {
        log_warning(
            "updates", "",
            std::string("versão instalada não guardada para voltar atrás: ") + error.what());
    }
}

bool debian_rollback_available(const DebianUpdateOptions& options) {
    return _verified_kept(options.state_dir / PREVIOUS_DIR, options).has_value();
}

void rollback_debian_update(const DebianUpdateOptions& options) {
    const auto previous = options.state_dir / PREVIOUS_DIR;
    const auto manifest = _verified_kept(previous, options);
    if (!manifest) throw UpdateError("Nenhuma versão anterior está disponível");
    // The previous package is handed over from where it is kept, and the helper checks it against
    // this manifest's hash.
    _run_privileged(options, "rollback", previous / KEPT_PACKAGE, *manifest);
    // The two kept packages change places: going forward again is a rollback too.
    try {
        const auto installed = options.state_dir / INSTALLED_DIR;
        const auto swap = options.state_dir / "swap";
        // A swap folder left by an interrupted earlier swap is cleared first so the rename into it
        // can succeed.
        std::filesystem::remove_all(swap);
        std::filesystem::rename(previous, swap);
        // With no installed folder, previous simply becomes installed and no previous package
        // remains.
        if (std::filesystem::exists(installed)) std::filesystem::rename(installed, previous);
        std::filesystem::rename(swap, installed);
    } catch (const std::exception& error) {
        log_warning("updates", "",
                    std::string("versões guardadas não trocadas de lugar: ") + error.what());
    }
}

}  // namespace ondalume
