// ondalume-sign: makes the update signing key pair and signs and checks update manifests.
//
//   ondalume-sign keygen --private-key FILE
//   ondalume-sign sign --private-key FILE MANIFEST [-o OUT] [--expires-in-days N]
//   ondalume-sign verify --public-key KEY MANIFEST [--platform P] [--role R]
//
// The private key file holds the base64url text of the 32-byte Ed25519 seed. It is created
// exclusively with mode 0600 and never overwritten. The public key printed by keygen is what goes
// into the application's pinned key list. `sign` checks the manifest as the application will
// (apart from platform and role, which it only warns about) and verifies the new signature
// before writing, so a manifest that leaves this tool is one the application accepts.
//
// Signing is issuing: `issued_at` is set to the current time (replacing any value), and with
// --expires-in-days `expires_at` that many days later. Installations refuse a manifest older than
// the newest they accepted, so a manifest is signed anew for every publication.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "security/atomic_file.hpp"
#include "security/base64url.hpp"
#include "security/crypto.hpp"
#include "updates/manifest.hpp"

namespace ondalume {
namespace {

class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string _read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ToolError("cannot read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

nlohmann::json _read_manifest(const std::string& path) {
    const auto text = _read_text(path);
    if (text.size() > MAX_MANIFEST_SIZE) {
        throw ToolError(path + " is larger than " + std::to_string(MAX_MANIFEST_SIZE) +
                        " bytes; the application would refuse it");
    }
    try {
        auto manifest = nlohmann::json::parse(text);
        if (!manifest.is_object()) throw ToolError(path + " is not a JSON object");
        return manifest;
    } catch (const nlohmann::json::exception& error) {
        throw ToolError(path + " is not valid JSON: " + error.what());
    }
}

// Creates the file; fails when it exists. Mode 0600 from the start, whatever the umask allows.
void _write_new_private_file(const std::string& path, std::string_view content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw ToolError("cannot create " + path + ": " + std::strerror(errno));
    bool ok = ::fchmod(fd, 0600) == 0;
    while (ok && !content.empty()) {
        const auto written = ::write(fd, content.data(), content.size());
        if (written < 0 && errno == EINTR) continue;
        ok = written > 0;
        if (ok) content.remove_prefix(static_cast<std::size_t>(written));
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        const std::string reason = std::strerror(errno);
        ::unlink(path.c_str());
        throw ToolError("cannot write " + path + ": " + reason);
    }
}

Ed25519PrivateKey _load_private_key(const std::string& path) {
    std::string text = _read_text(path);
    Bytes seed;
    try {
        seed = base64url_decode(trim_blanks(text));
    } catch (const std::invalid_argument&) {
    }
    wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
    if (seed.size() != 32) {
        wipe(seed);
        throw ToolError(path + " does not hold an Ed25519 private key");
    }
    auto key = Ed25519PrivateKey::from_raw(seed);
    wipe(seed);
    return key;
}

int _keygen(const std::string& private_key_path) {
    const auto key = Ed25519PrivateKey::generate();
    auto seed = key.raw();
    std::string text = base64url_encode(seed) + "\n";
    wipe(seed);
    try {
        _write_new_private_file(private_key_path, text);
    } catch (...) {
        wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
        throw;
    }
    wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
    std::cout << base64url_encode(key.public_raw()) << "\n";
    return 0;
}

int _sign(const std::string& private_key_path, const std::string& manifest_path,
          const std::string& output_path, int expires_in_days) {
    const auto key = _load_private_key(private_key_path);
    auto manifest = _read_manifest(manifest_path);
    manifest.erase("signature");
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    manifest["issued_at"] = now;
    manifest.erase("expires_at");
    if (expires_in_days > 0) {
        manifest["expires_at"] = now + std::int64_t{expires_in_days} * 86400;
    }
    // The application compares versions; an unreadable one would fail every check.
    version_tuple(manifest_text(manifest, "version"));
    for (const char* member : {"platform", "role"}) {
        if (!manifest.contains(member)) {
            std::cerr << "warning: no \"" << member
                      << "\" member; the application refuses manifests without it\n";
        }
    }
    const auto signature = key.sign(as_bytes(canonical_manifest(manifest)));
    manifest["signature"] = base64url_encode(signature);
    verify_manifest(manifest, {base64url_encode(key.public_raw())});
    check_manifest_freshness(manifest, {}, now);
    const std::string target = output_path.empty() ? manifest_path : output_path;
    write_file_atomically(target, manifest.dump(2, ' ', false) + "\n", PUBLISHED_FILE_PERMS);
    return 0;
}

int _verify(const std::string& public_key, const std::string& manifest_path,
            const std::string& platform, const std::string& role) {
    const auto manifest = _read_manifest(manifest_path);
    verify_manifest(manifest, {public_key},
                    platform.empty() ? std::nullopt : std::optional<std::string_view>(platform),
                    role.empty() ? std::nullopt : std::optional<std::string_view>(role));
    std::cout << "OK\n";
    return 0;
}

}  // namespace
}  // namespace ondalume

int main(int argc, char** argv) {
    CLI::App app{"Ondalume update signing tool"};
    app.require_subcommand(1);

    std::string private_key;
    std::string public_key;
    std::string manifest;
    std::string output;
    std::string platform;
    std::string role;
    int expires_in_days = 0;

    auto* keygen = app.add_subcommand("keygen", "Make a signing key pair; prints the public key");
    keygen->add_option("--private-key", private_key, "File to create for the private key")
        ->required();

    auto* sign = app.add_subcommand("sign", "Sign a manifest over its canonical form");
    sign->add_option("--private-key", private_key, "Private key file made by keygen")
        ->required()
        ->check(CLI::ExistingFile);
    sign->add_option("manifest", manifest, "Manifest JSON file")
        ->required()
        ->check(CLI::ExistingFile);
    sign->add_option("-o,--output", output,
                     "Where to write the signed manifest (default: in place)");
    sign->add_option("--expires-in-days", expires_in_days,
                     "Installations refuse the manifest this many days after signing")
        ->check(CLI::Range(1, 3650));

    auto* verify = app.add_subcommand("verify", "Check a signed manifest");
    verify->add_option("--public-key", public_key, "Public key (base64url)")->required();
    verify->add_option("manifest", manifest, "Manifest JSON file")
        ->required()
        ->check(CLI::ExistingFile);
    verify->add_option("--platform", platform, "Also require this platform");
    verify->add_option("--role", role, "Also require this role");

    CLI11_PARSE(app, argc, argv);

    try {
        if (keygen->parsed()) return ondalume::_keygen(private_key);
        if (sign->parsed()) return ondalume::_sign(private_key, manifest, output, expires_in_days);
        return ondalume::_verify(public_key, manifest, platform, role);
    } catch (const std::exception& error) {
        std::cerr << "ondalume-sign: " << error.what() << "\n";
        return 1;
    }
}
