// The relay server library in-process, on a real TLS listener, with a clock the test moves:
// the time rules (token expiry, refresh, sign-in windows, pairing time limit) without sleeping.

#include <array>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internet/control_line.hpp"
#include "internet/relay_errors.hpp"
#include "protocol/errors.hpp"
#include "protocol/tcp_stream.hpp"
#include "security/crypto.hpp"
#include "server/accounts.hpp"
#include "internet/relay_wire.hpp"
#include "server/relay_log.hpp"
#include "server/relay_server.hpp"
#include "server/secrets.hpp"
#include "tests/server/relay_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume {
namespace {

using nlohmann::json;

// Every technician created by sign_in gets this password, so a login can be built without looking
// anything up.
constexpr const char* PASSWORD = "senha-definitiva-123";

// Polls a condition for up to 5 s (for state the relay changes on its own thread).
template <class Condition>
bool eventually_true(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The condition is checked before the deadline, so a true result on the last poll still
    // counts. The checks are 10 ms apart.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool mentions(const json& reply, const std::string& word) {
    // A reply without "error" gives an empty string and so false. Lowercasing lets a match ignore
    // the case of the relay's text.
    return lower_ascii(reply.value("error", std::string())).find(word) != std::string::npos;
}

// The token is the device token the relay issued at registration. The control stream is null when
// no connection was kept for the computer.
struct Computer {
    std::string id;
    std::string key;
    std::string token;
    std::unique_ptr<TlsStream> control;
};

class RelayServerInProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One throw-away PKI serves every test in the suite. It is created here and deleted in
        // reverse order in TearDownTestSuite.
        set_relay_log_enabled(false);
        pki_dir_ = new test::TempDir();
        pki_ = new test::TestPki(test::make_test_pki(pki_dir_->path()));
    }
    static void TearDownTestSuite() {
        delete pki_;
        delete pki_dir_;
    }

    // The manual clock starts at 1,700,000,000 s and moves only when a test calls advance.
    RelayServerInProcess() : clock(1'700'000'000) {
        config.listen_address = "127.0.0.1";
        // Port 0 lets the system pick a free port, which server->port() then reports to the
        // client.
        config.port = 0;
        config.cert_file = pki_->cert_file;
        config.key_file = pki_->key_file;
        config.db_path = dir / "relay.db";
        // A 0.5-second pairing limit keeps the unanswered-request test short.
        config.limits.pairing_timeout = 0.5;
        // The test keeps its own Store and AccountService on the same database file the server is
        // given. Technicians and audit entries can then be written or read directly.
        store = std::make_unique<Store>(config.db_path);
        accounts =
            std::make_unique<AccountService>(*store, clock, config.limits, PasswordCost::minimum);
        server = std::make_unique<RelayServer>(config, clock);
        server->start();
        client = std::make_unique<test::RelayClientForTest>(server->port(), pki_->ca_file);
    }

    ~RelayServerInProcess() override { server->stop(); }

    // The same store under a server with other limits.
    void restart() {
        // The old server is stopped before the new one starts. The client is rebuilt because the
        // new server may get another port from port 0. Changes made to config before this call
        // take effect, and the store keeps its data.
        server->stop();
        server = std::make_unique<RelayServer>(config, clock);
        server->start();
        client = std::make_unique<test::RelayClientForTest>(server->port(), pki_->ca_file);
    }

    // A plain TCP connection to the relay that never starts TLS.
    std::unique_ptr<TcpStream> raw_connection() const {
        return TcpStream::connect("127.0.0.1", server->port(), std::chrono::seconds(5));
    }

    // True when the relay ended the connection (end of stream or reset) within a few seconds.
    static bool closed_by_relay(Stream& stream) {
        // Whatever the relay still sends is drained. End of stream or a ConnectionError counts as
        // closed. Five seconds of silence raise TimeoutError, which counts as still open.
        stream.set_timeout(std::chrono::seconds(5));
        std::array<std::uint8_t, 4096> buffer{};
        try {
            while (stream.read_some(buffer) > 0) {
            }
            return true;
        } catch (const TimeoutError&) {
            return false;
        } catch (const ConnectionError&) {
            return true;
        }
    }

    json audit(const Computer& computer) {
        // A single audit line signed with the computer's ID, key and device token. A wrong token
        // lets tests check refusals.
        return client->exchange({{"mode", "audit"},
                                 {"id", computer.id},
                                 {"public_key", computer.key},
                                 {"device_token", computer.token},
                                 {"session", "lan-abc"},
                                 {"event", "file_transfer"},
                                 {"detail", {{"size", 1}}}});
    }

    Computer connect_computer(const std::string& id, bool keep_open = true) {
        // A fresh random key with empty device and enrollment tokens makes this a new
        // registration. The relay's reply supplies the token.
        Computer computer{id, test::random_public_key(), "", client->connect()};
        send_control(*computer.control, {{"mode", "control"},
                                         {"id", id},
                                         {"name", "PC " + id},
                                         {"role", "client"},
                                         {"version", "2.2.0"},
                                         {"public_key", computer.key},
                                         {"device_token", ""},
                                         {"enrollment_token", ""}});
        const json reply = recv_control(*computer.control);
        EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
        computer.token = reply.value("device_token", "");
        // Closing the control connection leaves the computer registered but offline. Consoles use
        // this, as do targets that must report TARGET_OFFLINE.
        if (!keep_open) {
            computer.control->close();
        }
        return computer;
    }

    // A technician with a definitive password, signed in on `controller`.
    std::string sign_in(const std::string& username, const std::string& controller) {
        // The account is added through the service, then given a hash of PASSWORD. The login below
        // then succeeds with an empty one-time code.
        const auto issued = accounts->add_technician(username, "Técnica " + username, false);
        store->set_password(store->find_technician(issued.username)->id,
                            AccountService::hash_password(PASSWORD, PasswordCost::minimum), false);
        const json reply = client->exchange({{"mode", "login"},
                                             {"controller_id", controller},
                                             {"username", username},
                                             {"password", PASSWORD},
                                             {"otp", ""}});
        EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
        // If the login fails, the EXPECT above records it and the empty token is returned.
        return reply.value("access_token", "");
    }

    json request(const std::string& controller, const std::string& token,
                 const std::string& target) {
        // One exchange on a fresh connection: the reply is either a refusal or, for an online
        // target, the pairing result.
        return client->exchange({{"mode", "request"},
                                 {"target", target},
                                 {"controller_id", controller},
                                 {"access_token", token},
                                 {"version", "2.2.0"}});
    }

    static test::TempDir* pki_dir_;
    static test::TestPki* pki_;
    // Each test gets its own folder and so its own database. This is why device IDs such as
    // 700000021 can repeat across tests.
    test::TempDir dir;
    RelayManualClock clock;
    ServerConfig config;
    std::unique_ptr<Store> store;
    std::unique_ptr<AccountService> accounts;
    std::unique_ptr<RelayServer> server;
    std::unique_ptr<test::RelayClientForTest> client;
};

