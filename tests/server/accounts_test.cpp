// Technician accounts against a real SQLite file and a clock the test moves.

#include <string>

#include <gtest/gtest.h>

#include "server/accounts.hpp"
#include "internet/relay_wire.hpp"
#include "server/secrets.hpp"
#include "server/totp.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume {
namespace {

constexpr const char* CONTROLLER = "555000111";
constexpr const char* NEW_PASSWORD = "nova-senha-definitiva";

// Compares in lower case, so "MFA" and "mfa" both match. A reply with no "error" field counts as
// empty text and matches no non-empty word.
bool mentions(const nlohmann::json& reply, const std::string& word) {
    const std::string error = lower_ascii(reply.value("error", std::string()));
    return error.find(lower_ascii(word)) != std::string::npos;
}

// Each test gets its own temporary directory holding relay.db, a store over it and a manual clock
// that starts at 1'700'000'000. The constructor registers CONTROLLER as a device, so logins name a
// known computer unless a test changes controller_id.
class Accounts : public ::testing::Test {
protected:
    Accounts() : store(dir / "relay.db"), clock(1'700'000'000) {
        Device controller;
        controller.id = CONTROLLER;
        controller.name = "Console técnico";
        controller.role = "technician";
        controller.public_key = "k";
        store.save_device(controller);
    }

    // PasswordCost::minimum keeps hashing cheap in tests. Limits are the defaults unless a test
    // passes its own.
    AccountService service(const ServerLimits& limits = {}) {
        return AccountService(store, clock, limits, PasswordCost::minimum);
    }

    Credentials credentials(const IssuedCredentials& issued, const std::string& password,
                            const std::string& otp = "") {
        return Credentials{CONTROLLER, " " + issued.username + " ", password, otp, "10.1.1.1"};
    }

    std::string code(const IssuedCredentials& issued, std::int64_t offset = 0) {
        // The offset is in seconds. An offset of -TOTP_STEP_SECONDS gives the code of the previous
        // time step.
        return totp_code(issued.totp_secret, clock.now() + offset);
    }

    // A technician who already chose the definitive password.
    IssuedCredentials settled(AccountService& accounts, const std::string& name, bool mfa) {
        IssuedCredentials issued = accounts.add_technician(name, "Técnico " + name, mfa);
        const auto technician = store.find_technician(issued.username);
        // Writes the hash straight into the store and passes false for the must-change flag, so
        // the account skips the provisional-password flow.
        store.set_password(technician->id,
                           AccountService::hash_password(NEW_PASSWORD, PasswordCost::minimum),
                           false);
        return issued;
    }

