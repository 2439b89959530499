/*
 * Reads, fills in, writes back and interprets the relay configuration. load_relay_config reads the
 * writable copy when it exists and the shipped one otherwise. It adds defaults for missing keys,
 * takes the updates block from the shipped file when it has one, opens a protected enrollment
 * code, and records the source directory under "_config_dir". save_relay_config writes everything
 * back except underscore keys and the updates block, protecting the enrollment code first.
 * relay_endpoint turns a loaded configuration into host, port, TLS settings and CA file, and
 * open_relay_connection dials that endpoint.
 */
#include "internet/relay_config.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>

#include "internet/relay_errors.hpp"
#include "internet/tls_stream.hpp"
#include "protocol/bytes.hpp"
#include "protocol/diagnostic_log.hpp"
#include "protocol/tcp_stream.hpp"
#include "security/atomic_file.hpp"
#include "security/crypto.hpp"
#include "security/secret_store.hpp"

namespace ondalume {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Larger configuration files are not read: a configuration is a few hundred bytes.
constexpr std::uintmax_t MAX_CONFIG_FILE = 1024 * 1024;

// Scheme names of the protected form of a secret on this platform.
constexpr std::array<std::string_view, 3> SECRET_SCHEMES = {"secretservice", "keyfile", "plain"};

// Strips the same whitespace set from both ends: "  a b \n" gives "a b", and empty or
// all-whitespace text gives empty text.
std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

// The cast to unsigned char keeps bytes above 127 valid arguments for std::toupper.
std::string upper_ascii(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// The file's JSON, or an empty object when it cannot be read or is not a JSON object. `readable`
// tells whether the file existed and was read.
json read_config_file(const fs::path& file) {
    // A missing file sets the error code, so a missing file and an oversized one both end as an
    // empty object.
    std::error_code error;
    const auto size = fs::file_size(file, error);
    if (error || size > MAX_CONFIG_FILE) {
        return json::object();
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return json::object();
    }
    std::ostringstream text;
    text << in.rdbuf();
    // Parsing with exceptions off marks bad JSON as discarded instead of throwing; valid JSON that
    // is not an object, such as an array, is rejected too.
    json value = json::parse(text.str(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        return json::object();
    }
    return value;
}

// Only the text before the first colon is compared: "keyfile:abc" is protected, while text with no
// colon or with an empty scheme such as ":abc" is not.
bool is_protected_form(std::string_view value) {
    const auto colon = value.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const auto scheme = value.substr(0, colon);
    return std::find(SECRET_SCHEMES.begin(), SECRET_SCHEMES.end(), scheme) != SECRET_SCHEMES.end();
}

// A JSON value as text the way the configuration reads keys that should be text.
std::string json_text(const json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_null()) {
        return {};
    }
    return value.dump();
}

}  // namespace

fs::path writable_config_path(const EnvLookup& env) {
    if (const auto local = env("LOCALAPPDATA"); local && !local->empty()) {
        return fs::path(*local) / "Ondalume" / RELAY_CONFIG_FILE;
    }
    const auto home = env("HOME");
    return fs::path(home ? *home : std::string()) / ".ondalume" / RELAY_CONFIG_FILE;
}

// A string is true whenever it is non-empty, so "0" and "false" count as true; empty arrays and
// objects and zero numbers count as false.
bool json_truthy(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            return false;
        case json::value_t::boolean:
            return value.get<bool>();
        case json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case json::value_t::number_float:
            return value.get<double>() != 0.0;
        case json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object:
        case json::value_t::binary:
            return !value.empty();
    }
    return false;
}

// A missing "enabled" key means disabled.
bool relay_enabled(const RelayConfig& config) {
    const auto found = config.find("enabled");
    return found != config.end() && json_truthy(*found);
}

