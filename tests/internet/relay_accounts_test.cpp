// Technician accounts against the real ondalume-relay: provisional passwords, MFA, the refresh
// loop on the client's clock, the two ways a login stops being valid, and revocation.

#include <thread>

#include <gtest/gtest.h>

#include "internet/control_line.hpp"
#include "internet/relay_client.hpp"
#include "internet/relay_wire.hpp"
#include "tests/internet/relay_fixture.hpp"

namespace ondalume {
namespace {

using nlohmann::json;
using test::Installation;

// The password that replaces each provisional one in these tests.
constexpr const char* NEW_PASSWORD = "definitiva-da-bia-2024";
const std::string READY = std::string(RELAY_STATUS_READY) + " [online]";

// Whole seconds from the test clock's system time, the scale of access_expires_at and of the
// recorded logout times.
std::int64_t unix_seconds(const Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch())
        .count();
}

class RelayAccounts : public ::testing::Test {
protected:
    // Members are initialised in declaration order: pki and server_dir before relay, and relay
    // before console. That order lets this list use them and relay.port().
    RelayAccounts()
        : relay(server_dir.path(), pki),
          console(Installation::relay_config(relay.port(), pki.ca_file), "technician") {}

    void SetUp() override {
        // The logout callback can run on a client thread. The mutex guards logouts, and each entry
        // keeps the reason with the test clock's time.
        client().set_on_logout([this](const std::string& reason) {
            std::lock_guard lock(mutex);
            logouts.emplace_back(reason, unix_seconds(console.clock));
        });
        client().start();
        // Every test begins with the client registered and ready.
        ASSERT_TRUE(console.events.wait_for(READY)) << client().status_detail();
    }

    RelayClient& client() { return console.client(); }

    // A technician without MFA whose provisional password was already replaced.
    std::string signed_in_technician() {
        const auto bia = test::add_technician(relay, "bia", "Bia Lima", false);
        // change_password does not sign in, so a separate login follows.
        EXPECT_TRUE(client().change_password("bia", bia.provisional_password, "", NEW_PASSWORD));
        return client().login_technician("bia", NEW_PASSWORD, "");
    }

    // Returns a copy taken under the lock, so callers read a stable snapshot while the callback
    // may still append.
    std::vector<std::pair<std::string, std::int64_t>> logged_out() {
        std::lock_guard lock(mutex);
        return logouts;
    }

    // The relay's answer to a refresh of `token`, asked directly.
    json refresh_reply(const std::string& token) {
        // Opens a connection through the client's socket helper and sends the refresh itself, so
        // the reply shows the relay's view of the token.
        auto stream = client()._open_server_socket();
        send_control(*stream, json{{"mode", "refresh"},
                                   {"controller_id", console.identity.device_id},
                                   {"access_token", token}});
        return recv_control(*stream);
    }

