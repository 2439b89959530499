// The computer registry: registration policy, enrollment codes, device tokens and the access
// log, against a real SQLite file and a clock the test moves.

#include <string>

#include <gtest/gtest.h>

#include "server/devices.hpp"
#include "internet/relay_wire.hpp"
#include "server/secrets.hpp"
#include "tests/server/relay_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume {
namespace {

// Checks DeviceService against a Store kept in a SQLite file inside a fresh temporary directory,
// with a manual clock that starts at 1,700,000,000 seconds and moves only when a test calls
// advance. Each test builds its own DeviceService over the fixture's store and clock. With true as
// the third argument, a first contact without an enrollment code is refused; with false, it is
// accepted. Results are checked twice: in the reply register_device gives and in the rows the
// store keeps afterwards.
class Devices : public ::testing::Test {
protected:
    Devices() : store(dir / "relay.db"), clock(1'700'000'000) {}

    // The eight values fill Registration in its declared order. Leaving token or code at its
    // default means the computer presents none.
    static Registration registration(const std::string& id, const std::string& key,
                                     const std::string& token = "", const std::string& code = "") {
        return Registration{id, "PC da recepção", "client", "2.2.0", key, token, code, "10.0.0.5"};
    }

    // Declared first, so the directory exists before the store opens relay.db inside it, and it is
    // removed only after the store is destroyed.
    test::TempDir dir;
    Store store;
    RelayManualClock clock;
};

TEST_F(Devices, first_contact_registers_the_key_and_later_contacts_need_the_token) {
    // With false, an unknown id is registered on first contact without any code.
    DeviceService devices(store, clock, false);
    const std::string key = test::random_public_key();

    const auto first = devices.register_device(registration("100000001", key));
    ASSERT_TRUE(first.ok) << first.error;
    ASSERT_FALSE(first.device_token.empty());
    const auto stored = store.device("100000001");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->public_key, key);
    // The store holds only a digest of the token, so the check digests the returned token and
    // compares the two digests.
    EXPECT_TRUE(same_digest(*stored->token_digest, digest_token(first.device_token)))
        << "only the digest is stored";

    // The token was issued above. Presenting it with the same key succeeds and leaves device_token
    // empty.
    const auto again = devices.register_device(registration("100000001", key, first.device_token));
    EXPECT_TRUE(again.ok);
    EXPECT_TRUE(again.device_token.empty()) << "a known token is not replaced";

