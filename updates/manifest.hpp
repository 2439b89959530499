#pragma once
// Update manifests: what a signed manifest must contain, how its signature is checked, version
// numbers, the URL rule for every update download, and where manifests are looked for.
//
// Everything here is pure (no network, no files) so it can be tested and fuzzed directly. Every
// refusal is an UpdateError whose message is the Portuguese text shown to the user.
//
// "Update settings" are the `updates` block of relay_config.json as a JSON object: `base_url`,
// `fallback_base_url`, `manifest_url`, `public_key` (one key as text or a list of keys) and
// `allow_insecure_dev`. Missing members count as their defaults (empty text, false); a text
// member that holds another type counts as empty.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "updates/canonical_json.hpp"
#include "updates/update_error.hpp"

namespace ondalume {

// Largest manifest body accepted, in bytes.
inline constexpr std::size_t MAX_MANIFEST_SIZE = 262144;
// Largest installer size a manifest may announce, in bytes.
inline constexpr std::uint64_t MAX_INSTALLER_SIZE = 262144000;

// Build settings (CMake cache values ONDALUME_UPDATE_PUBLIC_KEYS and ONDALUME_UPDATE_BASE_URL).
// The pinned keys are base64url Ed25519 public keys; when the list is not empty only these keys
// are trusted and the configured `public_key` is ignored. An empty list (the default of a
// development build) leaves only the configured key, and only with `allow_insecure_dev`: a
// production build without pinned keys accepts no manifest at all.
// PINNED_UPDATE_PUBLIC_KEYS is initialised dynamically: do not read it from another static
// initialiser.
extern const std::vector<std::string> PINNED_UPDATE_PUBLIC_KEYS;
// HTTPS base of the maker's download server, used when `base_url` is empty.
extern const std::string_view DEFAULT_UPDATE_BASE_URL;

// Four whole numbers, compared part by part from the left.
using VersionTuple = std::array<std::uint16_t, 4>;

// "windows", "macos" or "linux" (everything that is neither Windows nor macOS).
std::string current_platform();

// "1", "2.2", "2.10.0.7": 1 to 4 parts of ASCII digits, each 0..65535, padded with zeros to four.
// Throws UpdateError "Versão da atualização inválida".
VersionTuple version_tuple(std::string_view version);

// Keys from a key setting (one key as text, or an array of texts): blanks around each key removed,
// empty entries (and entries that are not text) dropped.
std::vector<std::string> clean_update_keys(const nlohmann::json& setting);
std::vector<std::string> clean_update_keys(const std::vector<std::string>& keys);

// The keys a check may use: the pinned list when it is not empty; otherwise the configured
// `public_key` when `allow_insecure_dev` is true; otherwise none.
std::vector<std::string> choose_update_keys(const nlohmann::json& settings,
                                            const std::vector<std::string>& pinned_keys);

// Verifies a parsed manifest completely and returns it unchanged. Checks, in order, stopping at
// the first failure: an object; `size`, `version`, `signature`, `sha256`, `installer_url`
// present; `sha256` 64 hex digits (either case); `size` a whole number in 1..MAX_INSTALLER_SIZE;
// `platform` equal to the given platform, when one is given; `role` equal to the given role, when
// one is given; at least one key; an Ed25519 signature over canonical_manifest() under one of
// the keys (tried in order; keys that do not decode to 32 bytes simply fail).
const nlohmann::json& verify_manifest(const nlohmann::json& manifest,
                                      const std::vector<std::string>& keys,
                                      std::optional<std::string_view> platform = std::nullopt,
                                      std::optional<std::string_view> role = std::nullopt);

// ---- Freshness ----
//
// A signed manifest stays valid for ever as far as its signature goes, so whoever stands between
// an installation and the download server could keep showing it an old one: a version with a
// known flaw, or "nothing new" while a fix is out. Manifests therefore carry a signed `issued_at`
// (and may carry `expires_at`), whole seconds since 1970-01-01 UTC. An installation remembers the
// newest manifest it accepted and refuses anything older, and refuses a manifest from too far in
// the future or past its expiry by its own clock, allowing MANIFEST_CLOCK_SKEW for computers whose
// clock is off (a clock kept in local time is off by hours).
//
// Manifests from servers that do not date them yet are still accepted, but never one that would
// go back: once a dated manifest was accepted an undated one is refused, and an undated one may
// not name an older version than the newest accepted.

inline constexpr std::int64_t MANIFEST_CLOCK_SKEW = 86400;

// What an installation keeps of the newest manifest it accepted.
struct ManifestHistory {
    std::optional<std::int64_t> issued_at;  // absent while only undated manifests were seen
    std::string version;                    // empty before the first accepted manifest