RelayConfig load_relay_config(const fs::path& shipped, const fs::path& writable,
                              SecretKeyStore* secrets) {
    std::error_code error;
    // An error from exists() counts as absent, so the shipped file is read instead.
    const bool from_writable = !writable.empty() && fs::exists(writable, error);
    const fs::path& source = from_writable ? writable : shipped;
    json config = read_config_file(source);

    const json defaults = {
        {"enabled", false},  {"host", ""},    {"port", DEFAULT_RELAY_PORT}, {"tls", true},
        {"server_name", ""}, {"ca_file", ""}, {"allow_insecure_dev", false}};
    // Only missing keys are filled; a key present with a null value keeps the null.
    for (const auto& [key, value] : defaults.items()) {
        if (!config.contains(key)) {
            config[key] = value;
        }
    }

    // The shipped file's updates block wins, so update settings follow the installed package.
    json updates = json::object();
    bool chosen = false;
    // The shipped block is taken whole, so a key missing from it is not taken from the writable
    // copy but comes from the defaults below.
    if (from_writable) {
        const json shipped_config = read_config_file(shipped);
        const auto block = shipped_config.find("updates");
        if (block != shipped_config.end() && block->is_object()) {
            updates = *block;
            chosen = true;
        }
    }
    if (!chosen) {
        const auto block = config.find("updates");
        if (block != config.end() && block->is_object()) {
            updates = *block;
        }
    }
    const json update_defaults = {{"base_url", ""},
                                  {"fallback_base_url", ""},
                                  {"manifest_url", ""},
                                  {"public_key", ""},
                                  {"allow_insecure_dev", config["allow_insecure_dev"]},
                                  {"auto_check_hours", 6}};
    for (const auto& [key, value] : update_defaults.items()) {
        if (!updates.contains(key)) {
            updates[key] = value;
        }
    }
    config["updates"] = std::move(updates);

    // The enrollment code: opened when it is in the protected form, used as it is otherwise.
    std::string code;
    if (const auto found = config.find("enrollment_token"); found != config.end()) {
        code = json_text(*found);
    }
    // When there is no secret store or opening throws, the code becomes empty rather than staying
    // in its protected form.
    if (is_protected_form(code)) {
        std::string opened;
        if (secrets != nullptr) {
            try {
                Bytes plain = unprotect_secret(code, *secrets);
                opened.assign(plain.begin(), plain.end());
                wipe(plain);
            } catch (const std::exception&) {
                opened.clear();
            }
        }
        code = std::move(opened);
    }
    config["enrollment_token"] = code;

    // Kept so that relay_endpoint can resolve a relative CA file against the directory the
    // configuration came from.
    config["_config_dir"] = source.parent_path().string();
    return config;
}

void save_relay_config(const RelayConfig& config, const fs::path& writable,
                       SecretKeyStore& secrets) {
    json out = json::object();
    for (const auto& [key, value] : config.items()) {
        // Underscore keys such as "_config_dir" exist only in memory, and updates are always taken
        // from the shipped file on load, so neither is written.
        if (key.empty() || key[0] == '_' || key == "updates") {
            continue;
        }
        out[key] = value;
    }
    if (const auto found = out.find("enrollment_token"); found != out.end()) {
        const std::string code = json_text(*found);
        // An empty code is written as it is, and a code already in protected form is not protected
        // a second time.
        if (!code.empty() && !is_protected_form(code)) {
            *found = protect_secret(to_bytes(code), secrets);
        }
    }
    fs::create_directories(writable.parent_path());
    // The replace handler writes invalid UTF-8 as replacement characters instead of throwing
    // during the dump.
    std::string text = out.dump(2, ' ', false, json::error_handler_t::replace);
    text.push_back('\n');
    // The enrollment code is protected, but the file still says where this computer's relay is.
    write_file_atomically(writable, text, PRIVATE_FILE_PERMS);
}

