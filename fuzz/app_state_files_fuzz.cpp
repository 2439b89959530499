// The state files of the data folder as a crash, a full disk, another program or a hand edit may
// have left them: arbitrary bytes are written as one file in a throw-away data folder and the
// application's own loader reads it. Every loader either loads or fails the way its header
// promises, and none of them changes the file it read: a bad identity or a bad list of pinned
// keys stays on disk for the person (or support) to look at, never replaced by a new one.
//
// The first byte picks the file:
//   0 recent.json         load_recents: best effort, at most RECENTS_KEPT entries of 9 digits
//   1 identity.json       load_or_create_identity: loads, or one of its documented refusals
//   2 known_peers.json    load_known_peers: loads, or "corrompido" / "inválido"; what it loaded
//                         is written again and read back after the next pin
//   3 relay_config.json   load_relay_config (the writable copy) and relay_endpoint
//   4 the manifest history of the update check: best effort
// Identity secrets are opened with a key file store whose key is a fixed throw-away test key.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/ui/recents.hpp"
#include "internet/relay_config.hpp"
#include "internet/relay_errors.hpp"
#include "protocol/diagnostic_log.hpp"
#include "protocol/errors.hpp"
#include "security/base64url.hpp"
#include "security/crypto.hpp"
#include "security/identity.hpp"
#include "security/known_peers.hpp"
#include "security/secret_store.hpp"
#include "updates/update_check.hpp"

namespace {

using namespace ondalume;
namespace fs = std::filesystem;

const char* const IDENTITY_REFUSALS[] = {"O arquivo da identidade local está corrompido",
                                         "Identidade local possui ID inválido",
                                         "Formato de segredo incompatível",
                                         "Não foi possível abrir a identidade protegida",
                                         "Identidade local foi alterada ou corrompida",
                                         "Não foi possível ler o arquivo da identidade local"};
const char* const KNOWN_PEERS_REFUSALS[] = {"O arquivo de identidades conhecidas está corrompido",
                                            "O arquivo de identidades conhecidas é inválido"};

struct Fixture {
    fs::path root;
    fs::path data;
    fs::path shipped;
    std::shared_ptr<SecretKeyStore> secrets;

    Fixture() {
        set_log_sink([](const std::string&) {});
        const fs::path base =
            fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        root = base / ("ondalume-fuzz-state-" + std::to_string(::getpid()));
        data = root / "data";
        fs::create_directories(data);
        ::chmod(root.c_str(), 0700);
        const fs::path key_file = root / "config" / "data.key";
        fs::create_directories(key_file.parent_path());
        ::chmod(key_file.parent_path().c_str(), 0700);
        {
            std::ofstream out(key_file, std::ios::binary);
            out << std::string(32, '\x5A');
        }
        ::chmod(key_file.c_str(), 0600);
        secrets = make_key_file_store(key_file);
        shipped = root / "shipped" / RELAY_CONFIG_FILE;
        fs::create_directories(shipped.parent_path());
        std::ofstream out(shipped, std::ios::binary);
        out << R"({"enabled": true, "host": "relay.example", "port": 443,)"
               R"( "updates": {"base_url": "https://updates.example/"}})";
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

bool one_of(const char* text, const char* const* first, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(text, first[i]) == 0) return true;
    }
    return false;
}

bool nine_digits(const std::string& text) {
    return text.size() == 9 && text.find_first_not_of("0123456789") == std::string::npos;
}

void recents(const Fixture& fixture, const std::string& text) {
    const fs::path file = recents_file(fixture.data);
    write_all(file, text);
    const auto items = load_recents(file);
    if (items.size() > RECENTS_KEPT) __builtin_trap();
    for (const auto& item : items) {
        if (!nine_digits(item.id) || item.name.empty()) __builtin_trap();
    }
    if (read_all(file) != text) __builtin_trap();
}

void identity(const Fixture& fixture, const std::string& text) {
    const fs::path file = fixture.data / "identity.json";
    write_all(file, text);
    try {
        const DeviceIdentity loaded = load_or_create_identity(fixture.data, fixture.secrets);
        if (!nine_digits(loaded.device_id) || loaded.public_key().size() != 43) __builtin_trap();
    } catch (const std::runtime_error& error) {
        if (!one_of(error.what(), IDENTITY_REFUSALS, std::size(IDENTITY_REFUSALS))) {
            __builtin_trap();
        }
    }
    if (read_all(file) != text) __builtin_trap();  // never replaced, loaded or not
}

void known_peers(const Fixture& fixture, const std::string& text) {
    const fs::path file = fixture.data / "known_peers.json";
    write_all(file, text);
    std::shared_ptr<KnownPeers> peers;
    try {
        peers = load_known_peers(fixture.data, [] { return std::int64_t{1'760'000'000}; });
    } catch (const std::runtime_error& error) {
        if (!one_of(error.what(), KNOWN_PEERS_REFUSALS, std::size(KNOWN_PEERS_REFUSALS))) {
            __builtin_trap();
        }
    }
    if (read_all(file) != text) __builtin_trap();
    if (!peers) return;
    // The next pin writes every record loaded; the file must read back with all of them.
    static const std::string key = base64url_encode(Bytes(32, 0x21));
    const std::size_t before = peers->size();
    try {
        peers->remember("target:987654321", key, "Computador de teste");
    } catch (const ProtocolError&) {
        return;  // the file pinned another key for that ID: refused, and the file stays as it was
    } catch (const std::invalid_argument&) {
        __builtin_trap();  // the key is a good one
    }
    const auto again = load_known_peers(fixture.data);
    if (again->size() != peers->size() || peers->size() < before) __builtin_trap();
    if (again->expected("target:987654321") != key) __builtin_trap();
}

void relay_config(const Fixture& fixture, const std::string& text) {
    const fs::path file = fixture.data / RELAY_CONFIG_FILE;
    write_all(file, text);
    const RelayConfig config = load_relay_config(fixture.shipped, file, fixture.secrets.get());
    if (!config.is_object() || !config.contains("_config_dir") || !config["updates"].is_object() ||
        !config["enrollment_token"].is_string()) {
        __builtin_trap();
    }
    if (read_all(file) != text) __builtin_trap();
    (void)relay_enabled(config);
    try {
        const RelayEndpoint endpoint = relay_endpoint(config, fixture.shipped);
        if (endpoint.host.empty() || endpoint.port == 0 ||
            (endpoint.tls && endpoint.server_name.empty())) {
            __builtin_trap();
        }
    } catch (const RelayError&) {
    }
}

void manifest_history(const Fixture& fixture, const std::string& text) {
    const fs::path file = fixture.data / "update_history.json";
    write_all(file, text);
    const ManifestHistory history = load_manifest_history(file);
    if (!history.version.empty()) (void)version_tuple(history.version);
    if (read_all(file) != text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Fixture fixture;
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 5) {
        case 0:
            recents(fixture, text);
            break;
        case 1:
            identity(fixture, text);
            break;
        case 2:
            known_peers(fixture, text);
            break;
        case 3:
            relay_config(fixture, text);
            break;
        default:
            manifest_history(fixture, text);
            break;
    }
    return 0;
}
