// The control connection against the real ondalume-relay: registration and the device token,
// enrollment codes, certificate checks, the CA file beside the shipped configuration, keep-alive
// and the back-off between attempts.

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internet/control_line.hpp"
#include "internet/relay_client.hpp"
#include "internet/relay_errors.hpp"
#include "internet/relay_wire.hpp"
#include "protocol/errors.hpp"
#include "protocol/name_resolution.hpp"
#include "protocol/tcp_stream.hpp"
#include "security/secret_store.hpp"
#include "tests/internet/relay_fixture.hpp"

namespace ondalume {
namespace {

using nlohmann::json;
using test::Installation;
namespace fs = std::filesystem;

const std::string READY = std::string(RELAY_STATUS_READY) + " [online]";

class RelayControl : public ::testing::Test {
protected:
    const test::RelayPki& pki = test::shared_relay_pki();
    test::TempDir server_dir;
};

TEST_F(RelayControl, registers_and_keeps_the_issued_device_token_with_the_identity) {
    // A relay that issues tokens only to computers that sign its challenge with their key.
    test::RelayServerProcess relay(server_dir.path(), pki, {{"require_key_proof", true}});
    Installation home(Installation::relay_config(relay.port(), pki.ca_file));
    RelayClient& client = home.client();
    EXPECT_EQ(client.status_detail(), RELAY_DETAIL_UNAVAILABLE);
    client.start();
    ASSERT_TRUE(home.events.wait_for(READY)) << client.status_detail();
    EXPECT_EQ(home.events.statuses(), (std::vector<std::string>{RELAY_STATUS_CONNECTING, READY}));
    EXPECT_TRUE(client.is_ready());
    EXPECT_EQ(client.status_detail(), RELAY_DETAIL_READY);

    const std::string token = client.device_token();
    ASSERT_FALSE(token.empty());
    const DeviceIdentity reloaded = load_or_create_identity(
        home.data.path(), make_key_file_store(home.data / "keys" / "data.key"));
    EXPECT_EQ(reloaded.device_token, token) << "stored durably at once";
    const auto listed = relay.admin({"list-devices"});
    EXPECT_NE(listed.out.find(home.identity.device_id + "\tPC " + home.identity.device_id),
              std::string::npos)
        << listed.out;

    // The next start presents the token and keeps it.
    client.stop();
    home.destroy_client();
    RelayClient& again = home.client();
    again.start();
    ASSERT_TRUE(home.events.wait_for(READY, 2)) << again.status_detail();
    EXPECT_EQ(again.device_token(), token);
}

TEST_F(RelayControl, enrollment_code_is_kept_protected_until_the_relay_takes_it) {
    test::RelayServerProcess relay(server_dir.path(), pki, {{"require_enrollment", true}});
    Installation home(Installation::relay_config(relay.port(), pki.ca_file));
    RelayClient& client = home.client();
    client.start();
    ASSERT_TRUE(home.events.wait_for(RELAY_STATUS_OFFLINE));
    EXPECT_EQ(client.status_detail(), "Computador não cadastrado. Informe um código de cadastro.");
    EXPECT_FALSE(client.is_ready());

    const std::string code = relay.make_enrollment_code();
    ASSERT_GE(code.size(), MIN_ENROLLMENT_TOKEN);
    for (const std::string& bad : {std::string(23, 'a'), "   " + std::string(23, 'b') + "  "}) {
        try {
            client.set_enrollment_token(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const RelayError& error) {
            EXPECT_STREQ(error.what(), RELAY_ENROLLMENT_INVALID);
        }
    }
    EXPECT_FALSE(fs::exists(home.writable_config));

    client.set_enrollment_token("  " + code + "\n");
    const json saved = json::parse(test::read_file(home.writable_config));
    EXPECT_EQ(saved["enrollment_token"].get<std::string>().rfind("keyfile:", 0), 0U);
    EXPECT_EQ(test::read_file(home.writable_config).find(code), std::string::npos);

    // The next attempt, after the back-off, presents the code.
    ASSERT_TRUE(home.clock.await_waiters(2));
    home.clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(home.events.wait_for(READY)) << client.status_detail();
    EXPECT_FALSE(client.device_token().empty());
    EXPECT_EQ(client.config()["enrollment_token"], "");
    const RelayConfig reloaded =
        load_relay_config(home.shipped_config, home.writable_config, home.identity.secrets.get());
    EXPECT_EQ(reloaded["enrollment_token"], "") << "the used code is blanked on disk too";

    // A code given while registered makes the client reconnect at once and present it; the
    // relay takes it and issues a new device token.
    const std::string first_token = client.device_token();
    client.set_enrollment_token(relay.make_enrollment_code());
    ASSERT_TRUE(home.events.wait_for(RELAY_STATUS_OFFLINE, 2));
    ASSERT_TRUE(home.clock.await_waiters(2));
    home.clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(home.events.wait_for(READY, 2)) << client.status_detail();
    EXPECT_NE(client.device_token(), first_token);
    EXPECT_EQ(client.config()["enrollment_token"], "");
}

TEST_F(RelayControl, refuses_a_relay_that_cannot_prove_its_name_or_a_forbidden_setting) {
    test::RelayServerProcess relay(server_dir.path(), pki);
    struct Case {
        json extra;
        std::string detail;
    };
    const Case cases[] = {
        {{{"server_name", "outro.example"}}, "não pertence a outro.example"},
        {{{"ca_file", ""}}, "autoridade certificadora não confiável"},
        {{{"ca_file", "faltando.pem"}}, "Não foi possível carregar as autoridades"},
        {{{"tls", false}}, RELAY_TLS_BLOCKED},
        {{{"host", "Seu_Servidor.example"}}, RELAY_CONFIGURE_HOST},
    };
    for (const auto& c : cases) {
        Installation home(Installation::relay_config(relay.port(), pki.ca_file, c.extra));
        RelayClient& client = home.client();
        client.start();
        ASSERT_TRUE(home.events.wait_for(RELAY_STATUS_OFFLINE)) << c.extra.dump();
        EXPECT_NE(client.status_detail().find(c.detail), std::string::npos)
            << c.extra.dump() << ": " << client.status_detail();
        EXPECT_EQ(home.events.statuses(),
                  (std::vector<std::string>{RELAY_STATUS_CONNECTING, RELAY_STATUS_OFFLINE}));
        EXPECT_FALSE(client.is_ready());
        EXPECT_TRUE(client.device_token().empty());
    }
    const auto listed = relay.admin({"list-devices"});
    EXPECT_EQ(listed.out.find("PC "), std::string::npos) << "nobody registered: " << listed.out;
}

TEST_F(RelayControl, finds_the_ca_file_beside_the_shipped_configuration) {
    test::RelayServerProcess relay(server_dir.path(), pki);
    Installation home(json{{"enabled", false}});
    fs::copy_file(pki.ca_file, home.resources / "relay-ca.pem");
    // The writable copy is read first; its relative CA file exists only next to the shipped one.
    test::write_file(home.writable_config,
                     Installation::relay_config(relay.port(), "relay-ca.pem").dump(2));
    RelayClient& client = home.client();
    EXPECT_TRUE(client.enabled());
    client.start();
    ASSERT_TRUE(home.events.wait_for(READY)) << client.status_detail();
}

TEST_F(RelayControl, pings_keep_a_quiet_control_connection_registered) {
    // A relay that cuts control connections after 2 s without a line.
    test::RelayServerProcess relay(server_dir.path(), pki,
                                   {{"limits", {{"control_idle_timeout", 2.0}}}});
    Installation home(Installation::relay_config(relay.port(), pki.ca_file));
    RelayClient& client = home.client();
    client.start();
    ASSERT_TRUE(home.events.wait_for(READY));

    // Without time passing for the client, it never pings, and the relay cuts it.
    ASSERT_TRUE(home.events.wait_for(RELAY_STATUS_OFFLINE, 1, std::chrono::seconds(10)));
    ASSERT_TRUE(home.clock.await_waiters(2));
    home.clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(home.events.wait_for(READY, 2));

    // With 15 s passing every 300 ms, the client pings after each silence and stays registered
    // well past the relay's limit.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4500);
    while (std::chrono::steady_clock::now() < until) {
        home.clock.advance(std::chrono::seconds(15));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(home.events.count(RELAY_STATUS_OFFLINE), 1U) << client.status_detail();
    EXPECT_EQ(home.events.count(READY), 2U);
    EXPECT_TRUE(client.is_ready());
}

TEST(RelayControlBackoff, waits_grow_by_1_7_up_to_15_seconds) {
    std::uint16_t closed_port = 0;
    {
        TcpListener probe("127.0.0.1", 0);
        closed_port = probe.port();
    }
    Installation home(Installation::relay_config(closed_port, test::shared_relay_pki().ca_file));
    RelayClient& client = home.client();
    client.start();
    const double waits[] = {1.0, 1.7, 2.89, 4.913, 8.3521, 14.19857, 15.0, 15.0};
    std::size_t attempts = 1;
    for (const double wait : waits) {
        ASSERT_TRUE(home.events.wait_for(RELAY_STATUS_OFFLINE, attempts));
        ASSERT_TRUE(home.clock.await_waiters(2));  // the control loop and the event loop
        const auto exact = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(wait));
        home.clock.advance(exact - std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        EXPECT_EQ(home.events.count(RELAY_STATUS_CONNECTING), attempts) << "early after " << wait;
        home.clock.advance(std::chrono::milliseconds(2));
        ++attempts;
        ASSERT_TRUE(home.events.wait_for(RELAY_STATUS_CONNECTING, attempts)) << wait;
    }
    EXPECT_NE(client.status_detail().find("Não foi possível conectar"), std::string::npos)
        << client.status_detail();
}

// The lines themselves, against a scripted relay on a plain socket (laboratory mode): what the
// registration says, the exact ping, "incoming" notices with missing fields, and a tunnel whose
// stream starts in the same packet as the reply.
TEST(RelayControlWire, speaks_the_control_lines_and_hands_over_the_tunnel_unread) {
    TcpListener relay("127.0.0.1", 0);
    Installation home(json{{"enabled", true},
                           {"host", "127.0.0.1"},
                           {"port", std::to_string(relay.port())},
                           {"tls", false},
                           {"allow_insecure_dev", true}},
                      "technician");
    std::mutex mutex;
    std::vector<std::string> handed;
    std::string stream_start;
    RelayClient& client =
        home.client([&](std::unique_ptr<Stream> tunnel, const std::string& origin,
                        const std::optional<std::string>& key, const std::string& name,
                        const std::string& id, const std::string& session) {
            std::uint8_t bytes[5] = {};
            std::size_t got = 0;
            while (got < sizeof bytes) {
                const std::size_t n = tunnel->read_some(std::span(bytes).subspan(got));
                if (n == 0) {
                    break;
                }
                got += n;
            }
            std::lock_guard lock(mutex);
            handed = {origin, key.value_or("(nenhuma)"), name, id, session};
            stream_start.assign(reinterpret_cast<const char*>(bytes), got);
        });
    client.start();

    // Without a device token the client first asks for a challenge to sign; this relay is of
    // the kind that knows no such mode, so the registration goes without a proof.
    auto asked = relay.accept(std::chrono::seconds(10));
    ASSERT_TRUE(asked);
    EXPECT_EQ(recv_control(*asked), json({{"mode", "challenge"}, {"id", home.identity.device_id}}));
    send_control(*asked, {{"ok", false}, {"error", "Operação desconhecida."}});
    asked->close();

    auto control = relay.accept(std::chrono::seconds(10));
    ASSERT_TRUE(control);
    const json registration = recv_control(*control);
    EXPECT_EQ(registration, json({{"mode", "control"},
                                  {"id", home.identity.device_id},
                                  {"name", "PC " + home.identity.device_id},
                                  {"role", "technician"},
                                  {"version", "2.2.0"},
                                  {"public_key", home.identity.public_key()},
                                  {"device_token", ""},
                                  {"enrollment_token", ""}}));
    send_control(*control, {{"ok", true}, {"device_token", "token-do-relay"}});
    ASSERT_TRUE(home.events.wait_for(READY));
    EXPECT_EQ(client.device_token(), "token-do-relay");

    // Silence for 15 s on the client's clock: exactly one ping.
    ASSERT_TRUE(home.clock.await_waiters(2));  // keep-alive and event loop
    home.clock.advance(std::chrono::seconds(15));
    control->set_timeout(std::chrono::seconds(10));
    std::string ping(16, '\0');
    std::size_t got = 0;
    while (got < ping.size()) {
        const std::size_t n = control->read_some(
            std::span(reinterpret_cast<std::uint8_t*>(ping.data()) + got, ping.size() - got));
        ASSERT_GT(n, 0U);
        got += n;
    }
    EXPECT_EQ(ping, "{\"type\":\"ping\"}\n");

    // An incoming notice without a session is ignored; one without a technician name opens
    // the tunnel for "Técnico".
    send_control(*control, {{"type", "pong"}});
    send_control(*control, {{"type", "incoming"}, {"controller", "Ana"}});
    send_control(*control,
                 {{"type", "incoming"}, {"session", "s-1"}, {"controller_id", "111222333"}});
    auto tunnel = relay.accept(std::chrono::seconds(10));
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(recv_control(*tunnel), json({{"mode", "host_tunnel"},
                                           {"session", "s-1"},
                                           {"id", home.identity.device_id},
                                           {"public_key", home.identity.public_key()},
                                           {"device_token", "token-do-relay"}}));
    const std::string reply_and_stream = "{\"ok\":true}\nHELLO";
    tunnel->write_all(std::span(reinterpret_cast<const std::uint8_t*>(reply_and_stream.data()),
                                reply_and_stream.size()));
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard lock(mutex);
        return !handed.empty();
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(handed, (std::vector<std::string>{"Internet • Técnico", "(nenhuma)", "Técnico",
                                                "111222333", "s-1"}));
    EXPECT_EQ(stream_start, "HELLO");
    EXPECT_FALSE(relay.accept(std::chrono::milliseconds(100))) << "one tunnel only";
}

// A relay that takes the ping and never answers: the client gives up on the connection 10 s
// later (on its clock) and registers again, instead of staying "ready" until TCP notices.
TEST(RelayControlWire, a_ping_without_an_answer_ends_the_connection_and_registers_again) {
    TcpListener relay("127.0.0.1", 0);
    Installation home(json{{"enabled", true},
                           {"host", "127.0.0.1"},
                           {"port", std::to_string(relay.port())},
                           {"tls", false},
                           {"allow_insecure_dev", true}});
    home.identity.device_token = "token-antigo";
    RelayClient& client = home.client();
    client.start();
    auto control = relay.accept(std::chrono::seconds(10));
    ASSERT_TRUE(control);
    EXPECT_EQ(recv_control(*control)["mode"], "control");
    send_control(*control, {{"ok", true}});
    ASSERT_TRUE(home.events.wait_for(READY));

    ASSERT_TRUE(home.clock.await_waiters(2));
    home.clock.advance(std::chrono::seconds(15));
    control->set_timeout(std::chrono::seconds(10));
    EXPECT_EQ(recv_control(*control)["type"], "ping");

    ASSERT_TRUE(home.clock.await_waiters(2));
    home.clock.advance(std::chrono::seconds(9));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(client.is_ready()) << "still within the answer's time";
    home.clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(home.events.wait_for(RELAY_STATUS_OFFLINE, 1, std::chrono::seconds(10)));
    EXPECT_THROW(recv_control(*control), ConnectionError) << "the client closed it";

    ASSERT_TRUE(home.clock.await_waiters(2));
    home.clock.advance(std::chrono::seconds(1));
    auto again = relay.accept(std::chrono::seconds(10));
    ASSERT_TRUE(again) << "registers again after the back-off";
    EXPECT_EQ(recv_control(*again)["device_token"], "token-antigo");
}

// The key look-up against a scripted relay: the exact line, and every answer that cannot vouch
// for a key (an older relay that knows no such exchange, a malformed key, silence) leaves the
// first contact as it was, without an exception; an expired sign-in also ends the login.
// A relay played by the test over plain TCP, and a technician console that registered with it;
// every later exchange is scripted by the test itself.
struct ScriptedRelay {
    TcpListener listener{"127.0.0.1", 0};
    Installation home{json{{"enabled", true},
                           {"host", "127.0.0.1"},
                           {"port", std::to_string(listener.port())},
                           {"tls", false},
                           {"allow_insecure_dev", true}},
                      "technician"};
    std::unique_ptr<Stream> control;

    ScriptedRelay() { home.identity.device_token = "token-antigo"; }

    void register_console() {
        home.client().start();
        control = listener.accept(std::chrono::seconds(10));
        ASSERT_TRUE(control);
        EXPECT_EQ(recv_control(*control)["mode"], "control");
        send_control(*control, {{"ok", true}});
        ASSERT_TRUE(home.events.wait_for(READY));
    }
};

TEST(RelayControlWire, a_key_look_up_trusts_only_a_well_formed_key) {
    ScriptedRelay scripted_relay;
    TcpListener& relay = scripted_relay.listener;
    Installation& home = scripted_relay.home;
    RelayClient& client = home.client();
    EXPECT_FALSE(client.lookup_peer_key("123456789")) << "not ready: nothing is asked";
    scripted_relay.register_console();
    EXPECT_FALSE(client.lookup_peer_key("123456789")) << "nobody signed in: nothing is asked";
    EXPECT_FALSE(relay.accept(std::chrono::milliseconds(50)));

    std::thread sign_in([&] {
        auto line = relay.accept(std::chrono::seconds(10));
        ASSERT_TRUE(line);
        EXPECT_EQ(recv_control(*line)["mode"], "login");
        send_control(*line, {{"ok", true}, {"access_token", "acesso-1"}, {"display_name", "Ana"}});
    });
    EXPECT_EQ(client.login_technician("ana", "senha", ""), "Ana");
    sign_in.join();

    const std::string key = test::random_public_key();
    struct Answer {
        json reply;  // null: the relay closes without a word
        std::optional<std::string> expected;
        const char* why;
    };
    const Answer answers[] = {
        {{{"ok", true}, {"target_key", key}, {"target_name", "PC"}}, key, "a key"},
        {{{"ok", false}, {"error", "Operação desconhecida."}}, std::nullopt, "an older relay"},
        {{{"ok", true}}, std::nullopt, "no key"},
        {{{"ok", true}, {"target_key", key.substr(1)}}, std::nullopt, "42 characters"},
        {{{"ok", true}, {"target_key", key.substr(0, 42) + "="}}, std::nullopt, "padding"},
        {{{"ok", true}, {"target_key", 12}}, std::nullopt, "not text"},
        {nullptr, std::nullopt, "silence"},
    };
    for (const Answer& answer : answers) {
        std::thread scripted([&] {
            auto line = relay.accept(std::chrono::seconds(10));
            ASSERT_TRUE(line);
            EXPECT_EQ(recv_control(*line), json({{"mode", "peer_key"},
                                                 {"target", "123456789"},
                                                 {"controller_id", home.identity.device_id},
                                                 {"access_token", "acesso-1"},
                                                 {"version", "2.2.0"}}));
            if (!answer.reply.is_null()) {
                send_control(*line, answer.reply);
            }
            line->close();
        });
        EXPECT_EQ(client.lookup_peer_key("123456789"), answer.expected) << answer.why;
        scripted.join();
    }
    EXPECT_TRUE(client.is_logged_in());

    std::thread expired([&] {
        auto line = relay.accept(std::chrono::seconds(10));
        ASSERT_TRUE(line);
        recv_control(*line);
        send_control(*line, {{"ok", false}, {"error", "Sessão de técnico expirada. Entre novamente."}});
    });
    EXPECT_FALSE(client.lookup_peer_key("123456789"));
    expired.join();
    EXPECT_FALSE(client.is_logged_in());
}

// A relay's refusal code decides what the client does, whatever its text says; a relay that sends
// no code is still read by the words older relays have always used.
TEST(RelayControlWire, decides_on_refusal_codes_and_on_words_from_an_older_relay) {
    ScriptedRelay scripted_relay;
    TcpListener& relay = scripted_relay.listener;
    RelayClient& client = scripted_relay.home.client();
    scripted_relay.register_console();

    // One scripted exchange: the line the client sends must have this mode; reply answers it.
    const auto answer_once = [&](const char* mode, const json& reply) {
        return std::thread([&relay, mode, reply] {
            auto line = relay.accept(std::chrono::seconds(10));
            ASSERT_TRUE(line);
            EXPECT_EQ(recv_control(*line)["mode"], mode);
            send_control(*line, reply);
            line->close();
        });
    };
    const auto refusal = [](const char* text, const char* code) {
        json reply = {{"ok", false}, {"error", text}};
        if (code != nullptr) {
            reply["code"] = code;
        }
        return reply;
    };

    struct SignIn {
        json reply;
        bool offers_mfa_field;
    };
    const SignIn sign_ins[] = {
        {refusal("Recusado.", "bad_credentials"), true},
        {refusal("Código já usado.", "mfa_reused"), true},
        {refusal("Conta MFA desativada.", "account_disabled"), false},
        {refusal("Informe o código MFA.", "algo_novo"), false},
        {refusal("Usuário, senha ou código MFA inválidos.", nullptr), true},
        {refusal("Conta de técnico desativada.", nullptr), false},
    };
    for (const SignIn& attempt : sign_ins) {
        std::thread scripted = answer_once("login", attempt.reply);
        try {
            client.login_technician("ana", "senha", "");
            ADD_FAILURE() << "accepted " << attempt.reply.dump();
        } catch (const RelayError& error) {
            EXPECT_EQ(error.what(), attempt.reply["error"].get<std::string>());
            EXPECT_EQ(error.code(), attempt.reply.value("code", ""));
            EXPECT_EQ(relay_wire::asks_for_mfa_code(error.code(), error.what()),
                      attempt.offers_mfa_field)
                << attempt.reply.dump();
        }
        scripted.join();
    }

    struct Request {
        json reply;
        bool ends_sign_in;
    };
    const Request requests[] = {
        {refusal("Acesso encerrado pelo administrador.", "token_expired"), true},
        {refusal("Reserva expirada no computador remoto.", "target_offline"), false},
        {refusal("Sessão de técnico expirada. Entre novamente.", nullptr), true},
        {refusal("O computador remoto não está conectado ao relay.", nullptr), false},
    };
    for (const Request& request : requests) {
        std::thread sign_in = answer_once("login", {{"ok", true}, {"access_token", "acesso-1"}});
        client.login_technician("ana", "senha", "");
        sign_in.join();
        ASSERT_TRUE(client.is_logged_in());
        std::thread scripted = answer_once("request", request.reply);
        try {
            client.open_controller_tunnel("123456789");
            ADD_FAILURE() << "opened against " << request.reply.dump();
        } catch (const RelayError& error) {
            EXPECT_EQ(error.what(), request.reply["error"].get<std::string>());
            EXPECT_EQ(error.code(), request.reply.value("code", ""));
        }
        scripted.join();
        EXPECT_EQ(client.is_logged_in(), !request.ends_sign_in) << request.reply.dump();
        // The key look-up reads a refusal the same way.
        if (client.is_logged_in()) {
            std::thread looked_up = answer_once("peer_key", request.reply);
            EXPECT_FALSE(client.lookup_peer_key("123456789"));
            looked_up.join();
            EXPECT_TRUE(client.is_logged_in()) << request.reply.dump();
        }
        client.logout_technician(false);
    }
}

// A relay that takes the TCP connection and never answers the TLS handshake: quitting does not
// wait for the connect's own 12 s limit.
TEST(RelayControlWire, stop_cuts_a_connection_still_in_its_tls_handshake) {
    TcpListener relay("127.0.0.1", 0);
    Installation home(Installation::relay_config(relay.port(), test::shared_relay_pki().ca_file));
    RelayClient& client = home.client();
    client.start();
    auto silent = relay.accept(std::chrono::seconds(10));
    ASSERT_TRUE(silent);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the handshake's wait
    const auto started = std::chrono::steady_clock::now();
    client.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_FALSE(client.is_ready());
}

// The look-up of a name counts against the connect limit and gives way to a cancel signal.
TEST(NameResolution, a_look_up_ends_at_its_deadline_or_its_cancel_signal) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    const auto far = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const AddrInfoList literal = resolve_within("127.0.0.1", "443", hints, far);
    ASSERT_TRUE(literal);
    EXPECT_EQ(literal->ai_family, AF_INET);
    EXPECT_TRUE(resolve_within("localhost", "443", hints, far)) << "/etc/hosts";
    EXPECT_FALSE(resolve_within("nome-que-nao-existe.invalid", "443", hints, far));

    CancelSignal cancel;
    cancel.cancel();
    try {
        resolve_within("localhost", "443", hints, far, &cancel);
        ADD_FAILURE() << "a cancelled look-up went on";
    } catch (const ConnectionError& error) {
        EXPECT_STREQ(error.what(), CONNECT_CANCELLED);
    }
    EXPECT_THROW(TcpStream::connect("localhost", 9, std::chrono::seconds(5), &cancel),
                 ConnectionError);
}

}  // namespace
}  // namespace ondalume