test::TempDir* RelayServerInProcess::pki_dir_ = nullptr;
test::TestPki* RelayServerInProcess::pki_ = nullptr;

TEST_F(RelayServerInProcess, expired_access_token_is_refused_with_expirada) {
    const auto console = connect_computer("700000001", false);
    const std::string token = sign_in("ana", console.id);

    // The refresh below returns expires_in 900, so 901 seconds is one second past the token's
    // lifetime.
    clock.advance(901);
    const json refused = request(console.id, token, "700000002");
    EXPECT_FALSE(refused["ok"]);
    EXPECT_TRUE(mentions(refused, "expirada")) << refused.dump();
    // An expired token cannot be refreshed either, and the refusal names the same reason.
    EXPECT_TRUE(
        mentions(client->exchange(
                     {{"mode", "refresh"}, {"controller_id", console.id}, {"access_token", token}}),
                 "expirada"));
}

TEST_F(RelayServerInProcess, refresh_extends_the_token_and_logout_ends_it) {
    const auto console = connect_computer("700000011", false);
    const std::string token = sign_in("bia", console.id);

    // At t + 800 the token is still valid, and a refresh extends it to 900 seconds from that
    // moment, that is to t + 1700.
    clock.advance(800);
    const json refreshed = client->exchange(
        {{"mode", "refresh"}, {"controller_id", console.id}, {"access_token", token}});
    ASSERT_TRUE(refreshed["ok"]) << refreshed.dump();
    EXPECT_EQ(refreshed["expires_in"], 900);
    // The clock now reads t + 1000, past the original 900-second expiry but before the refreshed
    // one.
    clock.advance(200);  // past the expiry of the login itself
    EXPECT_EQ(request(console.id, token, "700000012")["error"], relay_wire::refused::TARGET_OFFLINE.text)
        << "the token still passes; only the target is missing";

    EXPECT_TRUE(client->exchange(
        {{"mode", "logout"}, {"controller_id", console.id}, {"access_token", token}})["ok"]);
    // After logout the same token is refused, although its refreshed lifetime has not ended.
    EXPECT_TRUE(mentions(request(console.id, token, "700000012"), "expirada"));
}