    test::TempDir dir;
    Store store;
    RelayManualClock clock;
};

TEST_F(Accounts, mfa_login_asks_for_the_code_and_accepts_each_code_once) {
    auto accounts = service();
    const auto ana = settled(accounts, "Ana", true);
    // The username is the lower-case form of the name given.
    EXPECT_EQ(ana.username, "ana");

    auto reply = accounts.login(credentials(ana, NEW_PASSWORD));
    EXPECT_FALSE(reply["ok"]);
    EXPECT_TRUE(mentions(reply, "mfa")) << reply.dump();

    // A well-formed but wrong code is refused.
    reply = accounts.login(credentials(ana, NEW_PASSWORD, "000000"));
    EXPECT_FALSE(reply["ok"]);

    const std::string first = code(ana);
    reply = accounts.login(credentials(ana, NEW_PASSWORD, first));
    ASSERT_TRUE(reply["ok"]) << reply.dump();
    EXPECT_EQ(reply["display_name"], "Técnico Ana");
    // 900 seconds is the default token life, which the refresh tests build on.
    EXPECT_EQ(reply["expires_in"], 900);
    EXPECT_EQ(reply["must_change_password"], false);
    EXPECT_TRUE(accounts.check_access(CONTROLLER, reply["access_token"]));

    // The same valid code a second time is refused with its own reuse message.
    reply = accounts.login(credentials(ana, NEW_PASSWORD, first));
    EXPECT_FALSE(reply["ok"]) << "the same code twice";
    EXPECT_EQ(reply["error"], relay_wire::refused::MFA_REUSED.text);

    // After one step the previous step's code is refused because it is older than one already
    // used, while the current step's code is accepted.
    clock.advance(TOTP_STEP_SECONDS);
    reply = accounts.login(credentials(ana, NEW_PASSWORD, code(ana, -TOTP_STEP_SECONDS)));
    EXPECT_FALSE(reply["ok"]) << "an older code than one already used";
    reply = accounts.login(credentials(ana, NEW_PASSWORD, code(ana)));
    EXPECT_TRUE(reply["ok"]) << reply.dump();
}

TEST_F(Accounts, provisional_password_flow_serves_one_code_for_change_and_next_login) {
    auto accounts = service();
    const auto bia = accounts.add_technician("bia@example.com", "Bia", true);
    // The clock does not move in this test, so this one code stays current for the change and for
    // both logins below.
    const std::string otp = code(bia);

    // The provisional password with a valid code asks for a password change, not for the code.
    auto reply = accounts.login(credentials(bia, bia.password, otp));
    EXPECT_FALSE(reply["ok"]);
    EXPECT_EQ(reply["must_change_password"], true);
    EXPECT_FALSE(mentions(reply, "mfa")) << "the client must not ask for the code again";

    // "curta" is too short, and reusing the provisional password is refused. Neither refusal uses
    // up the code, because the change below still succeeds with it.
    const auto refused = accounts.change_password(credentials(bia, bia.password, otp), "curta");
    EXPECT_EQ(refused["error"], relay_wire::refused::NEW_PASSWORD_TOO_SHORT.text);
    EXPECT_EQ(accounts.change_password(credentials(bia, bia.password, otp), bia.password)["error"],
              relay_wire::refused::NEW_PASSWORD_SAME.text);

    reply = accounts.change_password(credentials(bia, bia.password, otp), NEW_PASSWORD);
    ASSERT_TRUE(reply["ok"]) << reply.dump();
    EXPECT_FALSE(accounts.login(credentials(bia, bia.password, otp))["ok"])
        << "the provisional password no longer works";
    reply = accounts.login(credentials(bia, NEW_PASSWORD, otp));
    EXPECT_TRUE(reply["ok"]) << reply.dump();
    // A third use of the same code is refused as reuse.
    EXPECT_EQ(accounts.login(credentials(bia, NEW_PASSWORD, otp))["error"], relay_wire::refused::MFA_REUSED.text)
        << "the code served the change and one login, no more";
}

TEST_F(Accounts, provisional_password_without_mfa_needs_a_change_first) {
    auto accounts = service();
    const auto caio = accounts.add_technician("caio", "Caio", false);
    auto reply = accounts.login(credentials(caio, caio.password));
    EXPECT_EQ(reply["must_change_password"], true);
    EXPECT_TRUE(accounts.change_password(credentials(caio, caio.password), NEW_PASSWORD)["ok"]);
    EXPECT_TRUE(accounts.login(credentials(caio, NEW_PASSWORD))["ok"]);
}

TEST_F(Accounts, refresh_extends_the_same_token_until_it_lapses) {
    auto accounts = service();
    const auto duda = settled(accounts, "duda", false);
    const std::string token = accounts.login(credentials(duda, NEW_PASSWORD))["access_token"];

    // The refresh at 800 moves expiry to 800 + 900 = 1700, so the check at 1000 passes even though
    // the first expiry was 900.
    clock.advance(800);
    auto reply = accounts.refresh(CONTROLLER, token);
    ASSERT_TRUE(reply["ok"]) << reply.dump();
    EXPECT_EQ(reply["expires_in"], 900);
    clock.advance(200);  // past the first expiry
    EXPECT_TRUE(accounts.check_access(CONTROLLER, token));
    EXPECT_FALSE(accounts.check_access("999999999", token)) << "bound to its computer";

    // 1000 + 701 = 1701 is past the extended expiry of 1700, and an expired token cannot be
    // refreshed either.
    clock.advance(701);
    EXPECT_FALSE(accounts.check_access(CONTROLLER, token));
    reply = accounts.refresh(CONTROLLER, token);
    EXPECT_FALSE(reply["ok"]);
    EXPECT_TRUE(mentions(reply, "expirada")) << reply.dump();
}

TEST_F(Accounts, refresh_stops_at_the_maximum_age_and_logout_revokes) {
    ServerLimits limits;
    // The maximum age caps refreshes from the moment of login. At 600 a refresh leaves 1000 − 600
    // = 400 seconds, and at 1000 the token lapses.
    limits.access_token_max_age = 1000;
    auto accounts = service(limits);
    const auto eva = settled(accounts, "eva", false);
    const std::string token = accounts.login(credentials(eva, NEW_PASSWORD))["access_token"];
    clock.advance(600);
    EXPECT_EQ(accounts.refresh(CONTROLLER, token)["expires_in"], 400);
    clock.advance(400);
    EXPECT_FALSE(accounts.check_access(CONTROLLER, token));

    const std::string second = accounts.login(credentials(eva, NEW_PASSWORD))["access_token"];
    // Logout revokes the token at once, so neither an access check nor a refresh accepts it
    // afterwards.
    EXPECT_TRUE(accounts.logout(CONTROLLER, second)["ok"]);
    EXPECT_FALSE(accounts.check_access(CONTROLLER, second));
    EXPECT_FALSE(accounts.refresh(CONTROLLER, second)["ok"]);
}

TEST_F(Accounts, a_refusal_never_tells_whether_the_password_was_right) {
    auto accounts = service();
    const auto fabio = settled(accounts, "fabio", true);
    const auto gil = settled(accounts, "gil", false);
    IssuedCredentials nobody;
    nobody.username = "ninguem";
    struct Case {
        const char* what;
        Credentials credentials;
    };
    // Unknown users, wrong passwords and missing or wrong codes must all produce the same reply.
    // Only the right password without a code is named as needing MFA, which is checked after the
    // loop.
    const Case cases[] = {
        {"unknown user", credentials(nobody, NEW_PASSWORD)},
        {"wrong password, MFA account", credentials(fabio, "errada-errada")},
        {"wrong password and a code", credentials(fabio, "errada-errada", code(fabio))},
        {"right password without the code", credentials(fabio, NEW_PASSWORD)},
        {"right password, wrong code", credentials(fabio, NEW_PASSWORD, "000000")},
        {"wrong password, account without MFA", credentials(gil, "errada-errada")},
    };
    for (const Case& c : cases) {
        const auto reply = accounts.login(c.credentials);
        EXPECT_FALSE(reply["ok"]) << c.what;
        EXPECT_EQ(reply["error"], relay_wire::refused::BAD_CREDENTIALS.text) << c.what;
        EXPECT_EQ(reply.value("code", ""), relay_wire::refused::BAD_CREDENTIALS.code) << c.what;
        EXPECT_EQ(reply.size(), 3U) << c.what << ": nothing beside ok, error and code";
    }
    EXPECT_TRUE(mentions(accounts.login(credentials(fabio, NEW_PASSWORD)), "mfa"))
        << "clients offer the code field on this text";
    EXPECT_TRUE(accounts.login(credentials(fabio, NEW_PASSWORD, code(fabio)))["ok"]);

    Technician off;
    off.username = "hilda";
    off.display_name = "Hilda";
    off.password_hash = AccountService::hash_password(NEW_PASSWORD, PasswordCost::minimum);
    off.must_change_password = false;
    off.disabled = true;
    store.add_technician(off);
    IssuedCredentials hilda;
    hilda.username = off.username;
    // A disabled account with a wrong password looks like any bad login; only the right password
    // reveals that it is disabled.
    EXPECT_EQ(accounts.login(credentials(hilda, "errada-errada"))["error"],
              relay_wire::refused::BAD_CREDENTIALS.text)
        << "a disabled account is named only to someone holding its password";
    EXPECT_EQ(accounts.login(credentials(hilda, NEW_PASSWORD))["error"],
              relay_wire::refused::ACCOUNT_DISABLED.text);
}

TEST_F(Accounts, guessing_from_one_source_slows_that_source_and_never_locks_the_technician_out) {
    auto accounts = service();
    const auto fabio = settled(accounts, "fabio", true);
    auto attacker = credentials(fabio, "errada");
    attacker.source_address = "203.0.113.7";
    // Five failures from one address put that address on hold.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(accounts.login(attacker)["error"], relay_wire::refused::BAD_CREDENTIALS.text);
    }
    auto right_from_attacker = credentials(fabio, NEW_PASSWORD, code(fabio));
    right_from_attacker.source_address = attacker.source_address;
    const auto held = accounts.login(right_from_attacker);
    EXPECT_EQ(held["error"], relay_wire::refused::TOO_MANY_ATTEMPTS.text) << "not even the right password";
    EXPECT_FALSE(mentions(held, "mfa"));

