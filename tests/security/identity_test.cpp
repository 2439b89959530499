/*
 * These tests drive load_or_create_identity against a key-file store in a temporary folder. They
 * cover first creation and its exact JSON layout, reloading the same identity, refusal of damaged
 * or foreign files, acceptance of older plain secrets and their resealing on save, keys from
 * another account, and device-token updates. The Identity fixture supplies load, which builds a
 * new store on every call so the key is always read back from disk. Its stored and store helpers
 * read and rewrite identity.json as ordered JSON. Refusals are checked by comparing exception text
 * and file bytes before and after.
 */
#include "security/identity.hpp"

#include <functional>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "security/base64url.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test::read_file;
using test::TempDir;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// These are the exact messages the loader throws, compared as whole strings through error_of.
const std::string BAD_ID = "Identidade local possui ID inválido";
const std::string INCOMPATIBLE = "Formato de segredo incompatível";
const std::string CANNOT_OPEN = "Não foi possível abrir a identidade protegida";
const std::string TAMPERED = "Identidade local foi alterada ou corrompida";
const std::string UNREADABLE = "O arquivo da identidade local está corrompido";

// Returns what() of any std::exception thrown by action. When nothing throws it returns a
// sentinel, so EXPECT_EQ prints a readable mismatch.
template <typename F>
std::string error_of(F&& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

class Identity : public ::testing::Test {
protected:
    DeviceIdentity load() { return load_or_create_identity(data, make_key_file_store(key_file)); }
    // ordered_json keeps members in file order, which the member-order check in the creation test
    // relies on.
    json stored() const { return json::parse(read_file(file)); }
    // This rewrites identity.json with two-space indentation, replacing the bytes the loader
    // wrote.
    void store(const json& document) const { write_file(file, document.dump(2)); }

    TempDir dir;
    fs::path data = dir / "data";
    fs::path file = data / "identity.json";
    fs::path key_file = dir / "config" / "data.key";
};

TEST_F(Identity, fresh_folder_gets_a_nine_digit_identity_with_protected_key) {
    const DeviceIdentity created = load();
    const std::string text = read_file(file);
    const json document = json::parse(text);

    std::vector<std::string> members;
    for (const auto& item : document.items()) {
        members.push_back(item.key());
    }
    EXPECT_THAT(members,
                ElementsAre("version", "device_id", "private_key", "public_key", "device_token"));
    EXPECT_EQ(document["version"], 1);
    const std::string id = document["device_id"];
    // New ids are nine digits with a non-zero first digit, yet a stored id with a leading zero
    // still loads, as a later test shows.
    EXPECT_THAT(id, ::testing::MatchesRegex("[1-9][0-9]{8}"));
    EXPECT_EQ(id, created.device_id);
    EXPECT_THAT(document["private_key"].get<std::string>(), StartsWith("keyfile:"));
    EXPECT_EQ(document["public_key"], created.public_key());
    // 43 characters is the unpadded base64url length of a 32-byte key, since ceil(32 × 8 / 6) =
    // 43.
    EXPECT_EQ(created.public_key().size(), 43u);
    EXPECT_EQ(document["device_token"], "");
    EXPECT_THAT(text, StartsWith("{\n  \"version\": 1,\n  \"device_id\": "));
    EXPECT_FALSE(fs::exists(data / "identity.tmp"));

    // A second start reads the same identity, with a fresh store reading the key from disk.
    const DeviceIdentity again = load();
    EXPECT_EQ(again.device_id, created.device_id);
    EXPECT_EQ(again.public_key(), created.public_key());
    EXPECT_EQ(again.private_key.raw(), created.private_key.raw());
    EXPECT_EQ(read_file(file), text);  // loading never rewrites
}

// Every refusal leaves identity.json byte for byte as it was.
TEST_F(Identity, unusable_files_are_refused_and_left_untouched) {
    load();
    const json good = stored();
    // substr(8) drops the eight characters of "keyfile:", leaving only the sealed payload.
    const std::string payload = good["private_key"].get<std::string>().substr(8);
    std::string flipped = good["private_key"];
    // Index 20 lies inside the payload, so the scheme survives while the sealed bytes change. The
    // loader then fails to open the key rather than rejecting the format.
    flipped[20] = flipped[20] == 'A' ? 'B' : 'A';

    const struct {
        const char* name;
        std::function<void(json&)> edit;
        std::string message;
    } cases[] = {
        {"public key edited", [](json& d) { d["public_key"] = std::string(43, 'A'); }, TAMPERED},
        {"public key missing", [](json& d) { d.erase("public_key"); }, TAMPERED},
        {"eight digits", [](json& d) { d["device_id"] = "12345678"; }, BAD_ID},
        {"ten digits", [](json& d) { d["device_id"] = "1234567890"; }, BAD_ID},
        {"letters", [](json& d) { d["device_id"] = "12345678a"; }, BAD_ID},
        {"spaced", [](json& d) { d["device_id"] = "123 456 789"; }, BAD_ID},
        {"number", [](json& d) { d["device_id"] = 123456789; }, BAD_ID},
        {"id missing", [](json& d) { d.erase("device_id"); }, BAD_ID},
        {"dpapi key", [&](json& d) { d["private_key"] = "dpapi:" + payload; }, INCOMPATIBLE},
        {"no scheme", [&](json& d) { d["private_key"] = payload; }, INCOMPATIBLE},
        {"dpapi token", [&](json& d) { d["device_token"] = "dpapi:" + payload; }, INCOMPATIBLE},
        {"key damaged", [&](json& d) { d["private_key"] = flipped; }, CANNOT_OPEN},
        {"short plain key",
         [](json& d) { d["private_key"] = "plain:" + base64url_encode(Bytes(31, 1)); }, TAMPERED},
    };
    // Every case starts from a fresh copy of the good document, so the edits never accumulate.
    for (const auto& c : cases) {
        json document = good;
        c.edit(document);
        store(document);
        const std::string before = read_file(file);
        EXPECT_EQ(error_of([&] { load(); }), c.message) << c.name;
        EXPECT_EQ(read_file(file), before) << c.name;
        EXPECT_FALSE(fs::exists(data / "identity.tmp")) << c.name;
    }

    // Empty text, a truncated object, an array and a bare string are not identity objects. Each
    // gives the unreadable message while the file stays as written.
    const char* not_identities[] = {"", "{", "[]", "\"text\""};
    for (const char* text : not_identities) {
        write_file(file, text);
        EXPECT_EQ(error_of([&] { load(); }), UNREADABLE) << text;
        EXPECT_EQ(read_file(file), text);
    }
}

TEST_F(Identity, leading_zero_in_a_stored_id_is_accepted) {
    load();
    json document = stored();
    document["device_id"] = "012345678";
    store(document);
    EXPECT_EQ(load().device_id, "012345678");
}

TEST_F(Identity, plain_secrets_load_and_are_protected_on_the_next_save) {
    // An identity is hand-built with plain: secrets, the format the loader still accepts.
    const Ed25519PrivateKey key = Ed25519PrivateKey::generate();
    const Key32 raw = key.raw();
    json document;
    document["version"] = 1;
    document["device_id"] = "987654321";
    document["private_key"] = "plain:" + base64url_encode(raw);
    document["public_key"] = base64url_encode(key.public_raw());
    document["device_token"] = "plain:" + base64url_encode(as_bytes("token-antigo"));
    fs::create_directories(data);
    store(document);

    const DeviceIdentity identity = load();
    EXPECT_EQ(identity.private_key.raw(), raw);
    EXPECT_EQ(identity.device_token, "token-antigo");

    // save works on a const identity and reseals both plain secrets under the key file.
    identity.save();
    const json saved = stored();
    EXPECT_THAT(saved["private_key"].get<std::string>(), StartsWith("keyfile:"));
    EXPECT_THAT(saved["device_token"].get<std::string>(), StartsWith("keyfile:"));
    const DeviceIdentity reloaded = load();
    EXPECT_EQ(reloaded.private_key.raw(), raw);
    EXPECT_EQ(reloaded.device_token, "token-antigo");
}

// A key file of another account is created by sealing an unrelated secret with it. Opening the
// identity with that key fails with the same message as a store whose key file does not exist.
TEST_F(Identity, file_moved_to_another_account_cannot_be_opened) {
    load();
    const std::string before = read_file(file);
    // The other account has a data key of its own.
    const fs::path other_key_file = dir / "other" / "data.key";
    auto other = make_key_file_store(other_key_file);
    protect_secret(as_bytes(std::string("its own secret")), *other);

    EXPECT_EQ(error_of([&] { load_or_create_identity(data, other); }), CANNOT_OPEN);
    // An account that has no key at all fares no better.
    EXPECT_EQ(error_of([&] { load_or_create_identity(data, make_key_file_store(dir / "none")); }),
              CANNOT_OPEN);
    EXPECT_EQ(read_file(file), before);
}

TEST_F(Identity, device_token_round_trips_and_every_save_seals_anew) {
    DeviceIdentity identity = load();
    const std::string first_private = stored()["private_key"];
    const std::string token = "tökén-ção-🙂";

    // set_device_token writes the file immediately. private_key also comes out with different
    // sealed text, so sealing the same key twice does not repeat its output.
    identity.set_device_token(token);
    const std::string text = read_file(file);
    const json saved = json::parse(text);
    EXPECT_THAT(saved["device_token"].get<std::string>(), StartsWith("keyfile:"));
    EXPECT_NE(saved["private_key"], first_private);
    // The non-ASCII token appears in the file only as sealed text, so every byte stays below 0x80.
    for (unsigned char c : text) {
        ASSERT_LT(c, 0x80) << "identity.json must be plain ASCII";
    }
    EXPECT_EQ(load().device_token, token);

    // An empty token is stored as an empty string, unsealed, and reads back empty.
    identity.set_device_token("");
    EXPECT_EQ(stored()["device_token"], "");
    EXPECT_EQ(load().device_token, "");
}

}  // namespace
}  // namespace ondalume
