// The real ondalume-relay program: started with a configuration file, administered with its
// own subcommands, spoken to over TLS exactly as the application does.

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internet/control_line.hpp"
#include "protocol/errors.hpp"
#include "internet/relay_wire.hpp"
#include "server/secrets.hpp"
#include "server/totp.hpp"
#include "tests/server/relay_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume {
namespace {

using nlohmann::json;

// Runs the built relay as a separate process with a written configuration file and test
// certificates, talks to it over TLS through a test client, and administers the same database with
// the program's own subcommands. The certificate set is made once for the whole suite and shared.
// Each test gets a new temporary directory, database path, relay process and client, built in that
// order. Tests register computers over the wire with control and turn a technician's provisional
// password into NEW_PASSWORD. They then compare wire replies with command-line output and exit
// codes, and some also drive the process with SIGTERM, SIGHUP and SIGUSR1.
constexpr const char* NEW_PASSWORD = "minha-senha-definitiva";

// The token and enrollment_token fields are always sent. An empty string means none is presented.
json registration(const std::string& id, const std::string& key, const std::string& token = "",
                  const std::string& code = "") {
    return {{"mode", "control"},     {"id", id},
            {"name", "PC " + id},    {"role", "client"},
            {"version", "2.2.0"},    {"public_key", key},
            {"device_token", token}, {"enrollment_token", code}};
}

class RelayProgram : public ::testing::Test {
protected:
    // Static because the certificates outlive every test of the suite. They are kept as raw
    // pointers and deleted in TearDownTestSuite, the certificate set before the directory that
    // holds it.
    static void SetUpTestSuite() {
        pki_dir_ = new test::TempDir();
        pki_ = new test::TestPki(test::make_test_pki(pki_dir_->path()));
    }
    static void TearDownTestSuite() {
        delete pki_;
        delete pki_dir_;
    }

    // The initializers depend on declaration order: db needs dir, relay needs the directory and
    // pki_, and client needs the port of the running relay.
    RelayProgram()
        : db((dir / "relay.db").string()),
          relay(test::write_relay_config(dir.path(), *pki_)),
          client(relay.port(), pki_->ca_file) {}

    test::CommandResult admin(std::vector<std::string> arguments) {
        // Inserts the database option right after the subcommand, so arguments must not be empty
        // and must start with the subcommand. For example, {"reset-device", "810000001"} becomes
        // {"reset-device", "--db", db, "810000001"}.
        arguments.insert(arguments.begin() + 1, {"--db", db});
        return test::run_relay(arguments);
    }

    // Registers and keeps the control connection open.
    std::unique_ptr<TlsStream> control(const std::string& id, const std::string& key,
                                       std::string& token) {
        auto stream = client.connect();
        send_control(*stream, registration(id, key, token));
        const json reply = recv_control(*stream);
        EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
        // The token is overwritten only when the reply carries a new one. A token the relay keeps
        // stays as the caller passed it.
        if (reply.contains("device_token")) {
            token = reply["device_token"];
        }
        // The connection stays open for the caller. Callers that only need the registration close
        // it at once.
        return stream;
    }

    // Replaces a provisional password (from the output of add-technician) by NEW_PASSWORD.
    void settle_password(const std::string& controller, const std::string& user,
                         const std::string& added_output) {
        // The password comes from the add-technician line "Senha provisória: ". The empty otp
        // means this only works for technicians created without MFA.
        const json changed =
            client.exchange({{"mode", "change_password"},
                             {"controller_id", controller},
                             {"username", user},
                             {"password", test::line_value(added_output, "Senha provisória: ")},
                             {"otp", ""},
                             {"new_password", NEW_PASSWORD}});
        EXPECT_TRUE(changed.value("ok", false)) << changed.dump();
    }

    json login(const std::string& controller, const std::string& user, const std::string& pass,
               const std::string& otp) {
        return client.exchange({{"mode", "login"},
                                {"controller_id", controller},
                                {"username", user},
                                {"password", pass},
                                {"otp", otp}});
    }