    bool operator==(const ManifestHistory&) const = default;
};

// The manifest's `issued_at` / `expires_at`: absent when the member is missing; a whole number of
// seconds in 0..2^53 otherwise (an integer, or an integral floating-point value). Throws
// UpdateError "Data do manifesto de atualização inválida" for any other value.
std::optional<std::int64_t> manifest_time(const nlohmann::json& manifest, std::string_view member);

// Checks a verified manifest against the last accepted one and the clock (`now`, seconds since
// 1970 UTC), and returns what to remember once it is accepted. Checks, in order: both times
// readable and `expires_at` not before `issued_at` ("Data do manifesto de atualização
// inválida"); `issued_at` at most `skew` ahead of now ("Manifesto de atualização emitido no
// futuro; confira o relógio do computador"); now at most `skew` past `expires_at` ("Manifesto de
// atualização expirado"); not older than the last accepted: an undated manifest after a dated
// one, an earlier `issued_at`, or an undated manifest naming a lower version than the last
// accepted ("Manifesto de atualização mais antigo que o último aceito").
ManifestHistory check_manifest_freshness(const nlohmann::json& manifest,
                                         const ManifestHistory& last, std::int64_t now,
                                         std::int64_t skew = MANIFEST_CLOCK_SKEW);

// The manifest's `size` as a whole number when it is one (an integer, an integral floating-point
// value or a text of decimal digits), else absent. Range is not checked here.
std::optional<std::uint64_t> manifest_size(const nlohmann::json& manifest);

// The text of a manifest member: a string as is, a missing or null member as "", anything else
// as its JSON text.
std::string manifest_text(const nlohmann::json& manifest, std::string_view member);

// The rule every manifest and installer URL must pass. Throws UpdateError "Atualizações exigem
// HTTPS" when the scheme is not https and insecure use is not allowed, then "URL de atualização
// inválida" when the scheme is neither http nor https or the URL has no host.
void check_update_url(std::string_view url, bool allow_insecure);

// The parts of an absolute URL that the update client needs, split without any decoding.
struct UrlParts {
    std::string scheme;  // lower case; empty when the text has none
    std::string host;    // lower case, without user information, port or IPv6 brackets
    std::string path;    // as written, up to "?" or "#"
};
UrlParts split_url(std::string_view url);

// The manifest URLs to try, in order: `manifest_url` alone when it is set; otherwise for
// `base_url` (or default_base_url when that is empty) and `fallback_base_url`, each non-empty base
// without trailing "/" followed by "/manifests/<role>-<platform>.json". Throws UpdateError
// "Servidor de atualização não configurado" when that leaves no URL.
std::vector<std::string> manifest_urls(const nlohmann::json& settings, std::string_view platform,
                                       std::string_view role,
                                       std::string_view default_base_url = DEFAULT_UPDATE_BASE_URL);

// Reading the settings leniently, as the configuration may hold any JSON type.
std::string setting_text(const nlohmann::json& settings, std::string_view key);  // trimmed
bool setting_flag(const nlohmann::json& settings, std::string_view key);

// Blanks (ASCII white space) removed from both ends.
std::string_view trim_blanks(std::string_view text);

}  // namespace ondalume
