#pragma once
// Applying a verified update on Debian-family systems: the .deb named by the signed manifest is
// installed by apt-get (so that new dependencies resolve), run as root through the system's
// privilege prompt (pkexec) by a small helper shipped in the package, and the package it replaced
// is kept for going back.
//
// The package is checked three times against the signed manifest: while it downloads
// (download_installer), here just before it is handed over, and by the helper on its own root-owned
// copy, so that nobody can swap the file between the prompt and apt-get. The helper also installs
// only an Ondalume package that is already installed; it is the only program the polkit action
// lets pkexec start.
//
// Kept packages live in <state folder>/installed and <state folder>/previous, each as
// package.deb next to the signed manifest.json that describes it. A kept package is used again
// only when that manifest still verifies with the pinned keys and the file still has its size
// and SHA-256.
//
// Blocking: the prompt waits for the person. Run these on a background thread.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "updates/process_launch.hpp"
#include "updates/update_check.hpp"

namespace ondalume {

// Exit codes of the helper besides apt-get's own.
inline constexpr int HELPER_USAGE = 64;    // wrong arguments
inline constexpr int HELPER_REFUSED = 65;  // file does not match, or not our installed package
// pkexec's: the person dismissed the prompt or is not allowed.
inline constexpr int PKEXEC_NOT_AUTHORIZED = 126;
inline constexpr int PKEXEC_DISMISSED = 127;

struct DebianUpdateOptions {
    // The privilege prompt; tests put a recording stand-in here.
    std::filesystem::path pkexec = "/usr/bin/pkexec";
    // The installed helper (packaging/linux/ondalume-install-update).
    std::filesystem::path helper = "/usr/libexec/ondalume/ondalume-install-update";
    // Where the installed and the previous packages are kept: <data folder>/updates.
    std::filesystem::path state_dir;
    // Keys that kept manifests must still verify with.
    std::vector<std::string> pinned_keys = PINNED_UPDATE_PUBLIC_KEYS;
    // The role the kept manifests must name.
    std::string role;
    // When set and cancelled (the program is quitting), stop waiting for the prompt and the
    // install: they run on to their end by themselves, and the call throws UpdateError "O
    // Ondalume foi fechado antes do fim da instalação". Nothing kept is changed then.
    std::shared_ptr<const WaitCancel> cancel;
};

// Whether this computer installs software with dpkg and apt-get.
bool is_debian_system();

// The Debian architecture of this build ("amd64", "arm64", "i386", "armhf", ...).
std::string debian_architecture();

// Refuses a manifest that does not describe a Debian package for this computer: the installer
// must be a ".deb" and `architecture` must equal debian_architecture(). Throws UpdateError "Esta
// atualização não é para este sistema".
void check_debian_manifest(const nlohmann::json& manifest);

// The check just before installing: the file's size and SHA-256 equal the manifest's. Throws
// UpdateError "Atualização incompleta ou com hash divergente" (also for a missing file).
void verify_package_file(const std::filesystem::path& package, const nlohmann::json& manifest);

// What is handed to the privilege prompt: pkexec, the helper, "install" or "rollback", the
// package's absolute path and its SHA-256 in lower case.
std::vector<std::string> privileged_command(const DebianUpdateOptions& options,
                                            const std::string& action,
                                            const std::filesystem::path& package,
                                            const nlohmann::json& manifest);

// Installs a downloaded package described by a verified manifest: check_debian_manifest,
// verify_package_file, then the privileged command, waited for. On success the package is kept
// as the installed one and the one it replaced (when there was one) as the previous one. Any
// failure throws UpdateError with a message for the person and changes nothing that was kept;
// apt-get itself leaves the installed version as it was when it fails.
void install_debian_update(const std::filesystem::path& package, const nlohmann::json& manifest,
                           const DebianUpdateOptions& options);

// Between the download and the person's answer the verified manifest waits in
// <state folder>/pending.json. keep_pending_manifest writes it (mode 0600);
// install_pending_update installs `package` only when that manifest still verifies (pinned keys,
// "linux", the role) and names exactly this file in the state folder, then forgets it. Throws
// UpdateError "Nenhuma atualização baixada aguarda instalação" when there is no such manifest,
// and the failures of install_debian_update.
void keep_pending_manifest(const nlohmann::json& manifest, const DebianUpdateOptions& options);
void install_pending_update(const std::filesystem::path& package,
                            const DebianUpdateOptions& options);

// Whether a previous package is kept that still verifies (signature, size and SHA-256).
bool debian_rollback_available(const DebianUpdateOptions& options);

// Installs the kept previous package again (apt-get may then go down a version) and swaps the
// kept installed and previous packages. Throws UpdateError "Nenhuma versão anterior está
// disponível" when none verifies, and the install's failures as install_debian_update.
void rollback_debian_update(const DebianUpdateOptions& options);

}  // namespace ondalume
