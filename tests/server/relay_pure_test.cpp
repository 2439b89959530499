// Small pure parts of the relay: secrets and identifiers, the sign-in limiter, the server's
// configuration, the store's schema handling and the client's CA-file lookup.

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "internet/tls_stream.hpp"
#include "server/login_limiter.hpp"
#include "server/secrets.hpp"
#include "server/server_config.hpp"
#include "server/store.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume {
namespace {

// The rejected inputs show that a device ID must be exactly nine digits. Eight or ten digits, a
// letter, a leading space and the empty string all fail.
TEST(RelaySecrets, checks_identifiers_keys_and_codes_from_the_wire) {
    // The random and digest helpers below are only called after this, as in the store test further
    // down.
    init_secrets();
    EXPECT_TRUE(is_device_id("123456789"));
    for (const char* bad : {"12345678", "1234567890", "12345678a", " 12345678", ""}) {
        EXPECT_FALSE(is_device_id(bad)) << bad;
    }
    // Thirty-two random bytes are 256 bits. At 6 bits per base64url character that rounds up to 43
    // characters, and the expected size shows that no '=' padding is added.
    const std::string key = base64url_encode(random_secret(32));
    EXPECT_EQ(key.size(), 43U);
    EXPECT_TRUE(is_public_key(key));
    // Thirty-one bytes encode to 42 characters (248 bits / 6, rounded up), so a key one byte short
    // is refused.
    EXPECT_FALSE(is_public_key(base64url_encode(random_secret(31))));
    // Replacing only the last character keeps the length at 43, so the length check alone cannot
    // be what refuses it.
    EXPECT_FALSE(is_public_key(key.substr(0, 42) + "+"));  // not the URL-safe alphabet
    // A one-time code is six digits, and a leading zero is kept. Five digits or a non-digit fail.
    EXPECT_TRUE(is_otp_code("012345"));
    EXPECT_FALSE(is_otp_code("01234"));
    EXPECT_FALSE(is_otp_code("01234x"));

    // The code must be at least eight characters long here, or substr(8) below would throw
    // std::out_of_range.
    const std::string code = make_enrollment_code();
    EXPECT_GE(code.size(), MIN_ENROLLMENT_CODE);
    // Normalisation strips the surrounding space and newline, drops the inserted hyphen and
    // restores the case that lower_ascii removed. The typed form then maps back to the generated
    // code.
    EXPECT_EQ(normalize_enrollment_code(" " + lower_ascii(code.substr(0, 8)) + "-" +
                                        code.substr(8) + "\n"),
              code);
    // A second call yields a different code, so codes come from fresh randomness rather than a
    // fixed value.
    EXPECT_NE(make_enrollment_code(), code);
    EXPECT_EQ(make_provisional_password().size(), 16U);
    // Equal inputs give equal digests and a one-letter change gives a different one, which is what
    // token lookups compare.
    EXPECT_TRUE(same_digest(digest_token("abc"), digest_token("abc")));
    EXPECT_FALSE(same_digest(digest_token("abc"), digest_token("abd")));
}

// With 3 free failures and a cap of 300 s, the delay is 0 below 3 failures and 2^(failures-3) from
// there on. So 3 gives 1, 4 gives 2, 6 gives 8 and 11 gives 256. At 12 the value would be 512, so
// it is capped at 300.
TEST(LoginLimiter, delays_double_past_the_free_failures_up_to_the_window) {
    struct Case {
        int failures;
        std::int64_t delay;
    };
    for (const Case c : {Case{0, 0}, Case{2, 0}, Case{3, 1}, Case{4, 2}, Case{6, 8}, Case{11, 256},
                         Case{12, 300}, Case{1000, 300}}) {
        EXPECT_EQ(LoginLimiter::delay_after(c.failures, 3, 300), c.delay) << c.failures;
    }
}

TEST(LoginLimiter, slows_a_user_from_one_source_and_a_source_for_every_user_never_the_name) {
    // Three free failures per name and source, five failures per source across all names, and a
    // 300-second window.
    LoginLimiter limiter(3, 5, 300);
    const std::int64_t t = 1000;
    for (int i = 0; i < 3; ++i) {
        // Each attempt is checked before it is recorded, so none of the first three is held back.
        EXPECT_FALSE(limiter.blocked("ana", "10.0.0.1", t + i));
        limiter.record_failure("ana", "10.0.0.1", t + i);
    }
    // Three failures give delay_after(3, 3, 300) = 1 second, counted from the last failure at t +
    // 2.
    EXPECT_EQ(limiter.wait_seconds("ana", "10.0.0.1", t + 2), 1) << "past the free failures";
    EXPECT_FALSE(limiter.blocked("ana", "10.0.0.1", t + 3)) << "the delay passed";
    limiter.record_failure("ana", "10.0.0.1", t + 3);
    // The fourth failure raises the delay to 2^(4-3) = 2 seconds.
    EXPECT_EQ(limiter.wait_seconds("ana", "10.0.0.1", t + 3), 2) << "and doubles";
    EXPECT_FALSE(limiter.blocked("ana", "10.0.0.9", t + 3))
        << "the same name from another source is not held back";

    limiter.record_failure("bia", "10.0.0.1", t + 4);
    EXPECT_TRUE(limiter.blocked("duda", "10.0.0.1", t + 4)) << "five from one source, any name";
    EXPECT_FALSE(limiter.blocked("duda", "10.0.0.2", t + 4));
    // t + 304 is 300 seconds after the last failure recorded at t + 4.
    EXPECT_FALSE(limiter.blocked("ana", "10.0.0.1", t + 4 + 300)) << "a quiet window clears";

    // The per-source limit of 100 is never reached here, so only the per-name-and-source counts
    // decide.
    LoginLimiter other(2, 100, 300);
    other.record_failure("eva", "10.0.0.1", t);
    other.record_failure("eva", "10.0.0.1", t);
    other.record_failure("eva", "10.0.0.2", t);
    other.record_failure("eva", "10.0.0.2", t);
    // Two failures from each source reach the two free failures of this limiter. The success then
    // resets only the pair it names.
    other.record_success("eva", "10.0.0.1");
    EXPECT_FALSE(other.blocked("eva", "10.0.0.1", t)) << "a success clears its own source";
    EXPECT_TRUE(other.blocked("eva", "10.0.0.2", t)) << "not the others";
}

TEST(ServerConfig, resolves_relative_paths_and_refuses_unknown_or_invalid_keys) {
    const nlohmann::json good = {
        {"port", 0},
        {"cert_file", "c.pem"},
        {"key_file", "/etc/k.pem"},
        {"db_path", "relay.db"},
        {"limits", {{"access_token_lifetime", 60}, {"pairing_timeout", 0.5}}},
        {"_comment", "notes are allowed"}};
    const ServerConfig config = parse_server_config(good, "/srv/relay");
    EXPECT_EQ(config.cert_file, "/srv/relay/c.pem");
    EXPECT_EQ(config.key_file, "/etc/k.pem");
    EXPECT_EQ(config.db_path, "/srv/relay/relay.db");
    EXPECT_EQ(config.limits.access_token_lifetime, 60);
    EXPECT_DOUBLE_EQ(config.limits.pairing_timeout, 0.5);
    EXPECT_EQ(config.limits.login_failures_per_user, 5);

    // Each entry pairs a change with the key its error message must name. An empty object marks
    // the case where cert_file is removed instead.
    const std::pair<nlohmann::json, const char*> bad[] = {
        {{{"porta", 1}}, "porta"},
        {{{"port", 70000}}, "port"},
        {{{"limits", {{"pairing_timout", 1}}}}, "limits.pairing_timout"},
        {{{"limits", {{"access_token_lifetime", "900"}}}}, "limits.access_token_lifetime"},
        {nlohmann::json::object(), "cert_file"},
    };
    for (const auto& [patch, key] : bad) {
        nlohmann::json document = good;
        if (patch.empty()) {
            document.erase("cert_file");
        } else {
            // nlohmann's update replaces whole top-level values, so a "limits" patch replaces the
            // entire limits object.
            document.update(patch);
        }
        try {
            // Port 70000 is above 65535, and "900" is a string where a number is expected. Each
            // must throw std::runtime_error; any other exception escapes and fails the test.
            parse_server_config(document, "/srv");
            ADD_FAILURE() << "accepted " << patch.dump();
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(key), std::string::npos) << error.what();
        }
    }
}