TEST_F(RelayServerInProcess, wrong_passwords_slow_their_source_without_locking_the_user_out) {
    const auto console = connect_computer("700000021", false);
    sign_in("caio", console.id);
    const json wrong = {{"mode", "login"},
                        {"controller_id", console.id},
                        {"username", "caio"},
                        {"password", "errada"},
                        {"otp", ""}};
    // Five wrong passwords from the test client's address, the default failures per user shown in
    // the config test.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(client->exchange(wrong)["error"], relay_wire::refused::BAD_CREDENTIALS.text);
    }
    json right = wrong;
    right["password"] = PASSWORD;
    EXPECT_EQ(client->exchange(right)["error"], relay_wire::refused::TOO_MANY_ATTEMPTS.text)
        << "this source waits, even with the right password";
    clock.advance(1);
    // One second later the same correct password is accepted, so the name itself was never locked.
    EXPECT_TRUE(client->exchange(right)["ok"]) << "after a delay of one second";
}

TEST_F(RelayServerInProcess, unanswered_request_is_refused_and_its_late_tunnel_too) {
    const auto console = connect_computer("700000031", false);
    // The host keeps its control connection open, because the "incoming" notice arrives on it.
    auto host = connect_computer("700000032");
    const std::string token = sign_in("duda", console.id);

    // A separate connection is kept for the request, because its reply only comes when pairing
    // ends.
    auto requester = client->connect();
    send_control(*requester, {{"mode", "request"},
                              {"target", host.id},
                              {"controller_id", console.id},
                              {"access_token", token},
                              {"version", "2.2.0"}});
    const json incoming = recv_control(*host.control);
    EXPECT_EQ(incoming["type"], "incoming");
    // The notice carries the display name sign_in gave the technician, and also the console's ID
    // and registered key.
    EXPECT_EQ(incoming["controller"], "Técnica duda");
    EXPECT_EQ(incoming["controller_id"], console.id);
    EXPECT_EQ(incoming["controller_key"], console.key);

    // The host never opens a tunnel, so the reply arrives once the 0.5-second pairing limit has
    // passed.
    const json reply = recv_control(*requester);  // after the 0.5 s pairing limit
    EXPECT_FALSE(reply["ok"]);
    EXPECT_EQ(reply["error"], relay_wire::refused::TARGET_NO_ANSWER.text);
    EXPECT_FALSE(mentions(reply, "expirada")) << "must not log the technician out";

    // The session that timed out is gone, so the host's late tunnel for it is refused.
    const json late = client->exchange({{"mode", "host_tunnel"},
                                        {"session", incoming["session"]},
                                        {"id", host.id},
                                        {"public_key", host.key},
                                        {"device_token", host.token}});
    EXPECT_EQ(late["error"], relay_wire::refused::TUNNEL_UNKNOWN.text);
}

TEST_F(RelayServerInProcess, newer_control_connection_replaces_the_older_one) {
    auto first = connect_computer("700000041");
    auto second = client->connect();
    // The same ID with the first connection's device token, sent on a new connection.
    send_control(*second, {{"mode", "control"},
                           {"id", first.id},
                           {"name", "PC"},
                           {"role", "client"},
                           {"version", "2.2.0"},
                           {"public_key", first.key},
                           {"device_token", first.token},
                           {"enrollment_token", ""}});
    EXPECT_TRUE(recv_control(*second)["ok"]);
    // The older control connection is closed by the relay, so reading from it throws.
    EXPECT_THROW(recv_control(*first.control), ConnectionError);

    // The surviving connection still works: a ping gets a pong.
    send_control(*second, {{"type", "ping"}});
    EXPECT_EQ(recv_control(*second)["type"], "pong");
}

TEST_F(RelayServerInProcess, malformed_first_lines_end_the_connection) {
    auto flood = client->connect();
    // The bytes exceed the line limit and contain no newline. The relay closes the connection
    // without answering.
    flood->write_all(Bytes(MAX_CONTROL_LINE + 10, 'x'));
    EXPECT_THROW(recv_control(*flood), ConnectionError) << "over-long: closed, no reply";

    auto garbage = client->connect();
    // A complete line that is not JSON also ends the connection.
    garbage->write_all(to_bytes("hello\n"));
    EXPECT_THROW(recv_control(*garbage), ConnectionError);

    // Valid JSON with an unknown mode gets a refusal reply instead of a dropped connection.
    EXPECT_EQ(client->exchange({{"mode", "teleport"}})["error"], relay_wire::refused::UNKNOWN_MODE.text);
}

