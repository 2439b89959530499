/*
 * Parses and checks update manifests and settings without touching the network or files.
 * verify_manifest runs the structural checks, reading members leniently through manifest_size and
 * manifest_text. It then hands the canonical text and the keys cleaned by clean_update_keys to
 * _signature_verifies. check_manifest_freshness runs on a verified manifest, uses manifest_time
 * and version_tuple, and returns the history the caller stores for the next check. split_url,
 * check_update_url and manifest_urls handle the URL side, and setting_text and setting_flag read
 * settings of any JSON type.
 */
#include "updates/manifest.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>

#include "security/base64url.hpp"
#include "security/crypto.hpp"

namespace ondalume {

namespace {

constexpr std::string_view BLANKS = " \t\n\r\f\v";

char _ascii_lower(char ch) {
    return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
}

std::string _lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), _ascii_lower);
    return out;
}

bool _is_hex_lower(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char ch) {
        return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
    });
}

bool _signature_verifies(const std::string& canonical, const nlohmann::json& signature,
                         const std::vector<std::string>& keys) {
    // A signature that is not text or not valid base64url counts as a failed check rather than an
    // error, so verify_manifest reports every such case with one message.
    if (!signature.is_string()) return false;
    Bytes signature_bytes;
    try {
        signature_bytes = base64url_decode(signature.get_ref<const std::string&>());
    } catch (const std::invalid_argument&) {
        return false;
    }
    for (const auto& key : keys) {
        Bytes key_bytes;
        try {
            key_bytes = base64url_decode(key);
        } catch (const std::invalid_argument&) {
            continue;
        }
        // Ed25519 public keys are 32 bytes; a key of another length is skipped, so one bad entry
        // does not stop later keys from being tried. The first key that verifies ends the search.
        if (key_bytes.size() != 32) continue;
        if (ed25519_verify(key_bytes, as_bytes(canonical), signature_bytes)) return true;
    }
    return false;
}

}  // namespace

std::string_view trim_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(BLANKS);
    return text.substr(first, last - first + 1);
}

std::string current_platform() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#else
    return "linux";
#endif
}

