#pragma once
// Bringing a verified update onto the computer: the installer download, the installer state
// folder shared with the installer program, and starting the installer or its predecessor.
//
// The installer is accepted only when its size and SHA-256 equal the signed manifest's values; it
// is written under a temporary name of its own (temporary_path_for, mode 0600) and takes its
// final name in one step, so the download folder never holds a partial or unverified file under
// an installer's name.
//
// Blocking; run downloads on a background thread. Downloads in one process take turns, because
// two checks that find the same installer would otherwise share its partial file.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "updates/update_check.hpp"

namespace ondalume {

// Bytes written to disk and digested per step of a download.
inline constexpr std::size_t INSTALLER_CHUNK_SIZE = 1048576;
inline constexpr const char* ROLLBACK_INSTALLER_NAME = "rollback_setup.exe";
// Passed to the installer, in this order.
inline constexpr std::array<const char*, 3> INSTALLER_SWITCHES = {"/SILENT", "/CLOSEAPPLICATIONS",
                                                                  "/RESTARTAPPLICATIONS"};

// Whole percentage received so far, reported after each chunk is written.
using ProgressCallback = std::function<void(int percent)>;

// File name for the manifest's installer: the last segment of the path of `installer_url` as
// written (no percent decoding), every character other than A-Z a-z 0-9 . _ - replaced by "_",
// leading dots removed; when nothing is left, "Ondalume_Setup_v<version>.exe". Throws
// UpdateError "Versão da atualização inválida" when that fallback is needed and the version is
// not a valid version text (so it can never carry a path).
std::string installer_file_name(const nlohmann::json& manifest);

// Downloads the verified manifest's installer into data_dir/"updates" and returns its path.
// Throws UpdateError for the URL rule, "Download excedeu o tamanho assinado" (checked as the body
// arrives, before anything beyond the signed size is written) and "Atualização incompleta ou com
// hash divergente"; UpdateTransportError when the server fails; std::runtime_error when the file
// cannot be written. On every failure the temporary file is removed.
std::filesystem::path download_installer(const nlohmann::json& manifest,
                                         const nlohmann::json& settings,
                                         const std::filesystem::path& data_dir,
                                         const ProgressCallback& progress = {},
                                         const UpdateClientOptions& options = {});

struct DownloadedUpdate {
    std::filesystem::path installer;
    nlohmann::json manifest;
};

// check_for_update, then download_installer when it found a newer version; absent otherwise.
std::optional<DownloadedUpdate> check_and_download(const nlohmann::json& settings,
                                                   std::string_view current_version,
                                                   const std::filesystem::path& data_dir,
                                                   const ProgressCallback& progress = {},
                                                   std::string_view platform = {},
                                                   std::string_view role = {},
                                                   const UpdateClientOptions& options = {});

// Folder shared by every account of the computer where the installer keeps the installed and the
// previous installer: $PROGRAMDATA/Ondalume/updates when PROGRAMDATA is set, else
// ~/.ondalume/updates; with a role, one more level named after it.
std::filesystem::path installer_state_dir(std::string_view role = {});

// Starts the installer (made absolute) as its own process with INSTALLER_SWITCHES, without
// waiting and without passing it any open handle, and returns at once. The caller quits right
// after: the installer closes and restarts the application. Throws UpdateError "Não foi possível
// iniciar o instalador" when the process cannot be started.
void apply_update(const std::filesystem::path& installer);

// Whether ROLLBACK_INSTALLER_NAME exists as a file in the role's installer state folder.
bool rollback_available(std::string_view role = {});

// Starts the previous installer like apply_update. Throws UpdateError "Nenhuma versão anterior
// está disponível" when it is missing.
void apply_rollback(std::string_view role = {});

}  // namespace ondalume