// Every refusal carries its machine-readable code beside the text people read, so clients
// decide on the code; the text stays for clients that predate codes.
TEST_F(RelayServerInProcess, every_refusal_carries_its_code_beside_its_text) {
    const auto console = connect_computer("700000021", false);
    struct Case {
        json line;
        relay_wire::Refusal expected;
    };
    // Each line misses or spoils one field: a missing mode, an ID too short, a missing access
    // token, an unknown token, no device key, or a malformed public key.
    const Case cases[] = {
        {{{"mode", "teleport"}}, relay_wire::refused::UNKNOWN_MODE},
        {{{"id", console.id}}, relay_wire::refused::UNKNOWN_MODE},
        {{{"mode", "challenge"}, {"id", "12"}}, relay_wire::refused::INVALID_DEVICE},
        {{{"mode", "request"}, {"target", "1"}, {"controller_id", console.id}},
         relay_wire::refused::INVALID_MESSAGE},
        {{{"mode", "request"},
          {"target", "700000022"},
          {"controller_id", console.id},
          {"access_token", "nenhum"}},
         relay_wire::refused::TOKEN_EXPIRED},
        {{{"mode", "peer_key"},
          {"target", "700000022"},
          {"controller_id", console.id},
          {"access_token", "nenhum"}},
         relay_wire::refused::TOKEN_EXPIRED},
        {{{"mode", "refresh"}, {"controller_id", console.id}, {"access_token", "nenhum"}},
         relay_wire::refused::TOKEN_EXPIRED},
        {{{"mode", "host_tunnel"}, {"id", console.id}, {"session", "s"}, {"device_token", "x"}},
         relay_wire::refused::DEVICE_NOT_AUTHENTICATED},
        {{{"mode", "audit"}, {"id", console.id}, {"event", "session_end"}, {"session", "s"}},
         relay_wire::refused::DEVICE_NOT_AUTHENTICATED},
        {{{"mode", "control"}, {"id", "700000023"}, {"public_key", "não-é-chave"}},
         relay_wire::refused::INVALID_DEVICE},
    };
    for (const Case& c : cases) {
        // The whole reply must equal refusal_reply, so the reply carries no extra field.
        EXPECT_EQ(client->exchange(c.line), relay_wire::refusal_reply(c.expected)) << c.line.dump();
    }
}

TEST_F(RelayServerInProcess, client_verifies_the_certificate_names_this_server) {
    const auto port = server->port();
    try {
        // The CA is trusted, but the certificate does not carry the name asked for.
        TlsStream::connect("127.0.0.1", port, pki_->ca_file, std::chrono::seconds(5),
                           "relay.example.com");
        ADD_FAILURE() << "a certificate for another name was accepted";
    } catch (const ConnectionError& error) {
        EXPECT_NE(std::string(error.what()).find("não pertence a relay.example.com"),
                  std::string::npos)
            << error.what();
    }
    try {
        // With std::nullopt only the system store is used, and it does not hold the test CA.
        TlsStream::connect("127.0.0.1", port, std::nullopt, std::chrono::seconds(5), "localhost");
        ADD_FAILURE() << "the throw-away CA is not in the system store";
    } catch (const ConnectionError& error) {
        EXPECT_NE(std::string(error.what()).find("não confiável"), std::string::npos)
            << error.what();
    }
    try {
        // The error message must name the missing CA file.
        TlsStream::connect("127.0.0.1", port, dir / "missing.pem", std::chrono::seconds(5));
        ADD_FAILURE() << "a missing CA file was accepted";
    } catch (const ConnectionError& error) {
        EXPECT_NE(std::string(error.what()).find("missing.pem"), std::string::npos);
    }
    // The IP address entry of the certificate serves a connection by address.
    auto by_address = TlsStream::connect("127.0.0.1", port, pki_->ca_file, std::chrono::seconds(5));
    // A logout with an empty token is answered ok, which makes it a harmless probe that the
    // connection works.
    send_control(*by_address, {{"mode", "logout"}, {"controller_id", "1"}, {"access_token", ""}});
    EXPECT_TRUE(recv_control(*by_address)["ok"]);
}

TEST_F(RelayServerInProcess, tls_stream_time_limit_and_shutdown_end_a_blocked_read) {
    auto silent = client->connect();
    // The relay never sends on an unused connection, so this read can only end by its 200 ms
    // limit.
    silent->set_timeout(std::chrono::milliseconds(200));
    std::uint8_t byte = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(silent->read_some(std::span(&byte, 1)), TimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // A reader without a time limit returns once another thread shuts the stream down.
    silent->set_timeout(std::nullopt);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        silent->shutdown();
    });
    // shutdown from the other thread ends the blocked read with 0 bytes.
    EXPECT_EQ(silent->read_some(std::span(&byte, 1)), 0U);
    stopper.join();
    silent->close();
    // After close, a read throws instead of returning 0.
    EXPECT_THROW(silent->read_some(std::span(&byte, 1)), ConnectionError);

    // A frame header and its payload written as one: the line arrives whole, also when the
    // payload spans several TLS records.
    auto gathered = client->connect();
    // 40,000 bytes is more than the 16 KiB a TLS record can carry, so the payload spans at least
    // three records.
    const std::string padding(40000, 'p');
    const std::string head = "{\"mode\":\"logout\",";
    const std::string body = "\"pad\":\"" + padding + "\",\"controller_id\":\"1\"}\n";
    // The line is split across two buffers, and the relay must receive them as one line.
    gathered->write_all_gather(as_bytes(head), as_bytes(body));
    EXPECT_TRUE(recv_control(*gathered)["ok"]);
}