VersionTuple version_tuple(std::string_view version) {
    static constexpr const char* INVALID = "Versão da atualização inválida";
    VersionTuple result{0, 0, 0, 0};
    std::size_t index = 0;
    std::size_t start = 0;
    while (true) {
        const auto dot = version.find('.', start);
        const auto part =
            version.substr(start, dot == std::string_view::npos ? version.npos : dot - start);
        // Refuses a fifth part and every empty part, so "", "1.", ".1" and "1..2" all throw; index
        // is checked before the write below.
        if (index >= result.size() || part.empty()) throw UpdateError(INVALID);
        std::uint32_t value = 0;
        for (char ch : part) {
            if (ch < '0' || ch > '9') throw UpdateError(INVALID);
            value = value * 10 + static_cast<std::uint32_t>(ch - '0');
            // Checked after every digit, so value never exceeds 655359 and a long run of digits
            // cannot overflow; "65536" throws, "065535" passes as 65535.
            if (value > 65535) throw UpdateError(INVALID);
        }
        result[index++] = static_cast<std::uint16_t>(value);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return result;
}

std::vector<std::string> clean_update_keys(const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    for (const auto& key : keys) {
        const auto trimmed = trim_blanks(key);
        if (!trimmed.empty()) out.emplace_back(trimmed);
    }
    return out;
}

std::vector<std::string> clean_update_keys(const nlohmann::json& setting) {
    std::vector<std::string> keys;
    if (setting.is_string()) {
        // Any other JSON type (number, null, object) yields no keys; inside an array only text
        // entries are kept.
        keys.push_back(setting.get<std::string>());
    } else if (setting.is_array()) {
        for (const auto& entry : setting) {
            if (entry.is_string()) keys.push_back(entry.get<std::string>());
        }
    }
    return clean_update_keys(keys);
}

std::vector<std::string> choose_update_keys(const nlohmann::json& settings,
                                            const std::vector<std::string>& pinned_keys) {
    auto pinned = clean_update_keys(pinned_keys);
    // Pinned keys win only when something remains after cleaning; a pinned list of blanks falls
    // through to the configured key.
    if (!pinned.empty()) return pinned;
    if (!setting_flag(settings, "allow_insecure_dev")) return {};
    if (!settings.is_object()) return {};
    const auto it = settings.find("public_key");
    if (it == settings.end()) return {};
    return clean_update_keys(*it);
}

std::optional<std::uint64_t> manifest_size(const nlohmann::json& manifest) {
    if (!manifest.is_object()) return std::nullopt;
    const auto it = manifest.find("size");
    if (it == manifest.end()) return std::nullopt;
    const auto& size = *it;
    if (size.is_number_unsigned()) return size.get<std::uint64_t>();
    if (size.is_number_integer()) {
        const auto value = size.get<std::int64_t>();
        // Callers refuse zero, so a negative size ends as a refusal, where a cast would have given
        // a value near 2^64.
        if (value < 0) return 0;  // out of range either way; never wraps to a large size
        return static_cast<std::uint64_t>(value);
    }
    if (size.is_number_float()) {
        const double value = size.get<double>();
        // NaN, infinities and fractions such as 1.5 are absent; 1024.0 is accepted as 1024.
        if (!std::isfinite(value) || value != std::floor(value)) return std::nullopt;
        if (value < 0) return 0;
        // 2^62 is far above MAX_INSTALLER_SIZE, so callers refuse it; the cast below is reached
        // only for values up to 1e18, which fit in 64 bits.
        if (value > 1e18) return std::uint64_t{1} << 62;  // clearly above any allowed size
        return static_cast<std::uint64_t>(value);
    }
    if (size.is_string()) {
        const auto& text = size.get_ref<const std::string&>();
        // At most 18 digits keeps the value below 10^18, so the loop cannot overflow; signs,
        // blanks and empty text are absent, while leading zeros are accepted.
        if (text.empty() || text.size() > 18) return std::nullopt;
        std::uint64_t value = 0;
        for (char ch : text) {
            if (ch < '0' || ch > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(ch - '0');
        }
        return value;
    }
    return std::nullopt;
}

std::string manifest_text(const nlohmann::json& manifest, std::string_view member) {
    if (!manifest.is_object()) return {};
    const auto it = manifest.find(member);
    if (it == manifest.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    // A member that is not text compares by its JSON text, so a version given as the number 2
    // reads as "2".
    return it->dump();
}

const nlohmann::json& verify_manifest(const nlohmann::json& manifest,
                                      const std::vector<std::string>& keys,
                                      std::optional<std::string_view> platform,
                                      std::optional<std::string_view> role) {
    if (!manifest.is_object()) throw UpdateError("Manifesto de atualização inválido");
    for (const char* required : {"size", "version", "signature", "sha256", "installer_url"}) {
        if (!manifest.contains(required)) throw UpdateError("Manifesto de atualização incompleto");
    }
    const auto& sha = manifest["sha256"];
    if (!sha.is_string()) throw UpdateError("SHA-256 da atualização inválido");
    // Lowering first lets upper-case hex through; the manifest member itself is left unchanged.
    const auto sha_lower = _lower(sha.get_ref<const std::string&>());
    if (sha_lower.size() != 64 || !_is_hex_lower(sha_lower)) {
        throw UpdateError("SHA-256 da atualização inválido");
    }
    const auto size = manifest_size(manifest);
    if (!size || *size == 0 || *size > MAX_INSTALLER_SIZE) {
        throw UpdateError("Tamanho da atualização não permitido");
    }
    // A missing platform reads as "" and so matches only an empty given platform; passing no
    // platform skips the check.
    if (platform && manifest_text(manifest, "platform") != *platform) {
        throw UpdateError("Esta atualização não é para este sistema");
    }
    if (role && manifest_text(manifest, "role") != *role) {
        throw UpdateError("Esta atualização não é para esta versão do Ondalume");
    }
    const auto clean_keys = clean_update_keys(keys);
    if (clean_keys.empty()) throw UpdateError("Chave pública de atualização não configurada");
    const auto canonical = canonical_manifest(manifest);
    if (!_signature_verifies(canonical, manifest["signature"], clean_keys)) {
        throw UpdateError("Assinatura da atualização é inválida");
    }
    return manifest;
}

std::optional<std::int64_t> manifest_time(const nlohmann::json& manifest, std::string_view member) {
    static constexpr const char* INVALID = "Data do manifesto de atualização inválida";
    // 2^53: every whole number up to here survives a trip through a double unchanged.
    static constexpr std::int64_t LARGEST = std::int64_t{1} << 53;
    if (!manifest.is_object()) return std::nullopt;
    const auto it = manifest.find(member);
    if (it == manifest.end()) return std::nullopt;
    const auto& value = *it;
    if (value.is_number_unsigned()) {
        const auto seconds = value.get<std::uint64_t>();
        // Unsigned values above 2^53 are refused, so the cast that follows is exact.
        if (seconds > static_cast<std::uint64_t>(LARGEST)) throw UpdateError(INVALID);
        return static_cast<std::int64_t>(seconds);
    }
    if (value.is_number_integer()) {
        const auto seconds = value.get<std::int64_t>();
        if (seconds < 0 || seconds > LARGEST) throw UpdateError(INVALID);
        return seconds;
    }
    if (value.is_number_float()) {
        const double seconds = value.get<double>();
        if (!std::isfinite(seconds) || seconds != std::floor(seconds) || seconds < 0 ||
            seconds > static_cast<double>(LARGEST)) {
            throw UpdateError(INVALID);
        }
        return static_cast<std::int64_t>(seconds);
    }
    // A present member of any other type, including null and text such as "1700000000", throws
    // rather than counting as absent.
    throw UpdateError(INVALID);
}

ManifestHistory check_manifest_freshness(const nlohmann::json& manifest,
                                         const ManifestHistory& last, std::int64_t now,
                                         std::int64_t skew) {
    static constexpr const char* OLDER = "Manifesto de atualização mais antigo que o último aceito";
    const auto issued_at = manifest_time(manifest, "issued_at");
    const auto expires_at = manifest_time(manifest, "expires_at");
    // Checked before the clock; equal times pass.
    if (issued_at && expires_at && *expires_at < *issued_at) {
        throw UpdateError("Data do manifesto de atualização inválida");
    }
    // Example: with now 1000 and the default skew 86400, an issued_at of 87400 passes and 87401 is
    // refused.
    if (issued_at && *issued_at > now + skew) {
        throw UpdateError(
            "Manifesto de atualização emitido no futuro; confira o relógio do "
            "computador");
    }
    // The skew applies on this side too: a manifest expiring at 1000 is still accepted at now
    // 87400 and refused at 87401.
    if (expires_at && now > *expires_at + skew) {
        throw UpdateError("Manifesto de atualização expirado");
    }
    const auto version = manifest_text(manifest, "version");
    // Parsed whichever branch follows, so an invalid version throws here even when no comparison
    // needs it.
    const auto version_number = version_tuple(version);
    // Once the history is dated, an undated manifest is always refused, while an equal issued_at
    // passes so the same manifest can be fetched again. When the history is undated and the new
    // manifest is dated, no version comparison happens.
    if (last.issued_at) {
        if (!issued_at || *issued_at < *last.issued_at) throw UpdateError(OLDER);
    } else if (!issued_at && !last.version.empty() &&
               version_number < version_tuple(last.version)) {
        throw UpdateError(OLDER);
    }
    // The newest manifest speaks for the server, also when it names a lower version than the
    // one before it (a release taken back is signed again with a later date).
    return ManifestHistory{issued_at ? issued_at : last.issued_at, version};
}

UrlParts split_url(std::string_view url) {
    UrlParts parts;
    // A scheme is a letter followed by letters, digits, "+", "-" or ".", then ":".
    std::string_view rest = url;
    const auto colon = url.find(':');
    // colon > 0 means a leading ":" gives no scheme; text before a colon that is not a valid
    // scheme, such as "1x:", stays in rest and ends up in the path.
    if (colon != std::string_view::npos && colon > 0) {
        const auto candidate = url.substr(0, colon);
        const bool valid = std::isalpha(static_cast<unsigned char>(candidate[0])) &&
                           std::all_of(candidate.begin(), candidate.end(), [](char ch) {
                               return std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' ||
                                      ch == '-' || ch == '.';
                           });
        if (valid) {
            parts.scheme = _lower(candidate);
            rest = url.substr(colon + 1);
        }
    }
    // Without "//" there is no authority, host stays empty, and check_update_url refuses the URL.
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const auto end = rest.find_first_of("/?#");
        auto authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        const auto at = authority.rfind('@');
        // The last "@" ends the user information, so "a@b@host" leaves "host".
        if (at != std::string_view::npos) authority.remove_prefix(at + 1);
        std::string_view host;
        if (!authority.empty() && authority.front() == '[') {
            const auto close = authority.find(']');
            host = close == std::string_view::npos ? authority.substr(1)
                                                   : authority.substr(1, close - 1);
        } else {
            // Cuts at the first ":", dropping the port, and an unclosed "[" above takes the rest
            // of the authority as host.
            host = authority.substr(0, authority.find(':'));
        }
        parts.host = _lower(host);
    }
    parts.path = std::string(rest.substr(0, rest.find_first_of("?#")));
    return parts;
}

void check_update_url(std::string_view url, bool allow_insecure) {
    const auto parts = split_url(url);
    if (parts.scheme != "https" && !allow_insecure) throw UpdateError("Atualizações exigem HTTPS");
    if ((parts.scheme != "http" && parts.scheme != "https") || parts.host.empty()) {
        throw UpdateError("URL de atualização inválida");
    }
}

std::string setting_text(const nlohmann::json& settings, std::string_view key) {
    if (!settings.is_object()) return {};
    const auto it = settings.find(key);
    if (it == settings.end() || !it->is_string()) return {};
    return std::string(trim_blanks(it->get_ref<const std::string&>()));
}

bool setting_flag(const nlohmann::json& settings, std::string_view key) {
    if (!settings.is_object()) return false;
    const auto it = settings.find(key);
    if (it == settings.end()) return false;
    const auto& value = *it;
    // Zero numbers, empty text, arrays and objects, and null count as false; any non-empty text,
    // including "false" or "0", counts as true.
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            return value.get<bool>();
        case nlohmann::json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case nlohmann::json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case nlohmann::json::value_t::number_float:
            return value.get<double>() != 0.0;
        case nlohmann::json::value_t::string:
        case nlohmann::json::value_t::array:
        case nlohmann::json::value_t::object:
            return !value.empty();
        default:
            return false;
    }
}

std::vector<std::string> manifest_urls(const nlohmann::json& settings, std::string_view platform,
                                       std::string_view role, std::string_view default_base_url) {
    std::vector<std::string> urls;
    auto manifest_url = setting_text(settings, "manifest_url");
    if (!manifest_url.empty()) {
        urls.push_back(std::move(manifest_url));
        return urls;
    }
    auto base = setting_text(settings, "base_url");
    if (base.empty()) base = std::string(trim_blanks(default_base_url));
    for (auto candidate : {base, setting_text(settings, "fallback_base_url")}) {
        while (!candidate.empty() && candidate.back() == '/') candidate.pop_back();
        // A base made only of slashes ends up empty and is skipped.
        if (candidate.empty()) continue;
        urls.push_back(candidate + "/manifests/" + std::string(role) + "-" + std::string(platform) +
                       ".json");
    }
    if (urls.empty()) throw UpdateError("Servidor de atualização não configurado");
    return urls;
}

}  // namespace ondalume
