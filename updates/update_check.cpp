#include "updates/update_check.hpp"

#include "updates/http_fetch.hpp"

namespace ondalume {

nlohmann::json fetch_manifest(const std::string& url, const std::vector<std::string>& keys,
                              std::string_view platform, std::string_view role, bool allow_insecure,
                              const std::filesystem::path& ca_file) {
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
    for (const auto& url : urls) {
        try {
            manifest =
                fetch_manifest(url, keys, chosen_platform, role, allow_insecure, options.ca_file);
            break;
        } catch (const UpdateTransportError& failure) {
            last_failure = failure.what();
        }
    }
    if (!manifest) {
        throw UpdateError("Não foi possível falar com o servidor de atualização: " + last_failure);
    }
    if (version_tuple(manifest_text(*manifest, "version")) <= version_tuple(current_version)) {
        return std::nullopt;
    }
    return manifest;
}

}  // namespace ondalume