TEST_F(RelayServerInProcess, a_computer_that_sends_pings_without_reading_the_pongs_is_dropped) {
    auto flooder = connect_computer("700000051");
    auto neighbour = connect_computer("700000052");
    ASSERT_EQ(server->control_connections(), 2U);
    std::string pings;
    for (int i = 0; i < 4096; ++i) {
        // Each ping line is 16 bytes, so 4096 of them make 64 KiB per write. The 512 writes below
        // add up to 32 MiB.
        pings += "{\"type\":\"ping\"}\n";
    }
    // 32 MiB of pings, never reading an answer: the relay must give up on the connection
    // rather than keep the pongs it cannot deliver.
    bool write_failed = false;
    try {
        for (int i = 0; i < 512; ++i) {
            flooder.control->write_all(as_bytes(pings));
        }
    } catch (const ConnectionError&) {
        write_failed = true;
    }
    // The write may fail first, or the relay may close the connection while writes still succeed.
    // Either way, the next check requires the connection to end.
    EXPECT_TRUE(write_failed || closed_by_relay(*flooder.control));
    EXPECT_TRUE(closed_by_relay(*flooder.control));
    // The relay updates its count on its own thread, so the test polls.
    EXPECT_TRUE(eventually_true([&] { return server->control_connections() == 1U; }))
        << "only the reading neighbour stays";
    send_control(*neighbour.control, {{"type", "ping"}});
    EXPECT_EQ(recv_control(*neighbour.control)["type"], "pong");
}

TEST_F(RelayServerInProcess, connections_per_address_and_their_first_line_are_bounded) {
    // Two connections may be opening at once from one address, and three may be held. A connection
    // that sends nothing must close after 0.5 seconds.
    config.limits.max_opening_per_address = 2;
    config.limits.max_connections_per_address = 3;
    config.limits.first_line_timeout = 0.5;
    restart();

    // Plain TCP connections that never start TLS remain in the opening stage.
    auto idle_a = raw_connection();
    auto idle_b = raw_connection();
    // The pause lets the relay accept both before the third arrives, so the third is the one over
    // the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both accepted
    auto third = raw_connection();
    EXPECT_TRUE(closed_by_relay(*third)) << "a third silent connection from the same address";
    // The first two close only when the first-line limit runs out.
    EXPECT_TRUE(closed_by_relay(*idle_a)) << "silent past the first-line deadline";
    EXPECT_TRUE(closed_by_relay(*idle_b));

    std::vector<Computer> computers;
    for (const char* id : {"700000061", "700000062", "700000063"}) {
        computers.push_back(connect_computer(id));
    }
    EXPECT_EQ(server->control_connections(), 3U);
    // All three held places are taken by control connections, so a fourth connection fails.
    EXPECT_THROW(client->connect(), ConnectionError) << "the address holds its three";

    // Dropping the last Computer releases its stream, and the relay's count falls back to two.
    computers.pop_back();
    EXPECT_TRUE(eventually_true([&] { return server->control_connections() == 2U; }));
    EXPECT_TRUE(client->exchange({{"mode", "logout"}, {"controller_id", "1"}, {"access_token", ""}})
                    .value("ok", false))
        << "a closed connection frees its place";
}

