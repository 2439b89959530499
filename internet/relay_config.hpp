#pragma once
// relay_config.json: where the relay is, how to reach it, and the update settings.
//
// Two copies may exist: the shipped configuration among the program's resources (read-only,
// never written) and the writable copy in the data folder, which is read first once it exists.
// The shipped file's `updates` block always wins over the writable copy's, so update settings
// follow the installed package; save_relay_config never writes `updates`.
//
// The configuration is kept as the JSON object that was read, with defaults added: a key present
// in the file keeps its value whatever its type, and the readers below interpret it.
//
// Every function here is a plain function of its arguments (no global state): the paths are
// parameters so that tests never touch the real data folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/core/env.hpp"
#include "protocol/name_resolution.hpp"
#include "protocol/stream.hpp"

namespace ondalume {

class SecretKeyStore;

inline constexpr const char* RELAY_CONFIG_FILE = "relay_config.json";
inline constexpr std::uint16_t DEFAULT_RELAY_PORT = 443;

inline constexpr const char* RELAY_CONFIGURE_HOST = "Configure host/porta em relay_config.json.";
inline constexpr const char* RELAY_TLS_BLOCKED =
    "Conexão relay sem TLS bloqueada. Use TLS ou habilite allow_insecure_dev somente para "
    "laboratório.";

// The loaded configuration: a JSON object with every top-level default present, an `updates`
// object with its defaults, and `_config_dir` (the folder of the file that was read, as text).
using RelayConfig = nlohmann::json;

// The writable copy: "$LOCALAPPDATA/Ondalume/relay_config.json" when LOCALAPPDATA is set and not
// empty, else "~/.ondalume/relay_config.json" (HOME). Creates nothing.
std::filesystem::path writable_config_path(const EnvLookup& env = process_env);

// Reads `writable` when it exists, else `shipped`; text that cannot be read or parsed (or that is
// not a JSON object) counts as an empty configuration, and the shipped file is then NOT read in
// place of a broken writable copy (only its `updates` block is). An `enrollment_token` in the
// protected form of a secret ("<scheme>:…") is opened with `secrets`; any other value is used as
// it is. A protected code that cannot be opened (no secrets, key gone, damaged) reads as empty.
RelayConfig load_relay_config(const std::filesystem::path& shipped,
                              const std::filesystem::path& writable,
                              SecretKeyStore* secrets = nullptr);

// Writes every key that does not begin with "_", except `updates`, to `writable` (folder created
// when missing; a temporary then renamed over it), indented by 2 spaces, UTF-8. A non-empty
// `enrollment_token` is written protected with `secrets`. Throws std::system_error (or the
// secret store's std::runtime_error) when that fails; the old file then stays as it was.
void save_relay_config(const RelayConfig& config, const std::filesystem::path& writable,
                       SecretKeyStore& secrets);

// Truth value of a JSON value as the configuration means it: null, false, 0, "", [] and {} are
// false; everything else is true.
bool json_truthy(const nlohmann::json& value);

// The `enabled` key as a truth value.
bool relay_enabled(const RelayConfig& config);

// Where and how to open a relay connection, read from a configuration.
struct RelayEndpoint {
    std::string host;  // blanks removed
    std::uint16_t port = DEFAULT_RELAY_PORT;
    bool tls = true;
    std::string server_name;  // verified in the certificate and sent for SNI; never empty with TLS
    std::optional<std::filesystem::path> ca_file;  // nullopt: the system trust store
    bool allow_insecure_dev = false;
};

// Reads the endpoint. `shipped` is the path of the shipped relay_config.json (a relative
// `ca_file` is looked for under `_config_dir`, then beside the shipped file). Throws RelayError
// RELAY_CONFIGURE_HOST for an empty host, a placeholder host (beginning with "SEU_" in any case)
// or a port that is not a number from 1 to 65535 (missing, empty or 0 mean 443). Never touches
// the network.
RelayEndpoint relay_endpoint(const RelayConfig& config, const std::filesystem::path& shipped);

// Opens one connection: TCP within `timeout` (which then stays the stream's time limit),
// TCP_NODELAY on, then TLS with certificate and host-name verification. Without TLS, throws
// RelayError RELAY_TLS_BLOCKED unless allow_insecure_dev permits a plain socket. Connection and
// TLS failures are ConnectionError (TimeoutError for time limits). The name look-up counts
// against `timeout`; `cancel` (optional) cuts the connect at once.
std::unique_ptr<Stream> open_relay_connection(const RelayEndpoint& endpoint,
                                              std::chrono::milliseconds timeout,
                                              const CancelSignal* cancel = nullptr);

}  // namespace ondalume