RelayEndpoint relay_endpoint(const RelayConfig& config, const fs::path& shipped) {
    RelayEndpoint endpoint;
    endpoint.host = trim(json_text(config.value("host", json(""))));
    // A host beginning with "SEU_", in any letter case, counts as not configured.
    if (endpoint.host.empty() || upper_ascii(endpoint.host).rfind("SEU_", 0) == 0) {
        throw RelayError(RELAY_CONFIGURE_HOST);
    }

    const json port = config.value("port", json(nullptr));
    std::int64_t number = 0;
    if (port.is_number_integer() || port.is_number_unsigned()) {
        number = port.get<std::int64_t>();
    } else if (port.is_number_float()) {
        // Checked before the conversion: a double beyond the integer's range has no value there.
        const double value = port.get<double>();
        // The negated test also rejects NaN; 443.9 becomes 443, and -0.5 becomes 0 and then the
        // default port.
        if (!(value > -1.0 && value < 65536.0)) {
            throw RelayError(RELAY_CONFIGURE_HOST);
        }
        number = static_cast<std::int64_t>(value);
    } else if (port.is_string()) {
        const std::string text = trim(port.get<std::string>());
        if (!text.empty()) {
            // Six digits at most keeps std::stoll far from overflow; "70000" passes here and is
            // refused by the range check below.
            if (text.size() > 6 || !std::all_of(text.begin(), text.end(),
                                                [](char c) { return c >= '0' && c <= '9'; })) {
                throw RelayError(RELAY_CONFIGURE_HOST);
            }
            number = std::stoll(text);
        }
    } else if (port.is_boolean()) {
        // true gives port 1, while false gives 0 and so the default port.
        number = port.get<bool>() ? 1 : 0;
    } else if (!port.is_null()) {
        throw RelayError(RELAY_CONFIGURE_HOST);
    }
    // Zero from any form (absent, null, empty text, false or 0) selects DEFAULT_RELAY_PORT.
    if (number == 0) {
        number = DEFAULT_RELAY_PORT;
    }
    if (number < 1 || number > 65535) {
        throw RelayError(RELAY_CONFIGURE_HOST);
    }
    endpoint.port = static_cast<std::uint16_t>(number);

    const auto tls = config.find("tls");
    // TLS is on unless the key is present and false-like, such as false, 0 or "".
    endpoint.tls = tls == config.end() || json_truthy(*tls);
    endpoint.allow_insecure_dev = json_truthy(config.value("allow_insecure_dev", json(false)));

    std::string name = trim(json_text(config.value("server_name", json(""))));
    // An empty server name falls back to the host for the name presented and checked over TLS.
    endpoint.server_name = name.empty() ? endpoint.host : name;

    std::optional<fs::path> config_dir;
    if (const auto dir = config.find("_config_dir"); dir != config.end() && dir->is_string()) {
        config_dir = fs::path(dir->get<std::string>());
    }
    // The CA file name is resolved with both the configuration's own directory and the shipped
    // file's directory available.
    endpoint.ca_file = resolve_ca_file(json_text(config.value("ca_file", json(""))), config_dir,
                                       shipped.parent_path());
    return endpoint;
}

std::unique_ptr<Stream> open_relay_connection(const RelayEndpoint& endpoint,
                                              std::chrono::milliseconds timeout,
                                              const CancelSignal* cancel) {
    // Plain TCP is refused unless the development flag explicitly allows it.
    if (!endpoint.tls) {
        if (!endpoint.allow_insecure_dev) {
            throw RelayError(RELAY_TLS_BLOCKED);
        }
        auto stream = TcpStream::connect(endpoint.host, endpoint.port, timeout, cancel);
        // The timeout that bounded the connect also bounds later reads and writes on the control
        // stream.
        stream->set_timeout(timeout);
        try {
            stream->set_nodelay(true);
        } catch (const std::exception& error) {
            // Only slower control lines: the connection is still good.
            log_warning("relay", "", std::string("TCP_NODELAY recusado: ") + error.what());
        }
        return stream;
    }
    // TLS uses the resolved CA file and the server name chosen above, and takes the same timeout
    // and cancel signal as the plain path.
    return TlsStream::connect(endpoint.host, endpoint.port, endpoint.ca_file, timeout,
                              endpoint.server_name, cancel);
}

}  // namespace ondalume