TEST_F(RelayServerInProcess, a_signed_in_technician_learns_the_key_a_computer_registered_with) {
    const auto console = connect_computer("700000081", false);
    const auto host = connect_computer("700000082", false);
    const auto reset = connect_computer("700000083", false);
    // This computer's key may now be replaced, so peer_key must not vouch for it.
    ASSERT_TRUE(store->allow_key_reset(reset.id));
    const std::string token = sign_in("ana", console.id);
    const auto lookup = [&](const std::string& controller, const std::string& access,
                            const std::string& target) {
        return client->exchange({{"mode", "peer_key"},
                                 {"target", target},
                                 {"controller_id", controller},
                                 {"access_token", access},
                                 {"version", "2.2.0"}});
    };

    // The reply gives the key and the name ("PC " + ID) from the target's registration.
    const json known = lookup(console.id, token, host.id);
    ASSERT_TRUE(known.value("ok", false)) << known.dump();
    EXPECT_EQ(known["target_key"], host.key);
    EXPECT_EQ(known["target_name"], "PC " + host.id);

    struct Refused {
        std::string controller;
        std::string token;
        std::string target;
        const char* expected;
        const char* why;
    };
    // A bad token, and the console's token used as if it were the host's, are both refused as
    // expired. An unregistered ID or one whose key may be reset gets KEY_UNKNOWN. A malformed ID
    // gets INVALID_MESSAGE.
    const Refused refusals[] = {
        {console.id, "token-errado", host.id, relay_wire::refused::TOKEN_EXPIRED.text, "no sign-in"},
        {host.id, token, host.id, relay_wire::refused::TOKEN_EXPIRED.text, "a token of another computer"},
        {console.id, token, "700000089", relay_wire::refused::KEY_UNKNOWN.text, "never registered"},
        {console.id, token, reset.id, relay_wire::refused::KEY_UNKNOWN.text, "its key may be replaced"},
        {console.id, token, "7000", relay_wire::refused::INVALID_MESSAGE.text, "not an ID"},
    };
    for (const Refused& refused : refusals) {
        const json reply = lookup(refused.controller, refused.token, refused.target);
        EXPECT_FALSE(reply.value("ok", true)) << refused.why;
        EXPECT_EQ(reply.value("error", ""), refused.expected) << refused.why;
        // No refusal carries a key.
        EXPECT_FALSE(reply.contains("target_key")) << refused.why;
    }
}

TEST_F(RelayServerInProcess, access_log_entries_past_the_retention_leave_the_database) {
    const auto entry = [&](std::int64_t received_at, const std::string& session) {
        AuditEntry e;
        e.received_at = received_at;
        e.device_id = "700000091";
        e.session = session;
        e.event = "file_transfer";
        e.detail = "{}";
        store->add_audit(e);
    };
    // One entry is three days old. The other is 86,340 seconds old, one minute inside a one-day
    // retention.
    entry(clock.now() - 3 * 86400, "antiga");
    entry(clock.now() - 86400 + 60, "recente");
    const auto sessions = [&] {
        std::vector<std::string> out;
        for (const AuditEntry& e : store->recent_audit(10)) {
            out.push_back(e.session);
        }
        return out;
    };
    ASSERT_EQ(sessions().size(), 2U);

    // Retention takes effect for a server started with it, and the pruning is watched by polling.
    config.log_retention_days = 1;
    restart();
    EXPECT_TRUE(eventually_true([&] { return sessions() == std::vector<std::string>{"recente"}; }))
        << ::testing::PrintToString(sessions());
}

TEST_F(RelayServerInProcess, repeated_asks_are_refused_past_their_rate_until_the_minute_ends) {
    // Registrations, requests and audits are capped per minute, and each cap is small enough to
    // reach in a few calls.
    config.limits.registrations_per_address = 3;
    config.limits.requests_per_technician = 2;
    config.limits.requests_per_target = 3;
    config.limits.audits_per_device = 2;
    restart();

    // These three registrations use the address's allowance of three, so the fourth is refused.
    const auto console = connect_computer("700000071", false);
    const auto second_console = connect_computer("700000072", false);
    const auto host = connect_computer("700000073", false);
    auto refused = client->connect();
    send_control(*refused, {{"mode", "control"},
                            {"id", "700000074"},
                            {"name", "PC"},
                            {"role", "client"},
                            {"version", "2.2.0"},
                            {"public_key", test::random_public_key()},
                            {"device_token", ""},
                            {"enrollment_token", ""}});
    EXPECT_EQ(recv_control(*refused)["error"], relay_wire::refused::RATE_LIMITED.text) << "registrations";

    const std::string ana = sign_in("ana", console.id);
    const std::string bia = sign_in("bia", second_console.id);
    struct Ask {
        const std::string* token;
        const Computer* console;
        const char* expected;
        const char* why;
    };
    // The host is offline, so allowed requests get TARGET_OFFLINE. Bia's first is the target's
    // third request even after Ana's refused one. This shows that a refused request does not count
    // against the target.
    const Ask asks[] = {
        {&ana, &console, relay_wire::refused::TARGET_OFFLINE.text, "ana's first"},
        {&ana, &console, relay_wire::refused::TARGET_OFFLINE.text, "ana's second"},
        {&ana, &console, relay_wire::refused::RATE_LIMITED.text, "ana's third: per technician"},
        {&bia, &second_console, relay_wire::refused::TARGET_OFFLINE.text, "bia's first, the target's third"},
        {&bia, &second_console, relay_wire::refused::RATE_LIMITED.text, "the target's fourth"},
    };
    for (const Ask& ask : asks) {
        const json reply = request(ask.console->id, *ask.token, host.id);
        EXPECT_EQ(reply["error"], ask.expected) << ask.why;
        EXPECT_FALSE(mentions(reply, "expirada")) << ask.why << ": must not log the technician out";
    }

    Computer stranger{host.id, host.key, "token-errado", nullptr};
    // Three audits with a wrong token are refused before they can use the host's allowance of two.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(audit(stranger)["error"], relay_wire::refused::DEVICE_NOT_AUTHENTICATED.text);
    }
    EXPECT_TRUE(audit(host)["ok"]) << "failed attempts of others use none of its share";
    EXPECT_TRUE(audit(host)["ok"]);
    EXPECT_EQ(audit(host)["error"], relay_wire::refused::RATE_LIMITED.text);

    // Sixty seconds starts a new minute, and every allowance above is renewed: audit, request and
    // registration.
    clock.advance(60);
    EXPECT_TRUE(audit(host)["ok"]);
    EXPECT_EQ(request(console.id, ana, host.id)["error"], relay_wire::refused::TARGET_OFFLINE.text);
    EXPECT_TRUE(connect_computer("700000074", false).token.size() > 0);
}

