/*
 * Tests sealing secrets with protect_secret and opening them with unprotect_secret against a store
 * that keeps a 32-byte key in a private file. A sealed value is a scheme name, a colon and
 * base64url data; the tests check the key-file layout, the refusal of foreign schemes, damaged
 * data and loose key files, and that plain values open without any key. Other tests check where
 * the default key file lives according to XDG_CONFIG_HOME and HOME, and that the default store
 * falls back to the key file when no session bus answers. ScopedEnv lets those tests change
 * environment variables and restores them when each loop iteration ends.
 */
#include "security/secret_store.hpp"

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "security/base64url.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string INCOMPATIBLE = "Formato de segredo incompatível";
const std::string CANNOT_OPEN = "Não foi possível abrir a identidade protegida";

// Returns the exception message, or the text "(no error)" when nothing was thrown, so one
// EXPECT_EQ reports both a wrong message and a missing throw.
template <typename F>
std::string error_of(F&& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(no error)";
}

// Sets or clears environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
public:
    // Saves the old value before changing it; a null value unsets the variable.
    void set(const char* name, const char* value) {
        _remember(name);
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // Restores in reverse order, so if one name was set twice, the value saved first, which is
        // the one from before the test, is written last and wins.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

private:
    void _remember(const char* name) {
        const char* old = std::getenv(name);
        // An unset variable is saved as nullopt, so the destructor unsets it again instead of
        // leaving an empty value.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class KeyFileSecrets : public ::testing::Test {
protected:
    TempDir dir;
    // Both parent folders do not exist yet, so the store has to create them.
    fs::path key_file = dir / "config" / "ondalume" / "data.key";
    // Creating the store does not create the key file; later tests see no file after reads that
    // need no key or fail.
    std::shared_ptr<SecretKeyStore> store = make_key_file_store(key_file);
};

TEST_F(KeyFileSecrets, round_trip_creates_a_private_key_file_in_a_private_folder) {
    const std::string secret = "segredo com acentuação";
    // The first protect creates the folders and the key file.
    const std::string sealed = protect_secret(as_bytes(secret), *store);
    ASSERT_THAT(sealed, StartsWith("keyfile:"));
    // nonce + ciphertext + tag, and never the clear text.
    EXPECT_EQ(base64url_decode(sealed.substr(8)).size(), 12 + secret.size() + 16);
    EXPECT_EQ(sealed.find("segredo"), std::string::npos);

    // A second store reads the key from the file rather than from memory.
    auto reopened = make_key_file_store(key_file);
    EXPECT_EQ(as_text(unprotect_secret(sealed, *reopened)), secret);
    EXPECT_NE(protect_secret(as_bytes(secret), *store), sealed);  // fresh nonce every time

    // The key is stored as 32 raw bytes, with mode 0600 on the file and 0700 on its folder.
    EXPECT_EQ(fs::file_size(key_file), 32u);
    EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(key_file.parent_path()).permissions() & fs::perms::mask,
              fs::perms::owner_all);
}

TEST_F(KeyFileSecrets, reading_without_a_key_fails_and_creates_nothing) {
    // 40 bytes is longer than nonce plus tag, so the failure comes from the missing key and not
    // from the length.
    const std::string sealed = "keyfile:" + base64url_encode(Bytes(40, 7));
    EXPECT_EQ(error_of([&] { unprotect_secret(sealed, *store); }), CANNOT_OPEN);
    // A failed read does not generate a key.
    EXPECT_FALSE(fs::exists(key_file));
}

TEST_F(KeyFileSecrets, refuses_foreign_schemes_and_damaged_payloads) {
    const std::string sealed = protect_secret(as_bytes(std::string("abc")), *store);
    // A character inside the tag: the last one may carry only padding bits that decoding drops.
    std::string flipped = sealed;
    char& inside = flipped[flipped.size() - 5];
    // Swaps the character for a different one, which is always a change.
    inside = inside == 'A' ? 'B' : 'A';
    const std::string payload = sealed.substr(sealed.find(':') + 1);
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"", INCOMPATIBLE},
        {"semdoispontos", INCOMPATIBLE},
        {"dpapi:" + payload, INCOMPATIBLE},
        {"KeyFile:" + payload, INCOMPATIBLE},
        {flipped, CANNOT_OPEN},
        {"keyfile:" + payload.substr(0, 30), CANNOT_OPEN},  // shorter than nonce + tag
        {"keyfile:A", CANNOT_OPEN},                         // not base64url
        // The scheme is authenticated: the same payload under another scheme does not open.
        {"secretservice:" + payload, CANNOT_OPEN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { unprotect_secret(c.text, *store); }), c.message) << c.text;
    }
}