TEST(ServerConfig, shipped_sample_is_valid_and_shows_the_defaults) {
    // Every limit in the shipped sample must equal the ServerLimits defaults, so changing one
    // without the other fails here.
    const ServerConfig sample =
        load_server_config(test::source_dir() / "packaging" / "relay" / "relay.json");
    const ServerLimits defaults;
    EXPECT_EQ(sample.port, 443);
    EXPECT_TRUE(sample.require_enrollment) << "a new computer needs an enrollment code";
    EXPECT_EQ(sample.limits.access_token_lifetime, defaults.access_token_lifetime);
    EXPECT_EQ(sample.limits.access_token_max_age, defaults.access_token_max_age);
    EXPECT_DOUBLE_EQ(sample.limits.pairing_timeout, defaults.pairing_timeout);
    EXPECT_DOUBLE_EQ(sample.limits.first_line_timeout, defaults.first_line_timeout);
    EXPECT_DOUBLE_EQ(sample.limits.control_idle_timeout, defaults.control_idle_timeout);
    EXPECT_DOUBLE_EQ(sample.limits.tunnel_linger, defaults.tunnel_linger);
    EXPECT_EQ(sample.limits.max_connections, defaults.max_connections);
    EXPECT_EQ(sample.limits.max_connections_per_address, defaults.max_connections_per_address);
    EXPECT_EQ(sample.limits.max_opening_per_address, defaults.max_opening_per_address);
    EXPECT_EQ(sample.limits.requests_per_technician, defaults.requests_per_technician);
    EXPECT_EQ(sample.limits.requests_per_target, defaults.requests_per_target);
    EXPECT_EQ(sample.limits.audits_per_device, defaults.audits_per_device);
    EXPECT_EQ(sample.limits.registrations_per_address, defaults.registrations_per_address);
    EXPECT_EQ(sample.limits.login_failures_per_user, defaults.login_failures_per_user);
    EXPECT_EQ(sample.limits.login_failures_per_address, defaults.login_failures_per_address);
    EXPECT_EQ(sample.limits.login_failure_window, defaults.login_failure_window);
}