TEST_F(RelayServerInProcess, a_new_token_goes_only_to_a_computer_that_signs_the_challenge) {
    // Registration now requires a signature over the relay's challenge.
    config.require_key_proof = true;
    restart();
    const std::string id = "700000081";
    const Ed25519PrivateKey private_key = Ed25519PrivateKey::generate();
    const Key32 public_raw = private_key.public_raw();
    const std::string key = base64url_encode(public_raw);
    const auto challenge_for = [&](const std::string& for_id) {
        const json reply = client->exchange({{"mode", "challenge"}, {"id", for_id}});
        EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
        return reply.value("challenge", std::string());
    };
    const auto signed_by = [&](const Ed25519PrivateKey& signer, const std::string& challenge) {
        // The signed message joins the ID, the key and the challenge, so a proof fits only one
        // computer, one key and one challenge.
        return base64url_encode(signer.sign(as_bytes(key_proof_message(id, key, challenge))));
    };
    const auto registration = [&](const std::string& challenge, const std::string& proof,
                                  const std::string& token = "") {
        json line = {{"mode", "control"},     {"id", id},
                     {"name", "PC"},          {"role", "client"},
                     {"version", "2.2"},      {"public_key", key},
                     {"device_token", token}, {"enrollment_token", ""}};
        // The challenge and the proof are sent only together. The "no proof" case therefore sends
        // neither field.
        if (!proof.empty()) {
            line["challenge"] = challenge;
            line["key_proof"] = proof;
        }
        return client->exchange(line);
    };

    // A new registration without proof is refused and gets no token.
    EXPECT_EQ(registration("", "")["error"], relay_wire::refused::KEY_PROOF_REQUIRED.text);
    const std::string first = challenge_for(id);
    const json registered = registration(first, signed_by(private_key, first));
    ASSERT_TRUE(registered.value("ok", false)) << registered.dump();
    const std::string token = registered["device_token"];

    // Someone who knows the ID and the public key (both public) while the computer has not
    // used its token yet.
    const Ed25519PrivateKey stranger = Ed25519PrivateKey::generate();
    const std::string other_id_challenge = challenge_for("700000082");
    struct Case {
        const char* what;
        std::string challenge;
        std::string proof;
        const char* error;
    };
    const std::string fresh = challenge_for(id);
    const Case cases[] = {
        {"no proof", "", "", relay_wire::refused::KEY_PROOF_REQUIRED.text},
        {"signed by another key", fresh, signed_by(stranger, fresh), relay_wire::refused::KEY_PROOF_INVALID.text},
        {"a used challenge", first, signed_by(private_key, first), relay_wire::refused::KEY_PROOF_INVALID.text},
        {"another computer's challenge", other_id_challenge,
         signed_by(private_key, other_id_challenge), relay_wire::refused::KEY_PROOF_INVALID.text},
        {"an invented challenge", "inventado", signed_by(private_key, "inventado"),
         relay_wire::refused::KEY_PROOF_INVALID.text},
        {"not a signature", fresh, "AAAA", relay_wire::refused::KEY_PROOF_INVALID.text},
    };
    for (const Case& c : cases) {
        const json reply = registration(c.challenge, c.proof);
        EXPECT_EQ(reply["error"], c.error) << c.what;
        EXPECT_FALSE(reply.contains("device_token")) << c.what;
    }

    // With its existing device token the computer needs no challenge, and the reply carries no new
    // token.
    const json with_token = registration("", "", token);
    EXPECT_TRUE(with_token.value("ok", false)) << "its own token needs no proof";
    EXPECT_FALSE(with_token.contains("device_token"));
}

