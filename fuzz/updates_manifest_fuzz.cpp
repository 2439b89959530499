// Update manifests as a hostile download server (or whoever stands before it) could serve them:
// parsed as the update check parses a body, verified against a key pair made for this target,
// then checked for freshness and version as an accepted manifest is. Refusals must be
// UpdateError; a manifest that verifies must carry a signature of our key over its canonical
// form, and the canonical form must settle: written, read and written again, it stays the same
// bytes (after one pass, since a floating -0 reads back as the integer 0).
//
// The first byte picks the mode: even - the rest is the body itself; odd - the rest is edits
// (two bytes of position, one of value) applied to a manifest correctly signed with the test key,
// so checks past the signature are reached and signatures of near-misses are tried.
//
// The key is a throw-away test key: its seed is fixed here so that seeds and findings replay.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "security/base64url.hpp"
#include "security/crypto.hpp"
#include "updates/canonical_json.hpp"
#include "updates/manifest.hpp"
#include "updates/update_error.hpp"

namespace {

using namespace ondalume;

constexpr std::int64_t NOW = 1'760'000'000;

struct Fixture {
    Ed25519PrivateKey key = Ed25519PrivateKey::from_raw(Bytes(32, 0x5A));
    Ed25519PrivateKey other = Ed25519PrivateKey::from_raw(Bytes(32, 0xA5));
    std::vector<std::string> keys;
    std::string signed_text;

    Fixture() {
        keys = {"not a key", base64url_encode(other.public_raw()),
                base64url_encode(key.public_raw())};
        nlohmann::json manifest = {
            {"version", "2.3.0"},
            {"platform", "linux"},
            {"role", "client"},
            {"architecture", "amd64"},
            {"installer_url", "https://updates.example/dl/ondalume-client_2.3.0_amd64.deb"},
            {"size", 1234567},
            {"sha256", std::string(64, 'a')},
            {"issued_at", NOW - 60},
            {"expires_at", NOW + 86400 * 30},
            {"notes", {{"pt", "Correções"}, {"list", {1, 2.5, nullptr, true}}}}};
        manifest["signature"] = base64url_encode(key.sign(as_bytes(canonical_manifest(manifest))));
        signed_text = manifest.dump();
    }
};

void exercise(const std::string& body, const Fixture& fixture) {
    if (body.size() > MAX_MANIFEST_SIZE) return;  // the download stops before that
    const nlohmann::json manifest = nlohmann::json::parse(body, nullptr, false);
    if (manifest.is_discarded()) return;

    std::string canonical;
    try {
        canonical = canonical_json(manifest);
    } catch (const UpdateError&) {
        canonical.clear();
    }
    if (!canonical.empty()) {
        // The signing tool and the application both work from parsed values: what one writes
        // canonically the other must read back to the very same bytes.
        const nlohmann::json again = nlohmann::json::parse(canonical, nullptr, false);
        if (again.is_discarded()) __builtin_trap();
        const std::string second = canonical_json(again);
        if (canonical_json(nlohmann::json::parse(second)) != second) __builtin_trap();
    }

    using Wanted = std::optional<std::string_view>;
    // Any platform and role, then the ones this installation asks for.
    for (const auto& [platform, role] :
         {std::pair<Wanted, Wanted>{}, std::pair<Wanted, Wanted>{"linux", "client"}}) {
        {
            try {
                const nlohmann::json& verified =
                    verify_manifest(manifest, fixture.keys, platform, role);
                if (&verified != &manifest) __builtin_trap();
            } catch (const UpdateError&) {
                continue;
            }
            // Accepted: the signature is ours over exactly the canonical form.
            const std::string text = manifest.at("signature").get<std::string>();
            if (!ed25519_verify(fixture.key.public_raw(), as_bytes(canonical_manifest(manifest)),
                                base64url_decode(text)) &&
                !ed25519_verify(fixture.other.public_raw(), as_bytes(canonical_manifest(manifest)),
                                base64url_decode(text))) {
                __builtin_trap();
            }
            const auto size = manifest_size(manifest);
            if (!size || *size < 1 || *size > MAX_INSTALLER_SIZE) __builtin_trap();
            for (const ManifestHistory& last :
                 {ManifestHistory{}, ManifestHistory{NOW - 3600, "2.2.0"},
                  ManifestHistory{std::nullopt, "9.0"}}) {
                try {
                    const ManifestHistory next = check_manifest_freshness(manifest, last, NOW);
                    if (last.issued_at && (!next.issued_at || *next.issued_at < *last.issued_at)) {
                        __builtin_trap();  // accepted something older than the last one
                    }
                } catch (const UpdateError&) {
                }
            }
            try {
                (void)version_tuple(manifest_text(manifest, "version"));
                check_update_url(manifest_text(manifest, "installer_url"), false);
            } catch (const UpdateError&) {
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Fixture fixture;
    if (size == 0) return 0;
    if ((data[0] & 1) == 0) {
        exercise(std::string(reinterpret_cast<const char*>(data + 1), size - 1), fixture);
        return 0;
    }
    std::string text = fixture.signed_text;
    for (std::size_t i = 1; i + 2 < size; i += 3) {
        const std::size_t at = ((std::size_t{data[i]} << 8) | data[i + 1]) % (text.size() + 1);
        if (at == text.size()) {
            text.push_back(static_cast<char>(data[i + 2]));
        } else {
            text[at] = static_cast<char>(data[i + 2]);
        }
    }
    exercise(text, fixture);
    return 0;
}
