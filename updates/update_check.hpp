#pragma once
// Looking for a newer version: fetch the manifest from the configured servers, verify it, and
// compare versions.
//
// Blocking network calls: run them on a background thread. Nothing is cached; what a check keeps
// is the newest manifest it accepted (its date and version, see check_manifest_freshness), so that
// an older one is never accepted after it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "updates/manifest.hpp"

namespace ondalume {

inline constexpr std::chrono::seconds MANIFEST_TIMEOUT{15};
inline constexpr std::chrono::seconds INSTALLER_TIMEOUT{30};

// What a build brings to a check besides the update settings. The defaults are the build
// settings and the system's trust store; tests pass their own keys, server and authority.
struct UpdateClientOptions {
    std::vector<std::string> pinned_keys = PINNED_UPDATE_PUBLIC_KEYS;
    std::string default_base_url{DEFAULT_UPDATE_BASE_URL};
    std::filesystem::path ca_file;  // empty: the system's trust store
    // Where the newest accepted manifest is remembered (update_history.json in the data folder);
    // empty: nothing is remembered and only the clock limits apply.
    std::filesystem::path history_file;
    // Seconds since 1970-01-01 UTC; empty: the system clock.
    std::function<std::int64_t()> now;
};

inline constexpr const char* UPDATE_HISTORY_FILE = "update_history.json";

// The remembered newest manifest: {"issued_at": <seconds or null>, "version": "<text>"}. A
// missing file, or one that is not of that form (written by hand), counts as nothing remembered.
ManifestHistory load_manifest_history(const std::filesystem::path& file);
// Replaces the file in one step (mode 0600). Throws std::system_error when it cannot be written;
// the old file then stays.
void save_manifest_history(const std::filesystem::path& file, const ManifestHistory& history);

// Fetches one manifest (URL rule, GET with a 15 s time-out, at most MAX_MANIFEST_SIZE bytes
// checked as the body arrives, UTF-8 JSON) and verifies it with the given keys, platform and role.
// Refusals throw UpdateError ("Manifesto de atualização muito grande" for a body over the
// limit); transport failures and a body that is not JSON throw UpdateTransportError.
nlohmann::json fetch_manifest(const std::string& url, const std::vector<std::string>& keys,
                              std::string_view platform, std::string_view role, bool allow_insecure,
                              const std::filesystem::path& ca_file = {});

// The verified manifest when it describes a version newer than current_version, else absent.
// Every manifest that passes verification must also pass check_manifest_freshness against the
// remembered history and the clock (a refusal ends the check with its UpdateError); the history
// then moves on to it, whether or not it is newer than current_version. A history that cannot be
// saved leaves the check's answer as it is.
// An empty platform means current_platform(). The manifest URLs are tried in order: an
// UpdateError at one URL ends the check with that error at once; a transport failure moves on to
// the next URL, and when none produced a manifest the check fails with "Não foi possível falar
// com o servidor de atualização: " and the last failure. Without usable keys it fails with
// "Servidor de atualização ou chave pública não configurado" before any network access.
std::optional<nlohmann::json> check_for_update(const nlohmann::json& settings,
                                               std::string_view current_version,
                                               std::string_view platform, std::string_view role,
                                               const UpdateClientOptions& options = {});

}  // namespace ondalume
