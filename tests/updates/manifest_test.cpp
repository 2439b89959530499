/*
 * Exercises the update checks a client applies before installing anything: version parsing, URL
 * and key selection, installer file naming, signed-manifest verification and freshness against the
 * last accepted manifest. Each test runs a case table through one function. update_error_of turns
 * a thrown UpdateError into its message, so a case expects either an exact user-facing message or
 * "" for success. The verification fixture signs a fresh manifest for every case with
 * test::signed_copy and then checks it with verify_manifest. Edits applied before signing reach
 * the field checks, and edits applied after signing reach the signature check.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/updates/test_signing.hpp"
#include "updates/installer.hpp"
#include "updates/manifest.hpp"

namespace ondalume {
namespace {

using nlohmann::json;

// Runs body and returns the UpdateError message, or "" when nothing was thrown.
std::string update_error_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const UpdateError& error) {
        return error.what();
    }
    return {};
}

// Texts with fewer than four dot-separated numbers are padded with zeros. Leading zeros are
// accepted ("007" gives 7), and 65535 is the largest value a part may hold.
TEST(VersionTuple, parses_and_pads_valid_texts) {
    const std::pair<const char*, VersionTuple> cases[] = {
        {"2", {2, 0, 0, 0}},
        {"2.2", {2, 2, 0, 0}},
        {"2.10.0", {2, 10, 0, 0}},
        {"0.0.0.0", {0, 0, 0, 0}},
        {"65535.1.007.4", {65535, 1, 7, 4}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(version_tuple(text), expected) << text;
    EXPECT_EQ(version_tuple("2.2"), version_tuple("2.2.0.0"));
    // Parts compare as numbers, not text: 10 > 9 in the second part outweighs the later 9s.
    EXPECT_GT(version_tuple("2.10.0"), version_tuple("2.9.9"));
    // The first part decides before any later one, even when those are at their maximum.
    EXPECT_GT(version_tuple("3"), version_tuple("2.65535.65535.65535"));
}

TEST(VersionTuple, refuses_invalid_texts) {
    // Rejected forms include empty or trailing/leading empty parts, a fifth part, signs, blanks,
    // letters, 65536 (one past the per-part limit) and a number too large for any integer type.
    // All of them raise the same message.
    for (const char* text : {"", "1.2.3.4.5", "1.a", "1-2", "1.-2", "65536", "1..2", "1.", ".1",
                             " 1", "+1", "1.2b", "99999999999999999999"}) {
        EXPECT_EQ(update_error_of([&] { version_tuple(text); }), "Versão da atualização inválida")
            << '"' << text << '"';
    }
}

TEST(UpdateUrl, requires_https_unless_insecure_and_a_host) {
    struct Case {
        const char* url;
        bool allow_insecure;
        const char* expected;
    };
    // The scheme is matched case-insensitively and a user or bracketed IPv6 host with a port is
    // allowed. A non-HTTPS scheme gives the HTTPS message unless insecure mode is on, in which
    // case only http passes and others become invalid. A URL with no host, a port without a host,
    // or "https:" without "//" is invalid either way.
    const Case cases[] = {
        {"https://updates.example/m.json", false, ""},
        {"HTTPS://updates.example", false, ""},
        {"https://user@[::1]:8443/x", false, ""},
        {"http://updates.example/m.json", false, "Atualizações exigem HTTPS"},
        {"http://updates.example/m.json", true, ""},
        {"ftp://updates.example/m.json", false, "Atualizações exigem HTTPS"},
        {"ftp://updates.example/m.json", true, "URL de atualização inválida"},
        {"https:///m.json", false, "URL de atualização inválida"},
        {"https://:443/m.json", false, "URL de atualização inválida"},
        {"https:updates.example/m.json", false, "URL de atualização inválida"},
        {"updates.example/m.json", false, "Atualizações exigem HTTPS"},
        {"updates.example/m.json", true, "URL de atualização inválida"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(update_error_of([&] { check_update_url(c.url, c.allow_insecure); }), c.expected)
            << c.url;
    }
}

TEST(ManifestUrls, builds_role_and_platform_paths_in_order) {
    struct Case {
        json settings;
        std::string default_base;
        std::vector<std::string> expected;
    };
    const std::string path = "/manifests/technician-windows.json";
    // An explicit manifest_url is trimmed and used alone, ignoring base URLs. Otherwise the base
    // URL is trimmed, stripped of trailing slashes and given the path
    // "/manifests/<role>-<platform>.json", then followed by the fallback base. A blank base_url
    // falls back to default_base.
    const Case cases[] = {
        {{{"manifest_url", " https://m.example/x.json "}, {"base_url", "https://a.example"}},
         "https://d.example",
         {"https://m.example/x.json"}},
        {{{"base_url", "https://a.example//"}, {"fallback_base_url", " https://b.example/ "}},
         "https://d.example",
         {"https://a.example" + path, "https://b.example" + path}},
        {{{"base_url", "  "}, {"fallback_base_url", "https://b.example"}},
         "https://d.example/",
         {"https://d.example" + path, "https://b.example" + path}},
        {json::object(), "https://d.example", {"https://d.example" + path}},
        {{{"base_url", 5}, {"manifest_url", nullptr}}, "", {}},
        {json::object(), "", {}},
    };
    for (const auto& c : cases) {
        // An empty expected list marks a case that must throw instead of returning URLs.
        if (c.expected.empty()) {
            EXPECT_EQ(update_error_of([&] {
                          manifest_urls(c.settings, "windows", "technician", c.default_base);
                      }),
                      "Servidor de atualização não configurado")
                << c.settings.dump();
        } else {
            EXPECT_EQ(manifest_urls(c.settings, "windows", "technician", c.default_base),
                      c.expected)
                << c.settings.dump();
        }
    }
}

TEST(UpdateKeys, pinned_keys_win_and_configured_keys_need_insecure_mode) {
    struct Case {
        json settings;
        std::vector<std::string> pinned;
        std::vector<std::string> expected;
    };
    // Pinned keys are trimmed and blanks dropped. Any non-blank pinned key replaces the configured
    // ones, even in insecure mode. Configured public_key, a string or an array with non-strings
    // and blanks skipped, is used only when allow_insecure_dev is truthy, and the number 1 counts
    // as true. Without that flag the result is empty, so an all-blank pin list gives nothing.
    const Case cases[] = {
        {{{"public_key", "CONF"}, {"allow_insecure_dev", true}}, {" PIN ", ""}, {"PIN"}},
        {{{"public_key", "CONF"}, {"allow_insecure_dev", false}}, {}, {}},
        {{{"public_key", "CONF"}}, {"  "}, {}},
        {{{"public_key", " CONF "}, {"allow_insecure_dev", true}}, {}, {"CONF"}},
        {{{"public_key", json::array({" A ", "", 7, "B"})}, {"allow_insecure_dev", 1}},
         {},
         {"A", "B"}},
        {{{"public_key", "   "}, {"allow_insecure_dev", true}}, {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_update_keys(c.settings, c.pinned), c.expected) << c.settings.dump();
    }
}

TEST(InstallerFileName, keeps_safe_characters_of_the_last_path_segment) {
    // The name comes from the last path segment after the query and fragment are cut. Characters
    // outside letters, digits, '.', '-' and '_' become underscores, including '%', a space and the
    // non-ASCII letters. Leading dots are dropped. An empty segment or one that is only dots falls
    // back to a name built from the manifest version, here "2.3.0".
    const std::pair<const char*, const char*> cases[] = {
        {"https://h.example/dl/Ondalume-Setup_2.3.exe?x=1#y", "Ondalume-Setup_2.3.exe"},
        {"https://h.example/dl/Ondalume%20Setup 2.exe", "Ondalume_20Setup_2.exe"},
        {"https://h.example/dl/..setup.exe", "setup.exe"},
        {"https://h.example/dl/instala\xC3\xA7\xC3\xA3o.exe", "instala__o.exe"},
        {"https://h.example/dl/", "Ondalume_Setup_v2.3.0.exe"},
        {"https://h.example", "Ondalume_Setup_v2.3.0.exe"},
        {"https://h.example/dl/..", "Ondalume_Setup_v2.3.0.exe"},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(installer_file_name(json{{"installer_url", url}, {"version", "2.3.0"}}), expected)
            << url;
    }
    // The version is validated before it is used in the fallback name, so a path-like version
    // throws rather than producing a file name.
    EXPECT_EQ(update_error_of([] {
                  installer_file_name(
                      json{{"installer_url", "https://h.example/"}, {"version", "../../x"}});
              }),
              "Versão da atualização inválida");
}

class ManifestVerification : public ::testing::Test {
protected:
    // A complete manifest that passes every check for a Windows technician install; cases start
    // from it and change one thing.
    json base() const {
        return {{"version", "2.3.0"},
                {"size", 1234},
                {"sha256", std::string(64, 'a')},
                {"installer_url", "https://h.example/dl/setup.exe"},
                {"platform", "windows"},
                {"role", "technician"},
                {"notes", "Correções"}};
    }

    // Two keys generated per test so a case can sign with one and verify with the other.
    Ed25519PrivateKey key_ = Ed25519PrivateKey::generate();
    Ed25519PrivateKey other_key_ = Ed25519PrivateKey::generate();
};

TEST_F(ManifestVerification, checks_each_step_in_order) {
    using Edit = std::function<void(json&)>;
    const auto none = [](json&) {};
    const std::string good = test::public_key_text(key_);
    const std::string other = test::public_key_text(other_key_);
    struct Case {
        const char* name;
        Edit before_signing;
        Edit after_signing;
        std::vector<std::string> keys;
        std::optional<std::string> platform;
        std::optional<std::string> role;
        const char* expected;
    };
    const std::optional<std::string> windows = "windows";
    const std::optional<std::string> technician = "technician";
    // Upper-case hex is accepted for sha256. Size must be an integer from 1 to MAX_INSTALLER_SIZE
    // inclusive, so zero, negative and 12.5 are refused. Platform and role are compared only when
    // the caller names them, and a missing role fails when one is expected. Blank keys count as
    // none. Keys that do not parse or do not match are skipped until one verifies, and blanks
    // around a key and a trailing '=' are tolerated. Any member changed or added after signing, or
    // a non-text signature, breaks the signature. A non-object manifest is refused outright.
    const Case cases[] = {
        {"valid", none, none, {good}, windows, technician, ""},
        {"upper_case_sha",
         [](json& m) { m["sha256"] = std::string(64, 'A'); },
         none,
         {good},
         windows,
         technician,
         ""},
        {"largest_size",
         [](json& m) { m["size"] = MAX_INSTALLER_SIZE; },
         none,
         {good},
         windows,
         technician,
         ""},
        {"size_over_limit",
         [](json& m) { m["size"] = MAX_INSTALLER_SIZE + 1; },
         none,
         {good},
         windows,
         technician,
         "Tamanho da atualização não permitido"},
        {"size_zero",
         [](json& m) { m["size"] = 0; },
         none,
         {good},
         windows,
         technician,
         "Tamanho da atualização não permitido"},
        {"size_negative",
         [](json& m) { m["size"] = -5; },
         none,
         {good},
         windows,
         technician,
         "Tamanho da atualização não permitido"},
        {"size_fraction",
         [](json& m) { m["size"] = 12.5; },
         none,
         {good},
         windows,
         technician,
         "Tamanho da atualização não permitido"},
        {"sha_short",
         [](json& m) { m["sha256"] = std::string(63, 'a'); },
         none,
         {good},
         windows,
         technician,
         "SHA-256 da atualização inválido"},
        {"sha_not_hex",
         [](json& m) { m["sha256"] = std::string(63, 'a') + "g"; },
         none,
         {good},
         windows,
         technician,
         "SHA-256 da atualização inválido"},
        {"other_platform",
         [](json& m) { m["platform"] = "macos"; },
         none,
         {good},
         windows,
         technician,
         "Esta atualização não é para este sistema"},
        {"missing_role",
         [](json& m) { m.erase("role"); },
         none,
         {good},
         windows,
         technician,
         "Esta atualização não é para esta versão do Ondalume"},
        {"other_role",
         [](json& m) { m["role"] = "client"; },
         none,
         {good},
         windows,
         technician,
         "Esta atualização não é para esta versão do Ondalume"},
        {"neither_named",
         [](json& m) {
             m.erase("role");
             m.erase("platform");
         },
         none,
         {good},
         std::nullopt,
         std::nullopt,
         ""},
        {"no_keys",
         none,
         none,
         {" ", ""},
         windows,
         technician,
         "Chave pública de atualização não configurada"},
        {"later_key_verifies",
         none,
         none,
         {"not-a-key", other, " " + good + "= "},
         windows,
         technician,
         ""},
        {"wrong_key",
         none,
         none,
         {other},
         windows,
         technician,
         "Assinatura da atualização é inválida"},
        {"member_changed",
         none,
         [](json& m) { m["notes"] = "Correcoes"; },
         {good},
         windows,
         technician,
         "Assinatura da atualização é inválida"},
        {"member_added",
         none,
         [](json& m) { m["extra"] = nullptr; },
         {good},
         windows,
         technician,
         "Assinatura da atualização é inválida"},
        {"signature_garbage",
         none,
         [](json& m) { m["signature"] = "!!!"; },
         {good},
         windows,
         technician,
         "Assinatura da atualização é inválida"},
        {"signature_not_text",
         none,
         [](json& m) { m["signature"] = 7; },
         {good},
         windows,
         technician,
         "Assinatura da atualização é inválida"},
        {"not_an_object",
         none,
         [](json& m) { m = json::array({m}); },
         {good},
         windows,
         technician,
         "Manifesto de atualização inválido"},
    };
    // A fresh manifest is built and signed for every case, so edits never leak between cases.
    for (const auto& c : cases) {
        json manifest = base();
        c.before_signing(manifest);
        manifest = test::signed_copy(manifest, key_);
        c.after_signing(manifest);
        // The test stores owned strings, while verify_manifest takes optional views into them; the
        // views are built inside the loop so they point at this case's strings.
        const auto platform =
            c.platform ? std::optional<std::string_view>(*c.platform) : std::nullopt;
        const auto role = c.role ? std::optional<std::string_view>(*c.role) : std::nullopt;
        EXPECT_EQ(update_error_of([&] {
                      // verify_manifest hands back the very object it was given, checked by
                      // address. This inner expectation runs only when no error was thrown.
                      EXPECT_EQ(&verify_manifest(manifest, c.keys, platform, role), &manifest);
                  }),
                  c.expected)
            << c.name;
    }
}

TEST_F(ManifestVerification, refuses_any_missing_required_member) {
    const auto manifest = test::signed_copy(base(), key_);
    // Each of these five members is required. Its absence is reported even though the platform is
    // also wrong, which shows completeness is checked before the platform.
    for (const char* member : {"size", "version", "signature", "sha256", "installer_url"}) {
        json incomplete = manifest;
        incomplete.erase(member);
        incomplete["platform"] = "macos";  // the completeness check comes first
        EXPECT_EQ(update_error_of([&] {
                      // The role argument is left out, so only the platform would otherwise be
                      // compared.
                      verify_manifest(incomplete, {test::public_key_text(key_)}, "windows");
                  }),
                  "Manifesto de atualização incompleto")
            << member;
    }
}

TEST_F(ManifestVerification, accepts_another_member_order_spacing_and_escapes) {
    auto manifest = base();
    manifest["notes"] = "Correções \"finais\"";
    manifest["channel"] = {{"b", json::array({1, 2.5})}, {"a", true}};
    // The signature is taken from a signing of the JSON value, and then checked against a text of
    // that value written differently by hand.
    const auto signature = test::signed_copy(manifest, key_)["signature"].get<std::string>();
    const std::string published =
        "{\n  \"signature\" : \"" + signature +
        "\",\n  \"channel\": {\"a\":true , \"b\": [1, 25e-1]},"
        "\n  \"notes\": \"Corre\\u00e7\\u00f5es \\\"finais\\\"\",\n  \"role\": \"technician\","
        "\n  \"platform\": \"windows\", \"installer_url\": "
        "\"https:\\/\\/h.example\\/dl\\/setup.exe\","
        "\n  \"sha256\": \"" +
        std::string(64, 'a') + "\", \"size\": 1234, \"version\": \"2.3.0\"\n}";
    const auto parsed = json::parse(published);
    EXPECT_NO_THROW(
        verify_manifest(parsed, {test::public_key_text(key_)}, "windows", "technician"));
}

TEST(ManifestFreshness, refuses_replays_the_future_and_the_expired_with_a_tolerance) {
    // A fixed "now" in Unix seconds keeps the date cases independent of the real clock.
    constexpr std::int64_t NOW = 1'800'000'000;
    // One tolerance window, used for both clock skew toward the future and past expiry.
    constexpr std::int64_t DAY = MANIFEST_CLOCK_SKEW;
    const char* const OLDER = "Manifesto de atualização mais antigo que o último aceito";
    const char* const INVALID = "Data do manifesto de atualização inválida";
    const char* const FUTURE =
        "Manifesto de atualização emitido no futuro; confira o relógio do computador";
    const char* const EXPIRED = "Manifesto de atualização expirado";
    // Passing nullptr for a date leaves the member out entirely, which differs from a member
    // present with a null value.
    const auto dated = [](const char* version, json issued_at, json expires_at = nullptr) {
        json manifest = {{"version", version}};
        if (!issued_at.is_null()) manifest["issued_at"] = issued_at;
        if (!expires_at.is_null()) manifest["expires_at"] = expires_at;
        return manifest;
    };
    // ManifestHistory holds the last accepted issue time (optional) and version. "none" means
    // nothing has been accepted yet.
    const ManifestHistory none;
    const ManifestHistory undated{std::nullopt, "2.5"};
    const ManifestHistory accepted{NOW - 100, "2.5"};
    struct Case {
        const char* name;
        json manifest;
        ManifestHistory last;
        const char* error;           // "" when accepted
        ManifestHistory remembered;  // when accepted
    };
    // Undated manifests are ordered by version and may never follow a dated one. Dated manifests
    // are ordered by date alone: a date equal to the last is accepted unchanged, a later date wins
    // even with a lower version, and an earlier one is refused even with a higher version. Issue
    // dates up to NOW+DAY and expiries down to NOW-DAY are allowed. Dates must be non-negative
    // integers in range, and an expiry may not precede the issue date.
    const Case cases[] = {
        // Servers that do not date manifests yet keep working, but never go back.
        {"undated, first", dated("2.3", nullptr), none, "", {std::nullopt, "2.3"}},
        {"undated, same version", dated("2.5", nullptr), undated, "", {std::nullopt, "2.5"}},
        {"undated, newer", dated("2.6", nullptr), undated, "", {std::nullopt, "2.6"}},
        {"undated, older version", dated("2.4.9", nullptr), undated, OLDER, {}},
        {"undated after a dated one", dated("3.0", nullptr), accepted, OLDER, {}},
        // Dated manifests: ordered by their date.
        {"dated, first", dated("2.3", NOW), none, "", {NOW, "2.3"}},
        {"dated after undated", dated("2.0", NOW), undated, "", {NOW, "2.0"}},
        {"same manifest again", dated("2.5", NOW - 100), accepted, "", accepted},
        {"newer date", dated("2.6", NOW), accepted, "", {NOW, "2.6"}},
        {"newer date, release taken back", dated("2.4", NOW), accepted, "", {NOW, "2.4"}},
        {"replayed older manifest", dated("2.5", NOW - 101), accepted, OLDER, {}},
        {"replayed older manifest, higher version", dated("9.0", NOW - 5000), accepted, OLDER, {}},
        // The clock, with a day of tolerance either way.
        {"issued a day ahead", dated("2.6", NOW + DAY), none, "", {NOW + DAY, "2.6"}},
        {"issued beyond the tolerance", dated("2.6", NOW + DAY + 1), none, FUTURE, {}},
        {"expires later", dated("2.6", NOW, NOW + 10), none, "", {NOW, "2.6"}},
        {"expired within the tolerance",
         dated("2.6", NOW - 2 * DAY, NOW - DAY),
         none,
         "",
         {NOW - 2 * DAY, "2.6"}},
        {"expired", dated("2.6", NOW - DAY * 3, NOW - DAY - 1), none, EXPIRED, {}},
        {"expires without a date", dated("2.6", nullptr, NOW - DAY - 1), none, EXPIRED, {}},
        // Dates that are not dates.
        {"text date", dated("2.6", "2026-12-16"), none, INVALID, {}},
        {"negative date", dated("2.6", -1), none, INVALID, {}},
        {"fractional date", dated("2.6", 1.5), none, INVALID, {}},
        {"huge date", dated("2.6", 1e300), none, INVALID, {}},
        {"expiry not a number", dated("2.6", nullptr, true), none, INVALID, {}},
        {"expiry before issue", dated("2.6", NOW, NOW - 1), none, INVALID, {}},
    };
    // On acceptance the returned history becomes what the next check would compare against. On
    // refusal the message must match and nothing is remembered.
    for (const auto& c : cases) {
        try {
            const auto next = check_manifest_freshness(c.manifest, c.last, NOW);
            EXPECT_STREQ("", c.error) << c.name << ": accepted";
            EXPECT_EQ(next, c.remembered) << c.name;
        } catch (const UpdateError& error) {
            EXPECT_STREQ(error.what(), c.error) << c.name;
        }
    }
    // An issued_at that is present but null is invalid, unlike an absent one. It is built by hand
    // because the dated helper drops null values.
    json explicit_null = {{"version", "2.6"}, {"issued_at", nullptr}};
    EXPECT_EQ(update_error_of([&] { check_manifest_freshness(explicit_null, none, NOW); }),
              INVALID);
}

}  // namespace
}  // namespace ondalume