TEST_F(RelayServerInProcess, the_relay_logs_who_asked_for_which_computer_and_what_went_through) {
    const auto console = connect_computer("700000091", false);
    auto host = connect_computer("700000092");
    const auto stranger = connect_computer("700000093", false);
    const std::string token = sign_in("eva", console.id);
    // A failed login with a wrong password after the successful one, so the log holds both
    // results.
    client->exchange({{"mode", "login"},
                      {"controller_id", console.id},
                      {"username", "eva"},
                      {"password", "errada"},
                      {"otp", ""}});

    auto requester = client->connect();
    send_control(*requester, {{"mode", "request"},
                              {"target", host.id},
                              {"controller_id", console.id},
                              {"access_token", token},
                              {"version", "2.2.0"}});
    const json incoming = recv_control(*host.control);
    const std::string session = incoming["session"];
    auto host_end = client->connect();
    send_control(*host_end, {{"mode", "host_tunnel"},
                             {"session", session},
                             {"id", host.id},
                             {"public_key", host.key},
                             {"device_token", host.token}});
    ASSERT_TRUE(recv_control(*host_end)["ok"]);
    ASSERT_TRUE(recv_control(*requester)["ok"]);
    requester->write_all(Bytes(1000, 'a'));
    std::array<std::uint8_t, 1000> got{};
    std::size_t received = 0;
    // read_some may return fewer bytes than requested, so the span advances until all 1000 bytes
    // have arrived.
    while (received < got.size()) {
        received += host_end->read_some(std::span(got).subspan(received));
    }
    host_end->write_all(Bytes(10, 'b'));
    // When the requester closes its end, the relay must close the host's end as well.
    requester->close();
    EXPECT_TRUE(closed_by_relay(*host_end));

    const auto has = [&](const std::string& device, const std::string& event,
                         const std::string& in_session, const json& detail) {
        // Every match also requires the technician "eva", including the host's entries. A detail
        // that does not parse never equals the expected JSON.
        for (const AuditEntry& e : store->recent_audit(100)) {
            if (e.device_id == device && e.event == event && e.session == in_session &&
                e.technician == "eva" && json::parse(e.detail, nullptr, false) == detail) {
                return true;
            }
        }
        return false;
    };
    // The tunnel's end is logged on the relay's own thread, so the test polls. Each side's count
    // is the bytes that side sent: 1000 and 10.
    EXPECT_TRUE(eventually_true([&] {
        return has(console.id, "relay_tunnel_end", session, {{"bytes_sent", 1000}}) &&
               has(host.id, "relay_tunnel_end", session, {{"bytes_sent", 10}});
    }));
    EXPECT_TRUE(has(console.id, "relay_login", "", {{"result", "aceito"}}));
    EXPECT_TRUE(has(console.id, "relay_login", "", {{"result", relay_wire::refused::BAD_CREDENTIALS.text}}));
    EXPECT_TRUE(
        has(console.id, "relay_request", session, {{"target", host.id}, {"result", "notified"}}));
    EXPECT_TRUE(has(host.id, "relay_tunnel_open", session, {{"controller_id", console.id}}));

    // Only the two ends write into the session, and nobody signs as the relay.
    json event = {{"mode", "audit"},
                  {"id", stranger.id},
                  {"public_key", stranger.key},
                  {"device_token", stranger.token},
                  {"session", session},
                  {"event", "session_end"},
                  {"detail", json::object()}};
    // A computer that is neither end of the relayed session cannot write into it.
    EXPECT_EQ(client->exchange(event)["error"], relay_wire::refused::SESSION_NOT_YOURS.text);
    event["session"] = "lan-de-outra-dupla";
    event["event"] = "relay_login";
    // Event names beginning with relay_ belong to the relay, so a computer's audit using one is
    // refused.
    EXPECT_EQ(client->exchange(event)["error"], relay_wire::refused::INVALID_MESSAGE.text);
    event["event"] = "session_end";
    EXPECT_TRUE(client->exchange(event)["ok"]) << "a session of its own";
    event["id"] = host.id;
    event["public_key"] = host.key;
    event["device_token"] = host.token;
    event["session"] = session;
    // The host is an end of the relayed session, so its entry is accepted.
    EXPECT_TRUE(client->exchange(event)["ok"]) << "an end of the relayed session";
}

}  // namespace
}  // namespace ondalume