TEST(RelayStore, creates_a_private_file_keeps_data_and_refuses_a_newer_schema) {
    init_secrets();
    test::TempDir dir;
    const auto file = dir / "relay.db";
    {
        // The scope closes the store before its file mode is read and before the file is reopened.
        Store store(file);
        EXPECT_EQ(store.schema_version(), STORE_SCHEMA_VERSION);
        Technician technician;
        technician.username = "ana";
        technician.display_name = "Ana";
        technician.password_hash = "x";
        store.add_technician(technician);
        // Adding the same username a second time throws StoreError.
        EXPECT_THROW(store.add_technician(technician), StoreError);
    }
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Masking with 0777 keeps the permission bits, and only the owner may read and write the file.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    {
        Store reopened(file);
        ASSERT_TRUE(reopened.find_technician("ana"));
        EXPECT_EQ(reopened.find_technician("ana")->display_name, "Ana");
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    // The stored version is set to 99 directly through SQLite, without the store. Opening the file
    // must then throw StoreError.
    sqlite3_exec(db, "UPDATE schema_version SET version = 99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_THROW(Store{file}, StoreError);
}

TEST(CaFileLookup, tries_the_configuration_folder_then_the_shipped_folder) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directories(dir / "shipped");
    test::write_file(dir / "shipped" / "ca.pem", "x");

    // A name of only whitespace yields no CA file.
    EXPECT_FALSE(resolve_ca_file("  ", dir / "data", dir / "shipped"));
    EXPECT_EQ(resolve_ca_file("/etc/ca.pem", dir / "data", dir / "shipped"), "/etc/ca.pem");
    // The name is trimmed, and while data/ca.pem is absent the shipped copy is found.
    EXPECT_EQ(resolve_ca_file(" ca.pem ", dir / "data", dir / "shipped"),
              dir / "shipped" / "ca.pem");
    test::write_file(dir / "data" / "ca.pem", "y");
    // Once both folders hold ca.pem, the configuration folder wins.
    EXPECT_EQ(resolve_ca_file("ca.pem", dir / "data", dir / "shipped"), dir / "data" / "ca.pem");
    EXPECT_EQ(resolve_ca_file("missing.pem", dir / "data", dir / "shipped"),
              dir / "data" / "missing.pem")
        << "the first candidate, so that the TLS set-up fails on it";
}

}  // namespace
}  // namespace ondalume
