// The start-up decision for an identity whose data key may live in an absent keyring: the pure
// steps as tables, the schemes read from real files, and the person's box on a keyring-less
// desktop (a store without a keyring, which is what such a desktop gets). The same flows against
// a real keyring are in keyring_test.cpp.

#include "security/identity_protection.hpp"

#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.hpp"

namespace ondalume {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;
using ::testing::ElementsAre;

using Step = ProtectionStep;
using Choice = KeyringChoice;

// Builds a SealedWith for a file that exists, with the given schemes. The first field is the one
// that tests below read back as exists.
SealedWith sealed(bool keyring, bool key_file, bool plain = false) {
    return SealedWith{true, keyring, key_file, plain};
}

// The table shows when start-up opens, asks, or moves. It asks only when a keyring secret is
// present and the keyring is not usable. A usable keyring with any keyfile or plain secret gives
// move_to_keyring. For example, "mixed, no keyring" has keyring true, key_file true and usable
// false, so it gives ask, because the keyring secret cannot be opened without it.
TEST(ProtectionStep, start_up_asks_only_when_the_keyring_holds_a_key_and_does_not_answer) {
    struct Case {
        const char* name;
        SealedWith sealed;
        bool usable;
        Step expected;
    };
    // Value-initialised, so exists is false. With no identity file the step is open, whether or
    // not the keyring answers.
    const SealedWith none{};
    for (const Case& c : {
             // "unreadable file" exists but carries no scheme. That case gives open even with a
             // usable keyring, because nothing is sealed with the keyring and nothing needs
             // moving.
             Case{"no identity yet, keyring", none, true, Step::open},
             Case{"no identity yet, no keyring", none, false, Step::open},
             Case{"keyring identity, keyring answers", sealed(true, false), true, Step::open},
             Case{"keyring identity, no keyring", sealed(true, false), false, Step::ask},
             Case{"key file identity, keyring back", sealed(false, true), true,
                  Step::move_to_keyring},
             Case{"key file identity, no keyring", sealed(false, true), false, Step::open},
             Case{"mixed, keyring answers", sealed(true, true), true, Step::move_to_keyring},
             Case{"mixed, no keyring", sealed(true, true), false, Step::ask},
             Case{"older clear secrets, keyring", sealed(false, false, true), true,
                  Step::move_to_keyring},
             Case{"older clear secrets, no keyring", sealed(false, false, true), false, Step::open},
             Case{"unreadable file", sealed(false, false), true, Step::open},
         }) {
        // The case name is streamed into the failure message so a failing row can be told apart
        // within the single loop.
        EXPECT_EQ(first_protection_step(c.sealed, c.usable), c.expected) << c.name;
    }
}

// Choices made after the box was shown. Cancel gives give_up whatever the keyring state. Wait and
// move need a usable keyring and ask again without one. Once the keyring answers, wait falls back
// to the first step, and move gives move_to_key_file. If another copy already removed the keyring
// secret, either choice just opens.
TEST(ProtectionStep, choices_need_the_keyring_once_and_cancel_always_gives_up) {
    struct Case {
        const char* name;
        Choice choice;
        SealedWith sealed;
        bool usable;
        Step expected;
    };
    for (const Case& c : {
             Case{"cancel, keyring answers", Choice::cancel, sealed(true, false), true,
                  Step::give_up},
             Case{"cancel, no keyring", Choice::cancel, sealed(true, false), false, Step::give_up},
             Case{"wait, still none", Choice::wait, sealed(true, false), false, Step::ask},
             Case{"wait, keyring came", Choice::wait, sealed(true, false), true, Step::open},
             Case{"wait, keyring came, mixed", Choice::wait, sealed(true, true), true,
                  Step::move_to_keyring},
             Case{"move, still none", Choice::move_to_key_file, sealed(true, false), false,
                  Step::ask},
             Case{"move, keyring came", Choice::move_to_key_file, sealed(true, false), true,
                  Step::move_to_key_file},
             Case{"wait, another copy moved it", Choice::wait, sealed(false, true), false,
                  Step::open},
             Case{"move, another copy moved it", Choice::move_to_key_file, sealed(false, true),
                  true, Step::open},
         }) {
        // The rows pass sealed and usable as they would stand at the moment the person answers,
        // not as they stood when the box first appeared.
        EXPECT_EQ(protection_step_after(c.choice, c.sealed, c.usable), c.expected) << c.name;
    }
}

// sealed_with looks at both private_key and device_token by their scheme prefix. An empty
// device_token adds nothing. A numeric member, a null member and text that is not JSON all give
// exists true with every scheme false.
TEST(SealedWith, reads_the_schemes_of_both_secrets_and_other_files_members) {
    TempDir dir;
    struct Case {
        const char* content;
        bool keyring, key_file, plain;
    };
    for (const Case& c : {
             Case{R"({"private_key": "secretservice:AAAA", "device_token": ""})", true, false,
                  false},
             Case{R"({"private_key": "keyfile:AAAA", "device_token": "secretservice:BB"})", true,
                  true, false},
             Case{R"({"private_key": "plain:AAAA"})", false, false, true},
             Case{R"({"private_key": 7, "device_token": null})", false, false, false},
             Case{"not json", false, false, false},
         }) {
        // The same path is rewritten for each row, so each reading sees only that row's content.
        write_file(dir / "identity.json", c.content);
        const SealedWith found = sealed_with(dir / "identity.json");
        EXPECT_TRUE(found.exists) << c.content;
        EXPECT_EQ(found.keyring, c.keyring) << c.content;
        EXPECT_EQ(found.key_file, c.key_file) << c.content;
        EXPECT_EQ(found.plain, c.plain) << c.content;
    }
    // Only a missing file reports exists false; an unreadable one was reported as existing above.
    EXPECT_FALSE(sealed_with(dir / "missing.json").exists);

    // file_holds_scheme checks the values of an arbitrary file's members by prefix, here a member
    // that is not part of the identity.
    write_file(dir / "relay_config.json",
               R"({"host": "relay.example", "enrollment_token": "keyfile:Zm9v"})");
    EXPECT_TRUE(file_holds_scheme(dir / "relay_config.json", SCHEME_KEY_FILE));
    EXPECT_FALSE(file_holds_scheme(dir / "relay_config.json", SCHEME_SECRET_SERVICE));
    // A missing file answers false instead of throwing.
    EXPECT_FALSE(file_holds_scheme(dir / "missing.json", SCHEME_KEY_FILE));
}

// A keyring-less desktop and an identity sealed with a keyring: the person is asked, every
// answer that needs the keyring asks again, cancelling ends with the keyring's error, and
// identity.json keeps every byte; no key file and no new identity appear.
TEST(ProtectedIdentity, keyring_less_desktop_asks_until_cancelled_and_changes_nothing) {
    TempDir dir;
    const fs::path data = dir / "data";
    const fs::path key_file = dir / "config" / "data.key";
    // private_key carries the secretservice scheme, so with no keyring the first step is ask.
    const std::string sealed_text =
        "{\n  \"version\": 1,\n  \"device_id\": \"123456789\",\n"
        "  \"private_key\": "
        "\"secretservice:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\","
        "\n"
        "  \"public_key\": \"x\",\n  \"device_token\": \"\"\n}\n";
    fs::create_directories(data);
    write_file(data / "identity.json", sealed_text);

    std::vector<bool> asked;
    std::vector<Choice> answers = {Choice::wait, Choice::move_to_key_file, Choice::cancel};
    ProtectedIdentityOptions options;
    options.data_dir = data;
    options.key_file = key_file;
    // The store opened is a key-file store, so the keyring is never usable here and every
    // keyring-dependent answer must lead back to the box.
    options.open_store = [&] { return make_key_file_store(key_file); };
    // retried records whether the box was shown again. The answer is picked by call count: wait
    // first, then move, then cancel.
    options.ask = [&](bool retried) {
        asked.push_back(retried);
        return answers[asked.size() - 1];
    };
    try {
        open_protected_identity(options);
        ADD_FAILURE() << "opened an identity without its keyring";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), KEYRING_UNAVAILABLE);
    }
    // The first showing is not a retry; the two that follow a wait and a move are.
    EXPECT_THAT(asked, ElementsAre(false, true, true));
    EXPECT_EQ(read_file(data / "identity.json"), sealed_text);
    EXPECT_FALSE(fs::exists(key_file));
    // data holds only identity.json, so no temporary or replacement identity file was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace ondalume
