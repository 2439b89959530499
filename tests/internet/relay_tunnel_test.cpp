// A whole session through the real ondalume-relay: a real host service on a virtual desktop
// behind its relay client, and the real controller session engine behind a technician's relay
// client. Also the pinned-key check that stops a tunnel before the session stream starts.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/controller/engine/session_engine.hpp"
#include "app/host/host_service.hpp"
#include "internet/control_line.hpp"
#include "internet/host_tunnels.hpp"
#include "internet/relay_client.hpp"
#include "internet/tls_stream.hpp"
#include "platform/virtual/virtual_desktop.hpp"
#include "protocol/frame.hpp"
#include "protocol/tcp_stream.hpp"
#include "security/base64url.hpp"
#include "security/handshake.hpp"
#include "security/known_peers.hpp"
#include "tests/controller/controller_support.hpp"
#include "tests/host/host_harness.hpp"
#include "tests/internet/relay_fixture.hpp"

namespace ondalume {
namespace {

using nlohmann::json;
using test::Installation;

// The lasting password the technician sets in place of the provisional one, then signs in with.
constexpr const char* PASSWORD = "senha-definitiva-da-bia";
// The recording sink appends " [online]" to online statuses, so this is the exact text to wait
// for.
const std::string READY = std::string(RELAY_STATUS_READY) + " [online]";

// Takes the peer by value so the preconnected socket can be moved into the record the
// SessionEngine uses.
PeerRecord to_peer_record(RelayPeer peer) {
    PeerRecord record;
    record.name = peer.name;
    record.ip = peer.ip;
    record.port = peer.port;
    record.mode = peer.mode;
    record.expected_peer_key = peer.expected_peer_key;
    record.relay_session = peer.relay_session;
    record.preconnected_socket = std::move(peer.preconnected_socket);
    return record;
}

class RelayTunnel : public ::testing::Test {
protected:
    // Members are built in declaration order: the PKI and server folder, then the relay, whose
    // port both installations' shipped configurations need. The console installation takes the
    // "technician" role.
    RelayTunnel()
        : relay(server_dir.path(), pki),
          host_home(Installation::relay_config(relay.port(), pki.ca_file)),
          console(Installation::relay_config(relay.port(), pki.ca_file), "technician"),
          desktop(VirtualDesktop::create({{0, 0, 640, 400, true}}, {20, 30, 40})),
          host_peers(load_known_peers(host_home.data.path())),
          console_peers(load_known_peers(console.data.path())) {}

    void SetUp() override {
        const HostOptions options =
            test::virtual_host_options(desktop, host_home.data.path(), "mesa-recepcao");
        host = std::make_unique<HostService>(host_home.identity.device_id, "024680",
                                             host_home.identity.private_key, host_peers,
                                             host_events, options);
        // The host's session events and consent answers are passed to its relay client, which is
        // how they reach the relay's access log.
        RelayClient& host_relay = host_home.client(host_tunnel_handler(*host));
        host->set_event_callback(
            [&host_relay](const std::string& event, const std::string& token, const json& detail) {
                host_relay.record_event(event, token, detail);
            });
        host->set_audit_callback([&host_relay](const std::string& token, bool allowed) {
            host_relay.record_consent(token, allowed);
        });
        host->start();
        host_relay.start();
        console.client().start();
        // Both relay clients must report ready and online before a technician can be created and
        // signed in.
        ASSERT_TRUE(host_home.events.wait_for(READY)) << host_relay.status_detail();
        ASSERT_TRUE(console.events.wait_for(READY)) << console.client().status_detail();

        const auto bia = test::add_technician(relay, "bia", "Bia Lima", false);
        // An empty current one-time code is passed because this technician has no MFA. Signing in
        // returns the technician's display name.
        ASSERT_TRUE(
            console.client().change_password("bia", bia.provisional_password, "", PASSWORD));
        ASSERT_EQ(console.client().login_technician("bia", PASSWORD, ""), "Bia Lima");
    }

    // The fixture's members are destroyed after this body, in reverse order, so the relay process
    // outlives both relay clients.
    ~RelayTunnel() override {
        // The host ends its sessions first, so the relay client's tunnel threads can end.
        if (host) {
            host->stop();
        }
        console.destroy_client();
        host_home.destroy_client();
    }