    const test::RelayPki& pki = test::shared_relay_pki();
    test::TempDir server_dir;
    test::RelayServerProcess relay;
    Installation console;
    std::mutex mutex;
    std::vector<std::pair<std::string, std::int64_t>> logouts;
};

TEST_F(RelayAccounts, provisional_password_is_replaced_before_the_first_login) {
    // Registered with capitals, yet later logins in lower case, or padded with spaces and in
    // capitals, succeed. The username comes back in lower case.
    const auto bia = test::add_technician(relay, "Bia@Example.com", "Bia Lima", false);
    try {
        client().login_technician("bia@example.com", bia.provisional_password, "");
        ADD_FAILURE() << "a provisional password signed in";
    } catch (const PasswordChangeRequired& error) {
        // The exception carries the relay's own refusal text.
        EXPECT_STREQ(error.what(), relay_wire::refused::MUST_CHANGE_PASSWORD.text);
    }
    EXPECT_FALSE(client().is_logged_in());

    EXPECT_TRUE(
        client().change_password("bia@example.com", bia.provisional_password, "", NEW_PASSWORD));
    EXPECT_FALSE(client().is_logged_in()) << "changing the password does not sign in";
    try {
        client().login_technician("bia@example.com", "senha-errada-123", "");
        ADD_FAILURE() << "a wrong password signed in";
    } catch (const RelayError& error) {
        EXPECT_STREQ(error.what(), relay_wire::refused::BAD_CREDENTIALS.text);
    }

    const std::int64_t start = unix_seconds(console.clock);
    EXPECT_EQ(client().login_technician(" BIA@Example.com ", NEW_PASSWORD, ""), "Bia Lima");
    EXPECT_TRUE(client().is_logged_in());
    EXPECT_EQ(client().technician_name(), "Bia Lima");
    EXPECT_EQ(client().technician_username(), "bia@example.com");
    // The access token expires 900 s after login.
    EXPECT_DOUBLE_EQ(client().access_expires_at(), static_cast<double>(start + 900));

    // The first refresh comes 300 s later (two minutes before expiry would be 780 s) and
    // extends the same token.
    const std::string token = client().access_token();
    ASSERT_TRUE(console.clock.await_waiters(3));  // control keep-alive, event loop, refresh
    // At 299 s no refresh may have happened yet. The 100 ms real sleep gives a premature one time
    // to show.
    console.clock.advance(std::chrono::seconds(299));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_DOUBLE_EQ(client().access_expires_at(), static_cast<double>(start + 900));
    console.clock.advance(std::chrono::seconds(1));
    // One more second triggers the refresh, moving expiry to start + 1200 while keeping the same
    // token.
    EXPECT_TRUE(test::eventually([&] {
        return client().access_expires_at() == static_cast<double>(start + 300 + 900);
    })) << client().access_expires_at();
    EXPECT_EQ(client().access_token(), token);
    EXPECT_TRUE(logged_out().empty());
}

// Without a code the login fails with a message naming MFA. With the code, the provisional
// password demands a change, and the same code serves the change and the login after it.
TEST_F(RelayAccounts, one_mfa_code_serves_the_password_change_and_the_login_after_it) {
    const auto ana = test::add_technician(relay, "ana", "Ana Souza", true);
    try {
        client().login_technician("ana", ana.provisional_password, "");
        ADD_FAILURE() << "signed in without the code";
    } catch (const RelayError& error) {
        std::string text = error.what();
        EXPECT_NE(text.find("MFA"), std::string::npos) << text;
    }
    const std::string otp = ana.otp_now();
    EXPECT_THROW(client().login_technician("ana", ana.provisional_password, otp),
                 PasswordChangeRequired);
    EXPECT_TRUE(client().change_password("ana", ana.provisional_password, otp, NEW_PASSWORD));
    EXPECT_EQ(client().login_technician("ana", NEW_PASSWORD, otp), "Ana Souza");
    EXPECT_TRUE(client().is_logged_in());
}

TEST_F(RelayAccounts, login_waits_for_the_registration) {
    // A second installation that was never started has not registered, so every account call fails
    // with RelayError.
    Installation offline(Installation::relay_config(relay.port(), pki.ca_file), "technician");
    try {
        offline.client().login_technician("bia", NEW_PASSWORD, "");
        ADD_FAILURE();
    } catch (const RelayError& error) {
        EXPECT_STREQ(error.what(), RELAY_DEVICE_NOT_READY);
    }
    EXPECT_THROW(offline.client().change_password("bia", "x", "", NEW_PASSWORD), RelayError);
    EXPECT_THROW(offline.client().open_controller_tunnel("123456789"), RelayError);
    EXPECT_THROW(offline.client().refresh_access(), RelayError);
}

TEST_F(RelayAccounts, a_voided_token_ends_the_login_with_the_relays_words) {
    ASSERT_EQ(signed_in_technician(), "Bia Lima");
    // Voided on the relay behind the client's back: the next tunnel request says it expired.
    client().revoke_token(client().access_token());
    try {
        client().open_controller_tunnel("123456789");
        ADD_FAILURE() << "a tunnel was opened with a voided token";
    } catch (const RelayError& error) {
        EXPECT_STREQ(error.what(), relay_wire::refused::TOKEN_EXPIRED.text);
    }
    // The expired reply ends the login and calls the logout callback with the relay's text.
    EXPECT_FALSE(client().is_logged_in());
    ASSERT_EQ(logged_out().size(), 1U);
    EXPECT_EQ(logged_out()[0].first, relay_wire::refused::TOKEN_EXPIRED.text);

    // The same noticed by the refresh loop.
    client().login_technician("bia", NEW_PASSWORD, "");
    client().revoke_token(client().access_token());
    ASSERT_TRUE(console.clock.await_waiters(3));
    console.clock.advance(std::chrono::seconds(300));
    ASSERT_TRUE(test::eventually([&] { return logged_out().size() == 2; }));
    EXPECT_EQ(logged_out()[1].first, relay_wire::refused::TOKEN_EXPIRED.text);
    // A forced logout clears expiry to 0 and the technician name as well.
    EXPECT_FALSE(client().is_logged_in());
    EXPECT_EQ(client().access_expires_at(), 0.0);
    EXPECT_EQ(client().technician_name(), "");
}

TEST_F(RelayAccounts, without_contact_the_login_lasts_until_its_expiry) {
    signed_in_technician();
    const double expires = client().access_expires_at();
    relay.stop();
    ASSERT_TRUE(console.events.wait_for(RELAY_STATUS_OFFLINE));
    // Steps of 15 s up to 200 times (3000 s of test time), with short real sleeps, stopping at the
    // first logout.
    for (int step = 0; step < 200 && logged_out().empty(); ++step) {
        console.clock.advance(std::chrono::seconds(15));
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    ASSERT_EQ(logged_out().size(), 1U);
    EXPECT_EQ(logged_out()[0].first, RELAY_NO_CONTACT);
    // The logout comes no earlier than the expiry and within two 15 s steps after it.
    EXPECT_GE(static_cast<double>(logged_out()[0].second), expires);
    EXPECT_LT(static_cast<double>(logged_out()[0].second), expires + 30);
    EXPECT_FALSE(client().is_logged_in());
}

TEST_F(RelayAccounts, logout_revokes_the_token_on_the_relay) {
    signed_in_technician();
    const std::string token = client().access_token();
    // Before logout, the relay still accepts a refresh of this token.
    EXPECT_TRUE(refresh_reply(token).value("ok", false));
    client().logout_technician();
    EXPECT_FALSE(client().is_logged_in());
    EXPECT_EQ(refresh_reply(token)["error"], relay_wire::refused::TOKEN_EXPIRED.text);

    // The interface's way: clear at once, revoke on a thread of the client.
    client().login_technician("bia", NEW_PASSWORD, "");
    const std::string second = client().access_token();
    // logout_technician(false) only clears the local state. The token stays valid on the relay
    // until revoke_token_in_background runs, which is why the check polls.
    client().logout_technician(false);
    EXPECT_FALSE(client().is_logged_in());
    client().revoke_token_in_background(second);
    EXPECT_TRUE(test::eventually([&] { return !refresh_reply(second).value("ok", false); }));
    EXPECT_TRUE(logged_out().empty()) << "a logout asked for is not a forced one";
}

}  // namespace
}  // namespace ondalume
