/*
 * Turns the relay's JSON configuration into a ServerConfig: load_server_config reads the file and
 * parses it without exceptions, then parse_server_config walks the top-level keys and parse_limits
 * the "limits" object, starting from the struct defaults and overwriting only the keys present.
 * Each value passes through a checker that throws std::runtime_error through invalid, naming the
 * key, so the first bad key in iteration order stops the load and no partial configuration is
 * returned. The three required paths are checked only after every present key has passed.
 */
#include "server/server_config.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ondalume {

namespace {

// The message quotes the full key, such as limits.pairing_timeout, so the operator can find it in
// the file.
[[noreturn]] void invalid(const std::string& key, const std::string& why) {
    throw std::runtime_error("Configuração inválida em \"" + key + "\": " + why + ".");
}

std::filesystem::path path_value(const nlohmann::json& value, const std::string& key,
                                 const std::filesystem::path& base_dir) {
    if (!value.is_string() || value.get<std::string>().empty()) {
        invalid(key, "esperado um caminho");
    }
    std::filesystem::path path(value.get<std::string>());
    // Relative paths are joined to base_dir: with base /etc/relay, "relay.db" becomes
    // /etc/relay/relay.db, while an absolute path stays as written.
    return path.is_absolute() ? path : base_dir / path;
}

std::int64_t integer_value(const nlohmann::json& value, const std::string& key,
                           std::int64_t minimum, std::int64_t maximum) {
    // Only a JSON integer passes; 2.0 or "2" is refused rather than converted. Both bounds are
    // inclusive.
    if (!value.is_number_integer()) {
        invalid(key, "esperado um número inteiro");
    }
    const auto number = value.get<std::int64_t>();
    if (number < minimum || number > maximum) {
        invalid(key,
                "fora do intervalo " + std::to_string(minimum) + " a " + std::to_string(maximum));
    }
    return number;
}

double seconds_value(const nlohmann::json& value, const std::string& key) {
    if (!value.is_number()) {
        invalid(key, "esperado um número de segundos");
    }
    const auto number = value.get<double>();
    // Written negated so both bounds sit in one test: 0.5 and 86400 pass, 0 and 86400.5 are
    // refused; unlike integer_value, fractions are allowed.
    if (!(number > 0.0 && number <= 86400.0)) {
        invalid(key, "esperado entre 0 e 86400 segundos");
    }
    return number;
}

void parse_limits(const nlohmann::json& limits, ServerLimits& out) {
    if (!limits.is_object()) {
        invalid("limits", "esperado um objeto");
    }
    for (const auto& [key, value] : limits.items()) {
        const std::string name = "limits." + key;
        if (key == "access_token_lifetime") {
            out.access_token_lifetime = integer_value(value, name, 1, 86400);
        } else if (key == "access_token_max_age") {
            // Up to thirty days, 2,592,000 seconds, against the one-day cap of the lifetime above.
            out.access_token_max_age = integer_value(value, name, 1, 30 * 86400);
        } else if (key == "pairing_timeout") {
            out.pairing_timeout = seconds_value(value, name);
        } else if (key == "first_line_timeout") {
            out.first_line_timeout = seconds_value(value, name);
        } else if (key == "control_idle_timeout") {
            out.control_idle_timeout = seconds_value(value, name);
        } else if (key == "tunnel_linger") {
            out.tunnel_linger = seconds_value(value, name);
        } else if (key == "max_connections") {
            // The range check runs on the 64-bit value before the narrowing cast, so the cast
            // never truncates.
            out.max_connections = static_cast<std::size_t>(integer_value(value, name, 1, 1000000));
        } else if (key == "max_connections_per_address") {
            out.max_connections_per_address =
                static_cast<std::size_t>(integer_value(value, name, 1, 1000000));
        } else if (key == "max_opening_per_address") {
            out.max_opening_per_address =
                static_cast<std::size_t>(integer_value(value, name, 1, 1000000));
        } else if (key == "requests_per_technician") {
            out.requests_per_technician = static_cast<int>(integer_value(value, name, 1, 100000));
        } else if (key == "requests_per_target") {
            out.requests_per_target = static_cast<int>(integer_value(value, name, 1, 100000));
        } else if (key == "audits_per_device") {
            out.audits_per_device = static_cast<int>(integer_value(value, name, 1, 100000));
        } else if (key == "registrations_per_address") {
            out.registrations_per_address = static_cast<int>(integer_value(value, name, 1, 100000));
        } else if (key == "login_failures_per_user") {
            out.login_failures_per_user = static_cast<int>(integer_value(value, name, 1, 1000));
        } else if (key == "login_failures_per_address") {
            out.login_failures_per_address =
                static_cast<int>(integer_value(value, name, 1, 100000));
        } else if (key == "login_failure_window") {
            out.login_failure_window = integer_value(value, name, 1, 86400);
        } else {
            // Refused like an unknown top-level key, with the "limits." prefix in the message.
            invalid(name, "chave desconhecida");
        }
    }
}

}  // namespace