    const std::string& host_id() const { return host_home.identity.device_id; }

    const test::RelayPki& pki = test::shared_relay_pki();
    test::TempDir server_dir;
    test::RelayServerProcess relay;
    Installation host_home;
    Installation console;
    std::shared_ptr<VirtualDesktop> desktop;
    test::RecordingHostEvents host_events;
    std::shared_ptr<KnownPeers> host_peers;
    std::shared_ptr<KnownPeers> console_peers;
    std::unique_ptr<HostService> host;
};

TEST_F(RelayTunnel, session_runs_through_the_relay_with_the_technician_vouched_for) {
    // Asking the relay for the host must yield the relay's placeholder address, the host's real
    // public key and a session token.
    RelayPeer peer = open_relay_peer(console.client(), *console_peers, host_id());
    EXPECT_EQ(peer.name, "PC " + host_id());
    EXPECT_EQ(peer.ip, RELAY_PEER_ADDRESS);
    EXPECT_EQ(peer.mode, "relay");
    EXPECT_EQ(peer.expected_peer_key, host_home.identity.public_key());
    ASSERT_FALSE(peer.relay_session.empty());
    const std::string session = peer.relay_session;

    test::RecordingSessionEvents view;
    SessionCallbacks callbacks;
    callbacks.event_callback = [this](const std::string& event, const std::string& key,
                                      const json& detail) {
        console.client().record_event(event, key, detail);
    };
    // The key the session engine learns is pinned under "target:" plus the host ID, which is
    // checked after the connection.
    callbacks.peer_key_callback = [this](const std::string& id, const std::string& key,
                                         const std::string& label) {
        console_peers->remember("target:" + id, key, label);
    };
    SessionOptions options;
    options.home = console.data.path();
    SessionEngine engine(to_peer_record(std::move(peer)), host_id(), host->current_pin(),
                         console.identity, console.client().technician_name(), &view, callbacks,
                         options);
    engine.start();
    ASSERT_TRUE(view.wait_for_name("connected")) << ::testing::PrintToString(view.texts("failed"));
    ASSERT_TRUE(view.wait_for_frame([](const Image&) { return true; }));

    const auto asked = host_events.named("ask_accept");
    ASSERT_EQ(asked.size(), 1U);
    // The host is asked for consent exactly once, with the transport and the technician's display
    // name in its label.
    EXPECT_EQ(asked[0].args[1], "Internet • Bia Lima");
    EXPECT_EQ(asked[0].args[2], session) << "the relay's token names the host session";
    ASSERT_TRUE(host_events.wait_for("host_session_started"));
    EXPECT_EQ(host_events.named("host_session_started")[0].args[0], session);
    EXPECT_EQ(console_peers->expected("target:" + host_id()), host_home.identity.public_key());

    // A file goes to the host through the tunnel, then the person at the computer ends the
    // access.
    const auto report = console.data / "relatorio.txt";
    test::write_file(report, std::string(300000, 'r'));
    ASSERT_EQ(engine.send_files({report}), SendFilesResult::started);
    const auto arrived = received_folder(host_home.data.path()) / "relatorio.txt";
    // The 300000-byte file must arrive in full in the host's received folder before the status
    // line is awaited.
    ASSERT_TRUE(test::eventually([&] { return test::read_file(arrived).size() == 300000; }));
    ASSERT_TRUE(view.wait_for({"status", {std::string(STATUS_FILE_SENT) + "relatorio.txt"}}));
    ASSERT_TRUE(host->disconnect_session(session));
    ASSERT_TRUE(host_events.wait_for("host_session_ended"));
    ASSERT_TRUE(view.wait_for_name("disconnected"));
    engine.join();

    // Both ends reported to the relay, keyed by the relay's session token, in order.
    std::vector<test::RelayServerProcess::LogEntry> log;
    ASSERT_TRUE(test::eventually([&] {
        log = relay.access_log();
        // Waits until both clients have flushed their event queues and the relay holds at least
        // six entries: four from the host and two from the console.
        return host_home.client().pending_events() == 0 && console.client().pending_events() == 0 &&
               log.size() >= 6;
    })) << relay.admin({"show-log"}).out;
    std::vector<std::string> host_log;
    std::vector<std::string> console_log;
    for (const auto& entry : log) {
        EXPECT_EQ(entry.session, session) << entry.event;
        const bool from_host = entry.device == host_id();
        (from_host ? host_log : console_log)
            .push_back(entry.event + "/" +
                       entry.detail.value("phase", entry.detail.value("reason", "")));
        if (!from_host) {
            EXPECT_EQ(entry.device, console.identity.device_id);
            EXPECT_EQ(entry.detail["transport"], "relay");
            EXPECT_EQ(entry.detail["target"], host_id());
            EXPECT_EQ(entry.detail["direction"], "to_client");
            EXPECT_EQ(entry.technician, "bia") << "sent while signed in";
        }
    }
    EXPECT_EQ(host_log,
              (std::vector<std::string>{"session_consented/", "file_transfer/started",
                                        "file_transfer/finished", "session_end/owner_end"}));
    EXPECT_EQ(console_log,
              (std::vector<std::string>{"file_transfer/started", "file_transfer/finished"}));
}

TEST_F(RelayTunnel, changed_pinned_key_stops_the_tunnel_before_the_session_starts) {
    // A freshly generated key stands for a previously pinned key that no longer matches the host.
    const std::string other_key = base64url_encode(Ed25519PrivateKey::generate().public_raw());
    console_peers->remember("target:" + host_id(), other_key, "antigo");
    // host_connections is counted beforehand, so the wait below needs exactly one more tunnel end.
    const std::size_t ends_before = host_events.count("host_connections");
    try {
        open_relay_peer(console.client(), *console_peers, host_id());
        ADD_FAILURE() << "the tunnel was handed out";
    } catch (const RelayError& error) {
        EXPECT_STREQ(error.what(), RELAY_PINNED_KEY_CHANGED);
    }
    // The host got the tunnel and saw it end without a handshake: nobody was asked anything.
    ASSERT_TRUE(host_events.wait_for("host_connections", ends_before + 1));
    EXPECT_EQ(host_events.count("ask_accept"), 0U);
    // A key mismatch does not sign the technician out.
    EXPECT_TRUE(console.client().is_logged_in());

    // A resumption follows the same rule, and needs a signed-in technician.
    EXPECT_THROW(resume_relay_peer(console.client(), *console_peers, host_id()), RelayError);
    console.client().logout_technician(false);
    EXPECT_FALSE(resume_relay_peer(console.client(), *console_peers, host_id()));
}

TEST_F(RelayTunnel, host_tells_the_person_when_a_tunnel_cannot_be_prepared) {
    // An incoming notice for a session the relay does not know (as after the technician gave
    // up): the relay refuses the host_tunnel and the person at the computer is told why.
    host_home.client()._accept_internet_session("sessao-inexistente", "Bia Lima", "123456789",
                                                console.identity.public_key());
    const auto notices = host_home.events.notices();
    ASSERT_EQ(notices.size(), 1U);
    EXPECT_EQ(notices[0].first, RELAY_INCOMING_TITLE);
    // rfind with position 0 checks that the notice starts with the explanation prefix.
    EXPECT_EQ(notices[0].second.rfind("Não foi possível preparar a sessão de Bia Lima:\n", 0), 0U)
        << notices[0].second;
    EXPECT_EQ(host_events.count("ask_accept"), 0U);
}

TEST_F(RelayTunnel, stop_cuts_a_tunnel_request_that_is_still_waiting) {
    // A computer that is registered but never answers "incoming": the request would wait for the
    // relay's pairing time (20 s).
    auto silent = TlsStream::connect("127.0.0.1", relay.port(), pki.ca_file,
                                     std::chrono::seconds(10), "localhost");
    send_control(*silent,
                 json{{"mode", "control"},
                      {"id", "555000111"},
                      {"name", "calado"},
                      {"role", "client"},
                      {"version", "2.2.0"},
                      {"public_key", base64url_encode(Ed25519PrivateKey::generate().public_raw())},
                      {"device_token", ""},
                      {"enrollment_token", ""}});
    ASSERT_TRUE(recv_control(*silent).value("ok", false));

    std::string failure;
    std::thread worker([&] {
        try {
            open_relay_peer(console.client(), *console_peers, "555000111");
        } catch (const std::exception& error) {
            failure = error.what();
        }
    });
    // Each poll reads one control message; the loop ends once the relay's session request reaches
    // the silent device, so the worker is waiting on it.
    ASSERT_TRUE(test::eventually([&] { return recv_control(*silent).contains("session"); }));
    const auto started = std::chrono::steady_clock::now();
    console.client().stop();
    worker.join();
    // stop() must free the waiting request well within the relay's 20-second pairing time, and the
    // worker must have seen an exception.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(failure.empty());
}

// A device on the same network announces the computer's ID. With nothing pinned yet, the key
// the relay vouches for makes the handshake refuse it before hello (and the code) is sent; the
// real computer on the network passes with the same key. When the relay cannot say, nothing
// is demanded, as on a network without a relay.
TEST_F(RelayTunnel, a_computer_found_on_the_lan_must_prove_the_key_the_relay_vouches_for) {
    // The relay vouches for the host's real key only while a technician is signed in. An ID it
    // does not know gives an empty result.
    const auto vouched = console.client().lookup_peer_key(host_id());
    ASSERT_EQ(vouched, host_home.identity.public_key());
    EXPECT_FALSE(console.client().lookup_peer_key("123123123")) << "a computer the relay lacks";

    // A second loopback address with port 0 gives the impostor its own free port.
    TcpListener spoofer_socket("127.0.0.7", 0);
    std::atomic<bool> spoofer_heard_hello{false};
    std::atomic<bool> spoofer_done{false};
    // The impostor accepts one connection, runs the host side of the handshake with its own key
    // and tries to read the first frame. The flag is set only if that frame arrives, and errors
    // are swallowed so spoofer_done is always set.
    std::thread spoofer([&] {
        const auto spoofer_key = Ed25519PrivateKey::generate();
        try {
            auto stream = spoofer_socket.accept(std::chrono::seconds(10));
            if (stream) {
                stream->set_timeout(std::chrono::seconds(5));
                auto channel = open_secure_host(*stream, spoofer_key, std::nullopt);
                recv_frame(*channel);
                spoofer_heard_hello = true;
            }
        } catch (const std::exception&) {
        }
        spoofer_done = true;
    });
    const auto lan_peer = [&](const std::string& ip, std::uint16_t port) {
        PeerRecord record;
        record.name = "PC " + host_id();
        record.ip = ip;
        record.port = port;
        record.mode = "lan";
        // Both the impostor and the real host are checked against the key the relay vouched for.
        record.expected_peer_key = vouched;
        return record;
    };

    test::RecordingSessionEvents refused_view;
    SessionEngine refused(lan_peer("127.0.0.7", spoofer_socket.port()), host_id(),
                          host->current_pin(), console.identity, "Bia Lima", &refused_view, {},
                          {});
    refused.start();
    ASSERT_TRUE(refused_view.wait_for_name("failed"));
    // The handshake must fail with exactly the key-mismatch text, before hello and the host's code
    // are sent.
    EXPECT_EQ(refused_view.texts("failed"),
              std::vector<std::string>{HANDSHAKE_KEY_MISMATCH});
    refused.join();
    spoofer.join();
    EXPECT_TRUE(spoofer_done);
    EXPECT_FALSE(spoofer_heard_hello) << "the code went to the spoofer";

    test::RecordingSessionEvents view;
    // The real host on its own port passes with the same vouched key.
    SessionEngine engine(lan_peer("127.0.0.1", host->port()), host_id(), host->current_pin(),
                         console.identity, "Bia Lima", &view, {}, {});
    engine.start();
    ASSERT_TRUE(view.wait_for_name("connected")) << ::testing::PrintToString(view.texts("failed"));
    engine.disconnect();
    engine.join();

    console.client().logout_technician(false);
    // With nobody signed in, the relay is no longer asked, so no key comes back.
    EXPECT_FALSE(console.client().lookup_peer_key(host_id())) << "nobody signed in";
}

}  // namespace
}  // namespace ondalume