    // Each attempt is paired with the exact error text expected. The attempt without a token is
    // refused because the token was already presented at the second registration above. "12345" is
    // a malformed id, and "not-a-key" is a malformed key on an id that is not yet known.
    const std::pair<Registration, const char*> refused[] = {
        {registration("100000001", test::random_public_key(), first.device_token),
         relay_wire::refused::KEY_MISMATCH.text},
        {registration("100000001", key, "wrong-token"), relay_wire::refused::DEVICE_TOKEN_INVALID.text},
        {registration("100000001", key), relay_wire::refused::DEVICE_TOKEN_INVALID.text},
        {registration("12345", key), relay_wire::refused::INVALID_DEVICE.text},
        {registration("100000002", "not-a-key"), relay_wire::refused::INVALID_DEVICE.text},
    };
    for (const auto& [attempt, error] : refused) {
        const auto result = devices.register_device(attempt);
        EXPECT_FALSE(result.ok) << error;
        EXPECT_EQ(result.error, error);
    }
    // None of the refused attempts replaced the key bound on first contact.
    EXPECT_EQ(store.device("100000001")->public_key, key);
}

TEST_F(Devices, a_token_never_presented_can_be_reissued_to_the_same_key) {
    DeviceService devices(store, clock, false);
    const std::string key = test::random_public_key();
    const auto lost = devices.register_device(registration("100000003", key));
    // The reply carrying the token never arrived; the computer comes back without one.
    const auto retry = devices.register_device(registration("100000003", key));
    ASSERT_TRUE(retry.ok);
    ASSERT_FALSE(retry.device_token.empty());
    // The reissue replaced the lost token, so the lost token no longer authenticates.
    EXPECT_FALSE(devices.authenticate("100000003", key, lost.device_token));
    // This successful authenticate is what counts as presenting the token. Right after it, a
    // registration without a token is refused.
    EXPECT_TRUE(devices.authenticate("100000003", key, retry.device_token));
    // Once presented, the token is required.
    EXPECT_EQ(devices.register_device(registration("100000003", key)).error,
              relay_wire::refused::DEVICE_TOKEN_INVALID.text);
}

TEST_F(Devices, enrollment_code_is_single_use_expires_and_allows_a_new_key) {
    // True: a computer must bring an enrollment code to register.
    DeviceService devices(store, clock, true);
    const std::string key = test::random_public_key();
    EXPECT_EQ(devices.register_device(registration("200000001", key)).error,
              relay_wire::refused::ENROLLMENT_REQUIRED.text);

    const std::string code = devices.make_enrollment_code(1);
    const auto enrolled = devices.register_device(registration("200000001", key, "", code));
    ASSERT_TRUE(enrolled.ok) << enrolled.error;
    EXPECT_FALSE(enrolled.device_token.empty());
    EXPECT_EQ(devices.register_device(registration("200000002", key, "", code)).error,
              relay_wire::refused::ENROLLMENT_INVALID.text)
        << "a code serves one computer";

    // The same computer presenting its applied code again (it could not save its settings)
    // gets a fresh token, so it can forget the code.
    const auto again =
        devices.register_device(registration("200000001", key, enrolled.device_token, code));
    ASSERT_TRUE(again.ok);
    EXPECT_FALSE(again.device_token.empty());

    const std::string new_key = test::random_public_key();
    const std::string second = devices.make_enrollment_code(1);
    const auto rekeyed =
        devices.register_device(registration("200000001", new_key, "", lower_ascii(second)));
    ASSERT_TRUE(rekeyed.ok) << rekeyed.error;
    EXPECT_EQ(store.device("200000001")->public_key, new_key);

    const std::string late = devices.make_enrollment_code(1);
    // The code was made for 1 hour, which is 3600 seconds. Advancing 3601 seconds puts it just
    // past its expiry.
    clock.advance(3601);
    EXPECT_EQ(devices.register_device(registration("200000003", key, "", late)).error,
              relay_wire::refused::ENROLLMENT_INVALID.text);
}

TEST_F(Devices, administrator_reset_allows_one_new_key) {
    DeviceService devices(store, clock, false);
    const std::string key = test::random_public_key();
    ASSERT_TRUE(devices.register_device(registration("300000001", key)).ok);
    // False for an id that was never registered.
    EXPECT_FALSE(devices.reset_device("399999999"));
    ASSERT_TRUE(devices.reset_device("300000001"));

    const std::string new_key = test::random_public_key();
    const auto rekeyed = devices.register_device(registration("300000001", new_key));
    ASSERT_TRUE(rekeyed.ok) << rekeyed.error;
    EXPECT_FALSE(rekeyed.device_token.empty());
    // The reset let the id take new_key once. The old key is now refused even when it comes with
    // the current token.
    EXPECT_EQ(devices.register_device(registration("300000001", key, rekeyed.device_token)).error,
              relay_wire::refused::KEY_MISMATCH.text)
        << "the reset was used up";
}

TEST_F(Devices, access_log_accepts_only_authenticated_computers) {
    DeviceService devices(store, clock, false);
    const std::string key = test::random_public_key();
    const auto registered = devices.register_device(registration("400000001", key));

    // Positional fields: device id, key, token, session, event, detail pairs, technician and
    // address.
    AuditReport report{"400000001",     key,           registered.device_token,
                       "relay-session", "session_end", {{"by", "client"}, {"reason", "owner_end"}},
                       "ana",           "10.0.0.5"};
    EXPECT_TRUE(devices.record_audit(report)["ok"]);

    AuditReport stranger = report;
    stranger.device_token = "";
    EXPECT_EQ(devices.record_audit(stranger)["error"], relay_wire::refused::DEVICE_NOT_AUTHENTICATED.text);
    stranger.device_token = registered.device_token;
    stranger.public_key = test::random_public_key();
    // The correct token does not help if the key differs from the one bound to the id.
    EXPECT_FALSE(devices.record_audit(stranger)["ok"]);
    AuditReport bad_event = report;
    // An event name outside the accepted form is refused before anything is stored.
    bad_event.event = "Drop Table";
    EXPECT_FALSE(devices.record_audit(bad_event)["ok"]);

    // Only the first report left a row. The refused ones left none.
    const auto log = store.recent_audit(10);
    ASSERT_EQ(log.size(), 1U);
    EXPECT_EQ(log[0].event, "session_end");
    EXPECT_EQ(log[0].session, "relay-session");
    EXPECT_EQ(log[0].technician, "ana");
    // The detail pairs are stored as JSON text and read back by parsing it.
    EXPECT_EQ(nlohmann::json::parse(log[0].detail)["reason"], "owner_end");
}

}  // namespace
}  // namespace ondalume