    static test::TempDir* pki_dir_;
    static test::TestPki* pki_;
    test::TempDir dir;
    std::string db;
    test::RelayProcess relay;
    test::RelayClientForTest client;
};

// Out-of-class definitions of the static pointers; they are set in SetUpTestSuite.
test::TempDir* RelayProgram::pki_dir_ = nullptr;
test::TestPki* RelayProgram::pki_ = nullptr;

TEST_F(RelayProgram, registers_computers_answers_pings_and_guards_their_keys) {
    const std::string key = test::random_public_key();
    std::string token;
    auto stream = control("810000001", key, token);
    ASSERT_FALSE(token.empty());
    // The ping travels over the same control connection that registered the computer.
    send_control(*stream, {{"type", "ping"}});
    EXPECT_EQ(recv_control(*stream)["type"], "pong");

    const auto listed = admin({"list-devices"});
    EXPECT_EQ(listed.exit_code, 0);
    // Each computer is listed as tab-separated id, name and role.
    EXPECT_NE(listed.out.find("810000001\tPC 810000001\tclient"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find(token), std::string::npos) << "tokens are never shown";

    const std::string other_key = test::random_public_key();
    // A valid token does not let the same id change its key.
    EXPECT_EQ(client.exchange(registration("810000001", other_key, token))["error"],
              relay_wire::refused::KEY_MISMATCH.text);

    const auto made = admin({"make-enrollment-code", "--expires-hours", "2"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string code = test::line_value(made.out, "Código de cadastro: ");
    // Lower bound on the length of the printed code.
    ASSERT_GE(code.size(), MIN_ENROLLMENT_CODE);
    // An enrollment code lets the id take other_key without a token.
    const json enrolled = client.exchange(registration("810000001", other_key, "", code));
    ASSERT_TRUE(enrolled["ok"]) << enrolled.dump();
    EXPECT_FALSE(enrolled.value("device_token", "").empty());
    EXPECT_EQ(
        client.exchange(registration("810000002", test::random_public_key(), "", code))["error"],
        relay_wire::refused::ENROLLMENT_INVALID.text)
        << "single use";

    ASSERT_EQ(admin({"reset-device", "810000001"}).exit_code, 0);
    // After the reset the id accepts the original key again, without a token, even though
    // other_key was bound to it.
    EXPECT_TRUE(client.exchange(registration("810000001", key))["ok"])
        << "the administrator allowed the old key back";
    // An unknown id makes reset-device exit with 1.
    EXPECT_EQ(admin({"reset-device", "819999999"}).exit_code, 1);
}

TEST_F(RelayProgram, technician_with_mfa_changes_the_provisional_password_and_signs_in) {
    std::string token;
    // Login needs a registered controller computer. Its control connection is closed at once.
    control("820000001", test::random_public_key(), token)->close();

    const auto created = admin({"add-technician", "--username", "Ana@Example.com", "--display-name",
                                "Ana Souza", "--mfa"});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    const std::string provisional = test::line_value(created.out, "Senha provisória: ");
    const std::string uri = test::line_value(created.out, "MFA (TOTP): ");
    // rfind with position 0 succeeds only when the URI starts with that prefix.
    ASSERT_EQ(uri.rfind("otpauth://totp/", 0), 0U) << created.out;
    // Takes the 32 characters after "secret="; in base32 these decode to 20 bytes.
    const auto secret = base32_decode(uri.substr(uri.find("secret=") + 7, 32));
    ASSERT_TRUE(secret);
    // The relay runs in its own process, so codes are computed from the real clock in Unix
    // seconds.
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };

    json reply = login("820000001", "ana@example.com", provisional, "");
    EXPECT_FALSE(reply["ok"]);
    // Without a code the refusal mentions MFA; the match ignores letter case.
    EXPECT_NE(lower_ascii(reply.value("error", "")).find("mfa"), std::string::npos);

    const std::string otp = totp_code(*secret, now());
    reply = login("820000001", "ana@example.com", provisional, otp);
    // The provisional password with a valid code does not complete a sign-in. It only asks for a
    // password change.
    EXPECT_EQ(reply["must_change_password"], true) << reply.dump();

    reply = client.exchange({{"mode", "change_password"},
                             {"controller_id", "820000001"},
                             {"username", "ana@example.com"},
                             {"password", provisional},
                             {"otp", otp},
                             {"new_password", NEW_PASSWORD}});
    ASSERT_TRUE(reply["ok"]) << reply.dump();

    reply = login("820000001", " ANA@example.com ", NEW_PASSWORD, otp);
    ASSERT_TRUE(reply["ok"]) << reply.dump();
    EXPECT_EQ(reply["display_name"], "Ana Souza");
    // The access token lasts 900 seconds, which is 15 minutes.
    EXPECT_EQ(reply["expires_in"], 900);
    EXPECT_EQ(reply["must_change_password"], false);
    EXPECT_GE(reply.value("access_token", "").size(), 40U);

    // The code that completed the sign-in above cannot complete a second one.
    reply = login("820000001", "ana@example.com", NEW_PASSWORD, otp);
    EXPECT_EQ(reply["error"], relay_wire::refused::MFA_REUSED.text);
}

TEST_F(RelayProgram, tunnel_carries_megabytes_unchanged_both_ways) {
    // The technician's console.
    const std::string console_key = test::random_public_key();
    std::string console_token;
    // The console's computer is the controller_id used for sign-in and for the request below.
    control("830000001", console_key, console_token)->close();
    const auto created =
        admin({"add-technician", "--username", "bia", "--display-name", "Bia Lima"});
    const std::string provisional = test::line_value(created.out, "Senha provisória: ");
    ASSERT_TRUE(client
                    .exchange({{"mode", "change_password"},
                               {"controller_id", "830000001"},
                               {"username", "bia"},
                               {"password", provisional},
                               {"otp", ""},
                               {"new_password", NEW_PASSWORD}})
                    .value("ok", false));
    const std::string access = login("830000001", "bia", NEW_PASSWORD, "")["access_token"];

    // The computer being reached keeps its control connection and answers "incoming".
    const std::string host_key = test::random_public_key();
    std::string host_token;
    // This connection stays open; the relay sends the "incoming" message for a session on it.
    auto host_control = control("830000002", host_key, host_token);

    // 4 MiB is 4,194,304 bytes up and 16 MiB is 16,777,216 bytes down.
    constexpr std::size_t SIZE = 4 * 1024 * 1024;
    // More than the sockets on both sides of the relay hold: the host's last bytes are still on
    // their way when it closes.
    constexpr std::size_t DOWNLOAD_SIZE = 16 * 1024 * 1024;
    const Bytes upload = test::random_bytes_for_test(SIZE);
    const Bytes download = test::random_bytes_for_test(DOWNLOAD_SIZE);
    std::string host_received_digest;
    json incoming;
    json host_reply;
    // Plays the host: it waits for "incoming", opens a second connection naming the session with
    // its own credentials, echoes nothing, and answers with the download.
    std::thread host([&] {
        try {
            incoming = recv_control(*host_control);
            auto tunnel = client.connect();
            send_control(*tunnel, {{"mode", "host_tunnel"},
                                   {"session", incoming["session"]},
                                   {"id", "830000002"},
                                   {"public_key", host_key},
                                   {"device_token", host_token}});
            host_reply = recv_control(*tunnel);
            // Removes the read timeout, since moving megabytes can take longer than it allows.
            tunnel->set_timeout(std::nullopt);
            // The console's whole upload, then the end of its direction.
            Bytes received(SIZE + 1);
            std::size_t got = 0;
            for (;;) {
                const std::size_t n = tunnel->read_some(std::span(received).subspan(got));
                // Stops at end of stream, or before counting a read that would pass SIZE.
                if (n == 0 || got + n > SIZE) {
                    break;
                }
                got += n;
            }
            host_received_digest = test::sha256_hex(ByteView(received.data(), got));
            // The other direction is still open: the answer goes back, then the host hangs up.
            tunnel->write_all(download);
            // Closes right after writing, while part of the download is still travelling through
            // the relay.
            tunnel->close();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "host: " << error.what();
        }
    });

    auto tunnel = client.connect();
    send_control(*tunnel, {{"mode", "request"},
                           {"target", "830000002"},
                           {"controller_id", "830000001"},
                           {"access_token", access},
                           {"version", "2.2.0"}});
    const json reply = recv_control(*tunnel);
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    // The console learns the host's key and name from the relay's reply.
    EXPECT_EQ(reply["target_key"], host_key);
    EXPECT_EQ(reply["target_name"], "PC 830000002");
    tunnel->set_timeout(std::nullopt);
    tunnel->write_all(upload);
    // Ends the console's direction. This is what makes the host's read loop see n == 0.
    tunnel->shutdown_send();
    // A slow reader: the relay's writes toward the console are still in flight when the host
    // hangs up. Everything the host wrote must arrive, then the end.
    Bytes received(DOWNLOAD_SIZE + 1);
    std::size_t got = 0;
    for (;;) {
        // At most 64 KiB per read with a 500 µs pause after each. For 16 MiB that is at least 256
        // reads and 128 ms of pauses, enough to keep the relay's writes waiting.
        const std::size_t want = std::min<std::size_t>(64 * 1024, received.size() - got);
        const std::size_t n = tunnel->read_some(std::span(received).subspan(got, want));
        if (n == 0 || got + n > DOWNLOAD_SIZE) {
            break;
        }
        got += n;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Joined before any check, so the values the host thread wrote are complete.
    host.join();
    ASSERT_EQ(got, DOWNLOAD_SIZE) << "the tunnel lost the host's last bytes";
    received.resize(got);
    tunnel->close();

    // The host is told the session, the technician's display name, the controller id and the
    // console's key.
    EXPECT_EQ(incoming["session"], reply["session"]);
    EXPECT_EQ(incoming["controller"], "Bia Lima");
    EXPECT_EQ(incoming["controller_id"], "830000001");
    EXPECT_EQ(incoming["controller_key"], console_key);
    EXPECT_EQ(host_reply, json({{"ok", true}}));
    EXPECT_EQ(host_received_digest, test::sha256_hex(upload));
    EXPECT_EQ(test::sha256_hex(received), test::sha256_hex(download));

    // The session was used: a second tunnel for it, or one for a made-up session, is refused.
    for (const std::string& session : {incoming.value("session", ""), random_token(24)}) {
        EXPECT_EQ(client.exchange({{"mode", "host_tunnel"},
                                   {"session", session},
                                   {"id", "830000002"},
                                   {"public_key", host_key},
                                   {"device_token", host_token}})["error"],
                  relay_wire::refused::TUNNEL_UNKNOWN.text);
    }
    // No control connection is open for 830000009, so the request is refused as offline.
    EXPECT_EQ(client.exchange({{"mode", "request"},
                               {"target", "830000009"},
                               {"controller_id", "830000001"},
                               {"access_token", access},
                               {"version", "2.2.0"}})["error"],
              relay_wire::refused::TARGET_OFFLINE.text);
}

TEST_F(RelayProgram, access_log_takes_events_from_enrolled_computers_only) {
    const std::string key = test::random_public_key();
    std::string token;
    control("840000001", key, token)->close();
    // A computer reports an event with its id, key and token.
    json event = {{"mode", "audit"},
                  {"id", "840000001"},
                  {"public_key", key},
                  {"device_token", token},
                  {"session", "lan-abc"},
                  {"event", "file_transfer"},
                  {"detail", {{"direction", "to_client"}, {"phase", "finished"}, {"size", 42}}}};
    // The whole reply is exactly {"ok": true}.
    EXPECT_EQ(client.exchange(event), json({{"ok", true}}));
    event["device_token"] = "";
    EXPECT_EQ(client.exchange(event)["error"], relay_wire::refused::DEVICE_NOT_AUTHENTICATED.text);

    const auto log = admin({"show-log", "--limit", "5"});
    ASSERT_EQ(log.exit_code, 0);
    // The log prints device, event and session separated by tabs, and the detail as compact JSON.
    EXPECT_NE(log.out.find("840000001\tfile_transfer\tlan-abc"), std::string::npos) << log.out;
    EXPECT_NE(log.out.find("\"size\":42"), std::string::npos);
    // stop returns the process's exit code after SIGTERM.
    EXPECT_EQ(relay.stop(), 0) << "SIGTERM ends the server cleanly";
}

TEST_F(RelayProgram, listings_show_what_computers_chose_as_plain_text) {
    const std::string key = test::random_public_key();
    std::string token;
    json hostile = registration("850000001", key);
    // A colour, a window title, a cursor move, a bidirectional override, a C1 control and a
    // fake second line.
    hostile["name"] = "PC \x1b[31mvermelho\x1b]0;titulo\x07\x1b[2J\u202Eoculto\u0085\nlinha";
    hostile["version"] = "2.2\x1b[1A\t9.9";
    auto stream = client.connect();
    // Sent by hand rather than through control, because the name and version here are not the ones
    // registration builds.
    send_control(*stream, hostile);
    const json reply = recv_control(*stream);
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    token = reply.value("device_token", "");
    stream->close();
    EXPECT_TRUE(client
                    .exchange({{"mode", "audit"},
                               {"id", "850000001"},
                               {"public_key", key},
                               {"device_token", token},
                               {"session", "lan-x"},
                               {"event", "file_transfer"},
                               {"detail", {{"name", "a\x1b[8mb\u202Ec"}}}})
                    .value("ok", false));

    for (const auto& arguments : {std::vector<std::string>{"list-devices"},
                                  std::vector<std::string>{"show-log", "--limit", "5"}}) {
        const auto listed = admin(arguments);
        ASSERT_EQ(listed.exit_code, 0) << arguments[0];
        // Every byte must be at least 0x20, a tab or a newline. Bytes of 0x80 and above pass this
        // check, so the UTF-8 forms of U+202E (E2 80 AE) and U+0085 (C2 85) are searched for
        // separately below.
        for (const char c : listed.out) {
            const auto byte = static_cast<unsigned char>(c);
            EXPECT_TRUE(byte >= 0x20 || c == '\t' || c == '\n')
                << arguments[0] << " printed control byte " << int(byte) << ": " << listed.out;
        }
        EXPECT_EQ(listed.out.find("\xE2\x80\xAE"), std::string::npos) << "no bidi override";
        EXPECT_EQ(listed.out.find("\xC2\x85"), std::string::npos) << "no C1 line break";
    }
    const auto devices = admin({"list-devices"});
    // Each run of control or bidirectional characters, together with a neighbouring space, comes
    // out as a single space. "PC " followed by ESC gives "PC [31m", and "titulo" BEL ESC "[2J"
    // gives "titulo [2J".
    EXPECT_NE(devices.out.find("850000001\tPC [31mvermelho ]0;titulo [2J oculto linha\tclient"),
              std::string::npos)
        << devices.out;
    // The newline inside the name did not start a line of its own.
    EXPECT_EQ(std::count(devices.out.begin(), devices.out.end(), '\n'), 2)
        << "one line for the computer and the count";
}

TEST_F(RelayProgram, operator_commands_end_a_technicians_sign_ins_at_once) {
    std::string token;
    control("860000001", test::random_public_key(), token)->close();
    const auto created = admin({"add-technician", "--username", "caio", "--display-name", "Caio"});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    std::string password = test::line_value(created.out, "Senha provisória: ");
    // Each call turns the provisional password it is given into NEW_PASSWORD.
    const auto settle = [&](const std::string& provisional) {
        const json changed = client.exchange({{"mode", "change_password"},
                                              {"controller_id", "860000001"},
                                              {"username", "caio"},
                                              {"password", provisional},
                                              {"otp", ""},
                                              {"new_password", NEW_PASSWORD}});
        EXPECT_TRUE(changed.value("ok", false)) << changed.dump();
    };
    const auto signed_in = [&] {
        const json reply = login("860000001", "caio", NEW_PASSWORD, "");
        EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
        return reply.value("access_token", std::string());
    };
    const auto refresh = [&](const std::string& access) {
        return client.exchange(
            {{"mode", "refresh"}, {"controller_id", "860000001"}, {"access_token", access}});
    };
    settle(password);

    struct Case {
        std::vector<std::string> command;
        bool settles_again;  // a new provisional password comes out
    };
    // The cases run in this order against the same account. "CAIO" shows that reset-password
    // matches the username regardless of letter case.
    const Case cases[] = {
        {{"revoke-tokens", "--username", "caio"}, false},
        {{"reset-password", "--username", "CAIO"}, true},
        {{"disable-technician", "--username", "caio"}, false},
    };
    // Each case signs in afresh and proves refresh works. It then runs the command and expects the
    // same access token to be refused. After reset-password the new provisional password is
    // settled back, so the next sign-in works.
    for (const Case& c : cases) {
        const std::string access = signed_in();
        ASSERT_TRUE(refresh(access).value("ok", false)) << c.command[0];
        const auto ran = admin(c.command);
        ASSERT_EQ(ran.exit_code, 0) << c.command[0] << ": " << ran.err;
        EXPECT_EQ(refresh(access)["error"], relay_wire::refused::TOKEN_EXPIRED.text) << c.command[0];
        if (c.settles_again) {
            settle(test::line_value(ran.out, "Senha provisória: "));
        }
    }
    // The loop ended with the account disabled.
    EXPECT_EQ(login("860000001", "caio", NEW_PASSWORD, "")["error"], relay_wire::refused::ACCOUNT_DISABLED.text);
    // A disabled technician is still listed.
    EXPECT_NE(admin({"list-technicians"}).out.find("caio\tCaio"), std::string::npos);
    ASSERT_EQ(admin({"enable-technician", "--username", "caio"}).exit_code, 0);
    EXPECT_FALSE(signed_in().empty()) << "enabled again";

    // An unknown username makes each command exit with 1 and name the user on standard error.
    for (const char* command : {"revoke-tokens", "disable-technician", "enable-technician"}) {
        const auto unknown = admin({command, "--username", "ninguem"});
        EXPECT_EQ(unknown.exit_code, 1) << command;
        EXPECT_NE(unknown.err.find("ninguem não encontrado"), std::string::npos) << unknown.err;
    }
}

TEST_F(RelayProgram, operator_commands_remove_technicians_and_computers_and_revoke_codes) {
    std::string token;
    const std::string key = test::random_public_key();
    control("870000001", key, token)->close();
    const auto created = admin({"add-technician", "--username", "duda", "--display-name", "Duda"});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    settle_password("870000001", "duda", created.out);
    const std::string access = login("870000001", "duda", NEW_PASSWORD, "").value("access_token", "");
    ASSERT_FALSE(access.empty());

    // A removed technician's sign-in ends at once and the account is gone.
    ASSERT_EQ(admin({"delete-technician", "--username", "Duda"}).exit_code, 0);
    EXPECT_EQ(client.exchange({{"mode", "refresh"},
                               {"controller_id", "870000001"},
                               {"access_token", access}})["error"],
              relay_wire::refused::TOKEN_EXPIRED.text);
    // A deleted account is refused with the same text as bad credentials.
    EXPECT_EQ(login("870000001", "duda", NEW_PASSWORD, "")["error"], relay_wire::refused::BAD_CREDENTIALS.text);
    EXPECT_EQ(admin({"list-technicians"}).out.find("duda"), std::string::npos);
    EXPECT_EQ(admin({"delete-technician", "--username", "duda"}).exit_code, 1);

    // A removed computer's token stops working at once.
    const json event = {{"mode", "audit"},     {"id", "870000001"},   {"public_key", key},
                        {"device_token", token}, {"session", "lan-1"}, {"event", "file_transfer"},
                        {"detail", json::object()}};
    ASSERT_TRUE(client.exchange(event).value("ok", false));
    // Removing the computer invalidates its token right away.
    ASSERT_EQ(admin({"remove-device", "870000001"}).exit_code, 0);
    EXPECT_EQ(client.exchange(event)["error"], relay_wire::refused::DEVICE_NOT_AUTHENTICATED.text);
    EXPECT_EQ(admin({"list-devices"}).out.find("870000001"), std::string::npos);
    EXPECT_EQ(admin({"remove-device", "870000001"}).exit_code, 1);
    // An id made of quotes and SQL words is refused with 1.
    EXPECT_EQ(admin({"remove-device", "87'; DROP"}).exit_code, 1);

    // Codes are listed by reference, never by value; a revoked code no longer enrolls.
    const auto first = admin({"make-enrollment-code", "--expires-hours", "2"});
    const auto second = admin({"make-enrollment-code", "--expires-hours", "2"});
    const std::string code = test::line_value(first.out, "Código de cadastro: ");
    // The first 12 characters of the reference line.
    const std::string reference = test::line_value(first.out, "Referência: ").substr(0, 12);
    ASSERT_EQ(reference.size(), 12U) << first.out;
    const auto listed = admin({"list-enrollment-codes"});
    // Each code is listed by its reference, followed by a tab and its creation.
    EXPECT_NE(listed.out.find(reference + "\tcriado "), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find(code), std::string::npos) << "the code itself is never shown";
    EXPECT_NE(listed.out.find("2 código(s)"), std::string::npos);
    // A 4-character reference is refused. An 8-character one that matches no code is refused. An
    // 8-character prefix of a real reference revokes that code.
    EXPECT_EQ(admin({"revoke-enrollment-code", "12ab"}).exit_code, 1) << "too short";
    EXPECT_EQ(admin({"revoke-enrollment-code", "zzzzzzzz"}).exit_code, 1);
    ASSERT_EQ(admin({"revoke-enrollment-code", reference.substr(0, 8)}).exit_code, 0);
    // A revoked code stays in the listing.
    EXPECT_NE(admin({"list-enrollment-codes"}).out.find(reference + "\tcriado "),
              std::string::npos);
    auto stream = client.connect();
    send_control(*stream, registration("870000002", test::random_public_key(), "", code));
    EXPECT_EQ(recv_control(*stream)["error"], relay_wire::refused::ENROLLMENT_INVALID.text);
    const std::string other = test::line_value(second.out, "Código de cadastro: ");
    stream = client.connect();
    send_control(*stream, registration("870000003", test::random_public_key(), "", other));
    EXPECT_TRUE(recv_control(*stream).value("ok", false)) << "the other code still enrolls";
    // A code that was used is listed with the id of the computer it enrolled.
    EXPECT_NE(admin({"list-enrollment-codes"}).out.find("usado por 870000003"), std::string::npos);
}

TEST_F(RelayProgram, show_log_filters_and_writes_plain_json_lines) {
    const std::string key = test::random_public_key();
    std::string token;
    control("880000001", key, token)->close();
    const std::string other_key = test::random_public_key();
    std::string other_token;
    control("880000002", other_key, other_token)->close();
    const auto send = [&](const std::string& id, const std::string& device_key,
                          const std::string& device_token, const std::string& session,
                          const json& detail) {
        ASSERT_TRUE(client
                        .exchange({{"mode", "audit"},
                                   {"id", id},
                                   {"public_key", device_key},
                                   {"device_token", device_token},
                                   {"session", session},
                                   {"event", "file_transfer"},
                                   {"detail", detail}})
                        .value("ok", false));
    };
    send("880000001", key, token, "lan-a", {{"name", "a\x1b]0;x\x07\u202Eb\u0085"}});
    send("880000002", other_key, other_token, "lan-b", {{"size", 1}});
    send("880000002", other_key, other_token, "lan-c", {{"size", 2}});

    struct Filter {
        std::vector<std::string> arguments;
        std::vector<std::string> sessions;  // newest first
    };
    // Results come newest first, so lan-c precedes lan-b and a limit of 1 keeps lan-c. "1h" covers
    // the events just sent. A far-future --since, a far-past --until and an unknown technician
    // each give nothing.
    const Filter filters[] = {
        {{"--computer", "880000002"}, {"lan-c", "lan-b"}},
        {{"--session", "lan-a"}, {"lan-a"}},
        {{"--computer", "880000002", "--limit", "1"}, {"lan-c"}},
        {{"--since", "1h", "--computer", "880000001"}, {"lan-a"}},
        {{"--since", "2099-01-01"}, {}},
        {{"--until", "2000-01-01 00:00"}, {}},
        {{"--technician", "ninguem"}, {}},
    };
    for (const Filter& filter : filters) {
        // With --json each result is one JSON object per line.
        std::vector<std::string> arguments = {"show-log", "--json"};
        arguments.insert(arguments.end(), filter.arguments.begin(), filter.arguments.end());
        const auto shown = admin(arguments);
        ASSERT_EQ(shown.exit_code, 0) << shown.err;
        std::vector<std::string> sessions;
        std::size_t start = 0;
        // Collects each newline-terminated line's session in order. Empty output leaves the list
        // empty.
        while (start < shown.out.size()) {
            const std::size_t end = shown.out.find('\n', start);
            const json line = json::parse(shown.out.substr(start, end - start));
            sessions.push_back(line["session"]);
            start = end + 1;
        }
        EXPECT_EQ(sessions, filter.sessions) << ::testing::PrintToString(filter.arguments);
    }

    const auto all = admin({"show-log", "--json", "--session", "lan-a"});
    for (const char c : all.out) {
        const auto byte = static_cast<unsigned char>(c);
        // JSON output uses only printable ASCII and newlines, so controls and non-ASCII characters
        // appear as escapes.
        EXPECT_TRUE((byte >= 0x20 && byte < 0x7F) || c == '\n') << int(byte) << ": " << all.out;
    }
    const json line = json::parse(all.out);
    // Parsing the line restores the original string byte for byte.
    EXPECT_EQ(line["detail"]["name"], "a\x1b]0;x\x07\u202Eb\u0085") << "kept exactly, escaped";
    EXPECT_EQ(line["device"], "880000001");

    // An unknown word, 30 February, month 13, an unknown unit and an oversized span of days are
    // each refused with exit code 1.
    for (const char* bad : {"ontem", "2026-02-30", "2026-13-01", "12x", "99999999d"}) {
        const auto refused = admin({"show-log", "--since", bad});
        EXPECT_EQ(refused.exit_code, 1) << bad;
        EXPECT_NE(refused.err.find("Data inválida"), std::string::npos) << refused.err;
    }
}

TEST_F(RelayProgram, backup_copies_the_live_database_into_a_new_private_file) {
    std::string token;
    control("890000001", test::random_public_key(), token)->close();
    const auto copy = dir / "copia.db";
    const auto made = admin({"backup", "--to", copy.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // The copy is readable and writable by its owner only, with no other permission bits.
    EXPECT_EQ(std::filesystem::status(copy).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The copy is a working database for the program's own commands.
    const auto listed = test::run_relay({"list-devices", "--db", copy.string()});
    EXPECT_NE(listed.out.find("890000001"), std::string::npos) << listed.out;

    const auto size = std::filesystem::file_size(copy);
    const auto again = admin({"backup", "--to", copy.string()});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.err.find("já existe"), std::string::npos) << again.err;
    // The existing copy was not overwritten.
    EXPECT_EQ(std::filesystem::file_size(copy), size);
    // A destination whose directory does not exist is refused.
    const auto nowhere = admin({"backup", "--to", (dir / "falta" / "copia.db").string()});
    EXPECT_EQ(nowhere.exit_code, 1);
    // No leftover file whose name contains "parcial" remains in the directory.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find("parcial"), std::string::npos)
            << "no partial copy is left behind";
    }
}

// The relay-wide MFA policy and a new certificate reach a running server on SIGHUP; connections
// already open stay; a broken configuration is refused and the old one keeps serving.
TEST_F(RelayProgram, sighup_reloads_the_certificate_and_the_mfa_policy_without_dropping_anyone) {
    std::string token;
    control("891000001", test::random_public_key(), token)->close();
    std::string host_token;
    // Kept open across both reloads to show that open connections survive them.
    auto host = control("891000002", test::random_public_key(), host_token);
    const auto created = admin({"add-technician", "--username", "eva", "--display-name", "Eva"});
    settle_password("891000001", "eva", created.out);
    const std::string access = login("891000001", "eva", NEW_PASSWORD, "").value("access_token", "");
    ASSERT_FALSE(access.empty());

    const auto config_file = dir / "relay.json";
    // require-mfa edits the configuration file, names the technicians without MFA and ends their
    // sessions.
    const auto policy = test::run_relay({"require-mfa", "--config", config_file.string()});
    ASSERT_EQ(policy.exit_code, 0) << policy.err;
    EXPECT_NE(policy.out.find("Sem MFA (sessões encerradas; use reset-password --new-mfa): eva"),
              std::string::npos)
        << policy.out;
    EXPECT_EQ(client.exchange({{"mode", "refresh"},
                               {"controller_id", "891000001"},
                               {"access_token", access}})["error"],
              relay_wire::refused::TOKEN_EXPIRED.text);

    test::TempDir other_dir;
    // A second certificate set with its own CA, which the current client does not trust.
    const test::TestPki other = test::make_test_pki(other_dir.path());
    json config = json::parse(test::read_file(config_file));
    EXPECT_EQ(config["require_mfa"], true);
    config["cert_file"] = other.cert_file.string();
    config["key_file"] = other.key_file.string();
    test::write_file(config_file, config.dump(2));
    // The text returned by signal after SIGHUP is checked exactly.
    EXPECT_EQ(relay.signal(SIGHUP), "configuração recarregada");

    // The client that trusts only the old CA can no longer connect.
    EXPECT_THROW(client.connect(), std::exception) << "the old certificate is no longer served";
    const test::RelayClientForTest renewed(relay.port(), other.ca_file);
    EXPECT_TRUE(renewed.exchange({{"mode", "health"}}).value("ok", false));
    // The MFA policy also took effect with the reload: signing in without a code is refused.
    EXPECT_EQ(renewed.exchange({{"mode", "login"},
                                {"controller_id", "891000001"},
                                {"username", "eva"},
                                {"password", NEW_PASSWORD},
                                {"otp", ""}})["error"],
              relay_wire::refused::MFA_POLICY.text);
    send_control(*host, {{"type", "ping"}});
    EXPECT_EQ(recv_control(*host)["type"], "pong") << "an open connection outlives the reload";

    // Points the key at a file that does not exist.
    config["key_file"] = (dir / "sem-chave.pem").string();
    test::write_file(config_file, config.dump(2));
    EXPECT_EQ(relay.signal(SIGHUP).rfind("recarga recusada", 0), 0U);
    // After the refused reload, the previous configuration and the new certificate keep serving.
    EXPECT_TRUE(renewed.exchange({{"mode", "health"}}).value("ok", false));

    const std::string metrics = relay.signal(SIGUSR1);
    EXPECT_EQ(metrics.rfind("métricas: conexões=", 0), 0U) << metrics;
    // One computer counted: the host, whose control connection is still open.
    EXPECT_NE(metrics.find(" computadores=1 "), std::string::npos) << metrics;
    EXPECT_NE(metrics.find(" recusas="), std::string::npos) << metrics;
    EXPECT_EQ(relay.stop(), 0);
}

TEST_F(RelayProgram, check_tells_the_service_manager_whether_the_relay_serves) {
    const auto config_file = dir / "relay.json";
    json config = json::parse(test::read_file(config_file));
    // Makes check probe the port the running relay actually listens on.
    config["port"] = relay.port();
    test::write_file(config_file, config.dump(2));

    const auto healthy = test::run_relay({"check", "--config", config_file.string()});
    EXPECT_EQ(healthy.exit_code, 0) << healthy.err;
    // The test certificate lasts two days, which check reports as near its end.
    EXPECT_NE(healthy.out.find("aviso: certificado e chave; válido até "), std::string::npos)
        << "a certificate for two days is near its end: " << healthy.out;
    EXPECT_NE(healthy.out.find("ok: o servidor respondeu na porta"), std::string::npos);

    ASSERT_EQ(relay.stop(), 0);
    const auto stopped = test::run_relay({"check", "--config", config_file.string()});
    EXPECT_EQ(stopped.exit_code, 1);
    EXPECT_NE(stopped.err.find("falha: o servidor não aceita conexões"), std::string::npos)
        << stopped.err;

    // Breaks the configuration twice, with a missing key file and an unknown setting. The error
    // must name the setting.
    config["key_file"] = (dir / "sem-chave.pem").string();
    config["bogus"] = 1;
    test::write_file(config_file, config.dump(2));
    const auto broken = test::run_relay({"check", "--config", config_file.string()});
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_NE(broken.err.find("bogus"), std::string::npos) << broken.err;
}

}  // namespace
}  // namespace ondalume
