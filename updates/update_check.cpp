/*
 * Fetches and checks update manifests and keeps a small record of the newest one accepted.
 * check_for_update drives the rest: it picks keys and URLs from the settings and asks
 * fetch_manifest for each URL in turn until one yields a verified manifest. It then loads the
 * record with load_manifest_history, passes it through check_manifest_freshness with the clock,
 * saves any change with save_manifest_history, and only then compares versions.
 */
#include "updates/update_check.hpp"

#include <fstream>
#include <sstream>

#include "security/atomic_file.hpp"
#include "updates/http_fetch.hpp"

namespace ondalume {

namespace {

// Larger than any history this program writes; a bigger file is not one of ours.
constexpr std::size_t MAX_HISTORY_SIZE = 4096;

// Seconds since the epoch from the system clock; used when UpdateClientOptions::now is empty.
std::int64_t _system_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ManifestHistory load_manifest_history(const std::filesystem::path& file) {
    // A file that cannot be opened, including one that does not exist, counts as nothing
    // remembered.
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    // Reads at most one byte past the limit: getting 4097 bytes shows the file is larger than any
    // this program writes, and it is then ignored. gcount shrinks the buffer to what was actually
    // read.
    std::string text(MAX_HISTORY_SIZE + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > MAX_HISTORY_SIZE) return {};
    try {
        const auto document = nlohmann::json::parse(text);
        if (!document.is_object()) return {};
        ManifestHistory history;
        const auto issued_at = document.find("issued_at");
        // A missing or null issued_at leaves the date absent; any other value must be a valid time
        // or the whole record is dropped.
        if (issued_at != document.end() && !issued_at->is_null()) {
            history.issued_at = manifest_time(document, "issued_at");
        }
        history.version = manifest_text(document, "version");
        // Parsed only to validate: a version that version_tuple rejects throws, and the catch
        // below turns it into nothing remembered.
        if (!history.version.empty()) version_tuple(history.version);
        return history;
    } catch (const std::exception&) {
        return {};
    }
}

void save_manifest_history(const std::filesystem::path& file, const ManifestHistory& history) {
    // ordered_json keeps issued_at before version in the file; an absent date is written as null,
    // which load_manifest_history reads back as absent.
    nlohmann::ordered_json document;
    document["issued_at"] =
        history.issued_at ? nlohmann::ordered_json(*history.issued_at) : nlohmann::ordered_json();
    document["version"] = history.version;
    write_file_atomically(file, document.dump(2) + "\n", PRIVATE_FILE_PERMS);
}

nlohmann::json fetch_manifest(const std::string& url, const std::vector<std::string>& keys,
                              std::string_view platform, std::string_view role, bool allow_insecure,
                              const std::filesystem::path& ca_file) {
    // The URL rule is applied before any request is made.
    check_update_url(url, allow_insecure);
    std::string body;
    HttpGetRequest request{url, MANIFEST_TIMEOUT, MANIFEST_TIMEOUT, ca_file, allow_insecure};
    http_get(request, [&body](ByteView piece) {
        // Keep at most one byte past the limit: that byte alone proves the body is too large.
        const std::size_t room = MAX_MANIFEST_SIZE + 1 - body.size();
        body.append(as_text(piece.first(std::min(room, piece.size()))));
        if (body.size() > MAX_MANIFEST_SIZE) {
            throw UpdateError("Manifesto de atualização muito grande");
        }
    });
    nlohmann::json manifest;
    try {
        manifest = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception&) {
        // Reported as a transport failure, so check_for_update moves on to the next URL instead of
        // stopping.
        throw UpdateTransportError("o servidor não devolveu um manifesto JSON");
    }
    verify_manifest(manifest, keys, platform, role);
    return manifest;
}

std::optional<nlohmann::json> check_for_update(const nlohmann::json& settings,
                                               std::string_view current_version,
                                               std::string_view platform, std::string_view role,
                                               const UpdateClientOptions& options) {
    const std::string chosen_platform =
        platform.empty() ? current_platform() : std::string(platform);
    const auto keys = choose_update_keys(settings, options.pinned_keys);
    if (keys.empty()) throw UpdateError("Servidor de atualização ou chave pública não configurado");
    const bool allow_insecure = setting_flag(settings, "allow_insecure_dev");
    const auto urls = manifest_urls(settings, chosen_platform, role, options.default_base_url);

    std::optional<nlohmann::json> manifest;
    std::string last_failure;
    // Only UpdateTransportError is caught, so any UpdateError leaves the loop at once; the first
    // manifest obtained ends the loop.
    for (const auto& url : urls) {
        try {
            manifest =
                fetch_manifest(url, keys, chosen_platform, role, allow_insecure, options.ca_file);
            break;
        } catch (const UpdateTransportError& failure) {
            last_failure = failure.what();
        }
    }
    // Only the message of the last failing URL goes into this error.
    if (!manifest) {
        throw UpdateError("Não foi possível falar com o servidor de atualização: " + last_failure);
    }
    const ManifestHistory last = options.history_file.empty()
                                     ? ManifestHistory{}
                                     : load_manifest_history(options.history_file);
    // options.now lets tests fix the clock; otherwise the system clock is used.
    const auto next =
        check_manifest_freshness(*manifest, last, options.now ? options.now() : _system_now());
    // Saved only when the freshness check changed the record, and before the version comparison,
    // so a manifest that is not newer than current_version still advances it.
    if (!options.history_file.empty() && next != last) {
        try {
            save_manifest_history(options.history_file, next);
        } catch (const std::exception&) {
            // Not remembering only weakens the next check to what it was before this one.
        }
    }
    // An equal version counts as no update.
    if (version_tuple(manifest_text(*manifest, "version")) <= version_tuple(current_version)) {
        return std::nullopt;
    }
    return manifest;
}

}  // namespace ondalume