    // The hold applies to the source address, not to the account, so the same technician still
    // signs in from 10.1.1.1.
    EXPECT_TRUE(accounts.login(credentials(fabio, NEW_PASSWORD, code(fabio)))["ok"])
        << "the technician at another address signs in";

    // Each further failure from that source doubles its wait: 1 s, 2 s, 4 s, 8 s.
    for (std::int64_t wait = 1; wait <= 8; wait *= 2) {
        // Each pass is held one second before its wait ends, then reaches the check one second
        // later and fails again, which doubles the next wait: 1, 2, 4, 8.
        clock.advance(wait - 1);
        EXPECT_EQ(accounts.login(attacker)["error"], relay_wire::refused::TOO_MANY_ATTEMPTS.text) << wait;
        clock.advance(1);
        EXPECT_EQ(accounts.login(attacker)["error"], relay_wire::refused::BAD_CREDENTIALS.text) << wait;
    }
    // 301 quiet seconds clear the address. The extra full TOTP step makes sure the new code
    // belongs to a later step than the one used earlier, so it is not refused as reuse.
    clock.advance(301);
    clock.advance(TOTP_STEP_SECONDS);
    right_from_attacker.otp = code(fabio);
    EXPECT_TRUE(accounts.login(right_from_attacker)["ok"]) << "a quiet window clears the source";
}