ServerConfig parse_server_config(const nlohmann::json& document,
                                 const std::filesystem::path& base_dir) {
    if (!document.is_object()) {
        throw std::runtime_error("Configuração inválida: esperado um objeto JSON.");
    }
    ServerConfig config;
    for (const auto& [key, value] : document.items()) {
        if (key == "listen_address") {
            if (!value.is_string() || value.get<std::string>().empty()) {
                invalid(key, "esperado um endereço");
            }
            config.listen_address = value.get<std::string>();
        } else if (key == "port") {
            // 0 passes the range, leaving the choice of port to the bind; the 65535 cap makes the
            // cast to 16 bits exact.
            config.port = static_cast<std::uint16_t>(integer_value(value, key, 0, 65535));
        } else if (key == "cert_file") {
            config.cert_file = path_value(value, key, base_dir);
        } else if (key == "key_file") {
            config.key_file = path_value(value, key, base_dir);
        } else if (key == "db_path") {
            config.db_path = path_value(value, key, base_dir);
        } else if (key == "require_enrollment") {
            if (!value.is_boolean()) {
                invalid(key, "esperado true ou false");
            }
            config.require_enrollment = value.get<bool>();
        } else if (key == "require_key_proof") {
            if (!value.is_boolean()) {
                invalid(key, "esperado true ou false");
            }
            config.require_key_proof = value.get<bool>();
        } else if (key == "require_mfa") {
            if (!value.is_boolean()) {
                invalid(key, "esperado true ou false");
            }
            config.require_mfa = value.get<bool>();
        } else if (key == "log_retention_days") {
            // The cap is 36500 days; 0 is accepted.
            config.log_retention_days = static_cast<int>(integer_value(value, key, 0, 36500));
        } else if (key == "workers") {
            config.workers = static_cast<int>(integer_value(value, key, 1, 64));
        } else if (key == "limits") {
            parse_limits(value, config.limits);
        } else if (!key.empty() && key[0] == '_') {
            // "_comment" and similar notes for the operator.
        } else {
            // An empty key fails the underscore test and is refused here as well.
            invalid(key, "chave desconhecida");
        }
    }
    // These run after the loop, so a file missing cert_file but holding a bad port reports the
    // port first.
    if (config.cert_file.empty()) {
        invalid("cert_file", "obrigatório");
    }
    if (config.key_file.empty()) {
        invalid("key_file", "obrigatório");
    }
    if (config.db_path.empty()) {
        invalid("db_path", "obrigatório");
    }
    return config;
}

ServerConfig load_server_config(const std::filesystem::path& file) {
    // Binary mode keeps the bytes as stored; the whole file is read into memory before parsing.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("Não foi possível ler a configuração " + file.string() + ".");
    }
    std::ostringstream text;
    text << in.rdbuf();
    // With exceptions off, malformed JSON yields a discarded value, turning any syntax error into
    // one message naming the file.
    nlohmann::json document = nlohmann::json::parse(text.str(), nullptr, false);
    if (document.is_discarded()) {
        throw std::runtime_error("A configuração " + file.string() + " não é JSON válido.");
    }
    // absolute() resolves a relative file name against the current working directory at load time,
    // so relative paths inside the file follow the configuration file's folder rather than
    // wherever the process later runs.
    const auto base = std::filesystem::absolute(file).parent_path();
    return parse_server_config(document, base);
}

}  // namespace ondalume