TEST_F(KeyFileSecrets, plain_values_are_still_read) {
    EXPECT_EQ(as_text(unprotect_secret("plain:" + base64url_encode(as_bytes("olá")), *store)),
              "olá");
    EXPECT_FALSE(fs::exists(key_file));  // reading a plain value needs no key
}

TEST_F(KeyFileSecrets, refuses_key_files_others_can_read_or_of_the_wrong_size) {
    // Writes a valid key file first; its bytes are the base for the damaged cases.
    protect_secret(as_bytes(std::string("x")), *store);  // creates the key file
    const std::string original = read_file(key_file);
    const struct {
        fs::perms mode;
        std::string content;
        const char* message_part;
    } cases[] = {
        {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, original, "0600"},
        {fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read, original, "0600"},
        {fs::perms::owner_read | fs::perms::owner_write, original.substr(0, 31), "32 bytes"},
        {fs::perms::owner_read | fs::perms::owner_write, original + "k", "32 bytes"},
    };
    for (const auto& c : cases) {
        // Content is written before the mode is set, so the mode under test is the one left on the
        // file.
        write_file(key_file, c.content);
        fs::permissions(key_file, c.mode);
        // A fresh store for each case, so no key already read from the file can be used in its
        // place.
        auto fresh = make_key_file_store(key_file);
        const std::string before = read_file(key_file);
        EXPECT_THAT(error_of([&] { protect_secret(as_bytes(std::string("x")), *fresh); }),
                    HasSubstr(c.message_part));
        // The check covers only the file; the error text just has to name the rule that was
        // broken.
        EXPECT_EQ(read_file(key_file), before) << "a refused key file must never be replaced";
    }
}

TEST(SecretStorePaths, key_file_lives_under_the_user_configuration_folder) {
    const struct {
        const char* xdg_config_home;
        const char* home;
        const char* expected;
    } cases[] = {
        {"/cfg", "/home/ana", "/cfg/ondalume/data.key"},
        {nullptr, "/home/ana", "/home/ana/.config/ondalume/data.key"},
        {"", "/home/ana", "/home/ana/.config/ondalume/data.key"},
        {"relative/cfg", "/home/ana", "/home/ana/.config/ondalume/data.key"},
    };
    // XDG_CONFIG_HOME is used only when it is set, non-empty and absolute; otherwise the path is
    // built under $HOME/.config.
    for (const auto& c : cases) {
        // Declared inside the loop, so each case starts from the environment the test was run
        // with.
        ScopedEnv env;
        env.set("XDG_CONFIG_HOME", c.xdg_config_home);
        env.set("HOME", c.home);
        EXPECT_EQ(default_key_file_path(), fs::path(c.expected));
    }
}

TEST(SecretStorePaths, default_store_uses_the_key_file_without_a_reachable_keyring) {
    TempDir dir;
    const fs::path key_file = dir / "data.key";
    // No bus at all, and a bus address where nothing listens: both must fall back at once
    // (GLib must not autolaunch a bus of its own).
    const char* addresses[] = {nullptr, "unix:path=/nonexistent/ondalume-test-bus"};
    for (const char* address : addresses) {
        ScopedEnv env;
        env.set("DBUS_SESSION_BUS_ADDRESS", address);
        // DISPLAY is cleared as well, so GLib finds no session to start a bus for.
        env.set("DISPLAY", nullptr);
        auto store = make_default_secret_store(key_file);
        EXPECT_EQ(store->scheme(), "keyfile");
        const std::string sealed = protect_secret(as_bytes(std::string("s")), *store);
        EXPECT_THAT(sealed, StartsWith("keyfile:"));
        // A plain key-file store opens the value, so the fallback uses the same file and format.
        EXPECT_EQ(as_text(unprotect_secret(sealed, *make_key_file_store(key_file))), "s");
    }
}

}  // namespace
}  // namespace ondalume