TEST_F(Accounts, many_names_from_one_source_slow_that_source_for_every_name) {
    ServerLimits limits;
    limits.login_failures_per_address = 3;
    auto accounts = service(limits);
    const auto gil = settled(accounts, "gil", false);
    for (const char* name : {"x1", "x2", "x3"}) {
        accounts.login(Credentials{CONTROLLER, name, "senha", "", "10.1.1.1"});
    }
    EXPECT_EQ(accounts.login(credentials(gil, NEW_PASSWORD))["error"],
              relay_wire::refused::TOO_MANY_ATTEMPTS.text);
    auto elsewhere = credentials(gil, NEW_PASSWORD);
    elsewhere.source_address = "10.9.9.9";
    EXPECT_TRUE(accounts.login(elsewhere)["ok"]);
}

TEST_F(Accounts, unregistered_computer_cannot_sign_in) {
    auto accounts = service();
    const auto hugo = settled(accounts, "hugo", false);
    auto other = credentials(hugo, NEW_PASSWORD);
    other.controller_id = "123123123";
    // The right password does not help when the controller ID was never saved as a device.
    EXPECT_EQ(accounts.login(other)["error"], relay_wire::refused::CONTROLLER_UNKNOWN.text);
}

}  // namespace
}  // namespace ondalume
