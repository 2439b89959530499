// The PeerLocator with its real parts: a DiscoveryService that hears announcements sent on
// loopback, the real ondalume-relay behind real TLS (reached through a proxy the test can make go
// silent), relay clients of a technician and of a registered computer, and the real session
// engine refused by a computer that announces an ID it does not own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "app/controller/engine/peer_locator.hpp"
#include "app/controller/engine/session_engine.hpp"
#include "app/host/discovery.hpp"
#include "internet/relay_client.hpp"
#include "protocol/errors.hpp"
#include "security/handshake.hpp"
#include "security/known_peers.hpp"
#include "tests/controller/controller_support.hpp"
#include "tests/host/host_harness.hpp"
#include "tests/internet/relay_fixture.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume::test {
namespace {

using nlohmann::json;
using std::chrono::steady_clock;

constexpr const char* PASSWORD = "senha-definitiva-da-bia";
const std::string READY = std::string(RELAY_STATUS_READY) + " [online]";
constexpr auto LONG = std::chrono::minutes(10);  // a bound only a wake-up or a cancel can beat
constexpr auto ANSWERED = std::chrono::seconds(20);

// This program's LAN: a DiscoveryService listening on a loopback port, and announcements sent
// to it as another installation would broadcast them.
class Lan {
public:
    Lan() : service_("111000111", options()) { service_.start(); }

    DiscoveryService& service() { return service_; }

    // What the application gives the locator.
    LanSearch search() {
        return [this](const std::string& id, steady_clock::time_point deadline,
                      const CancelSignal& cancel) -> std::optional<LanPeer> {
            auto found = service_.wait_for_peer(id, deadline, &cancel);
            if (!found) {
                return std::nullopt;
            }
            return LanPeer{found->ip, static_cast<std::uint16_t>(found->port), found->name};
        };
    }

    void announce(const std::string& id, std::uint16_t port, const std::string& name) const {
        const std::string payload = build_announcement(id, "127.0.0.1", port, name);
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port_);
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target),
                 sizeof target);
        ::close(fd);
    }

private:
    DiscoveryOptions options() {
        port_ = free_port(SOCK_DGRAM);
        DiscoveryOptions options;
        options.listen_port = port_;
        options.bind_address = "127.0.0.1";
        return options;
    }

    std::uint16_t port_ = 0;
    DiscoveryService service_;
};

// A computer that announces an ID it does not own: it speaks the real handshake with its own key
// and notes whether a hello (with the temporary code) ever reached it.
struct Spoofer {
    std::atomic<int> hellos{0};
    ScriptedHost host{[this](SecureChannel&, const json&) { ++hellos; }};
};

// Runs the session engine against a record until it fails or connects; the first event's name.
std::vector<std::string> connect_once(PeerRecord record, const std::string& id,
                                      RecordingSessionEvents& events) {
    SessionEngine engine(std::move(record), id, "024680", test_identity(), "Ana", &events);
    engine.start();
    events.wait_for([](const SessionRecord& r) { return r.name == "failed" || r.name == "frame"; });
    engine.disconnect();
    engine.join();
    return events.texts("failed");
}

template <typename T>
bool answered(std::future<T>& future) {
    return future.wait_for(ANSWERED) == std::future_status::ready;
}

// ---- without a relay ----

TEST(PeerLocator, the_search_is_woken_by_the_announcement_of_its_id) {
    Lan lan;
    TempDir data;
    auto peers = load_known_peers(data.path());
    const std::string pinned = test_identity("222000222").public_key();
    peers->remember("target:222333444", pinned, "caixa");
    PeerLocatorOptions options;
    options.lan_search = LONG;
    PeerLocator locator(lan.search(), nullptr, peers, options);

    auto search = std::async(std::launch::async, [&] { return locator.find("222333444"); });
    ASSERT_TRUE(eventually([&] { return lan.service().waiting() == 1; }));
    lan.announce("555666777", 45000, "outro");  // another computer: the search goes on
    lan.announce("222333444", 45990, "caixa-loja");
    ASSERT_TRUE(answered(search)) << "woken by the announcement, not by the deadline";

    LocateResult found = search.get();
    ASSERT_EQ(found.outcome, LocateOutcome::found_on_lan);
    ASSERT_TRUE(found.peer);
    EXPECT_EQ(found.peer->ip, "127.0.0.1");
    EXPECT_EQ(found.peer->port, 45990);
    EXPECT_EQ(found.peer->name, "caixa-loja");
    EXPECT_EQ(found.peer->mode, "lan");
    EXPECT_EQ(found.peer->expected_peer_key, pinned);
    EXPECT_FALSE(found.peer->preconnected_socket);
}

// Anybody on the network can announce any ID: the computer must prove the pinned key, so the
// spoofer is refused by the handshake and never sees the code.
TEST(PeerLocator, a_spoofed_announcement_is_refused_before_the_code_is_sent) {
    Lan lan;
    Spoofer spoofer;
    TempDir data;
    auto peers = load_known_peers(data.path());
    PeerLocator locator(lan.search(), nullptr, peers);
    const std::string owners_key = test_identity("222000222").public_key();
    locator.remember("222333444", owners_key, "caixa");
    EXPECT_EQ(peers->expected("target:222333444"), owners_key);

    lan.announce("222333444", spoofer.host.port(), "caixa-loja");
    LocateResult found = locator.find("222333444");
    ASSERT_EQ(found.outcome, LocateOutcome::found_on_lan);

    RecordingSessionEvents events;
    EXPECT_EQ(connect_once(std::move(*found.peer), "222333444", events),
              std::vector<std::string>{HANDSHAKE_KEY_MISMATCH});
    EXPECT_EQ(spoofer.hellos, 0);
}

TEST(PeerLocator, without_a_relay_an_unheard_computer_cannot_be_reached) {
    Lan lan;
    TempDir data;
    PeerLocatorOptions options;
    options.lan_search = std::chrono::milliseconds(50);
    PeerLocator locator(lan.search(), nullptr, load_known_peers(data.path()), options);

    EXPECT_EQ(locator.find("222333444").outcome, LocateOutcome::relay_not_enabled);
    const LocateResult opened = locator.open_relay("222333444");
    EXPECT_EQ(opened.outcome, LocateOutcome::relay_failed);
    EXPECT_EQ(opened.detail, RELAY_NOT_CONFIGURED);
    EXPECT_FALSE(locator.resume("222333444", "lan"));
    EXPECT_FALSE(locator.resume("222333444", "relay"));
}

// A search in progress ends at once when its caller's signal fires or the locator stops, and
// every call after stop() ends without waiting.
TEST(PeerLocator, cancel_and_stop_end_a_search_at_once) {
    Lan lan;
    TempDir data;
    PeerLocatorOptions options;
    options.lan_search = LONG;
    PeerLocator locator(lan.search(), nullptr, load_known_peers(data.path()), options);

    CancelSignal cancel;
    auto by_caller =
        std::async(std::launch::async, [&] { return locator.find("222333444", &cancel); });
    ASSERT_TRUE(eventually([&] { return lan.service().waiting() == 1; }));
    cancel.cancel();
    ASSERT_TRUE(answered(by_caller));
    EXPECT_EQ(by_caller.get().outcome, LocateOutcome::cancelled);
    EXPECT_FALSE(locator.stopped()) << "one caller's signal ends its own call only";

    auto by_stop = std::async(std::launch::async, [&] { return locator.find("222333444"); });
    ASSERT_TRUE(eventually([&] { return lan.service().waiting() == 1; }));
    locator.stop();
    ASSERT_TRUE(answered(by_stop));
    EXPECT_EQ(by_stop.get().outcome, LocateOutcome::cancelled);

    lan.announce("222333444", 45990, "caixa-loja");
    ASSERT_TRUE(eventually([&] { return lan.service().find_peer("222333444").has_value(); }));
    EXPECT_EQ(locator.find("222333444").outcome, LocateOutcome::cancelled);
    EXPECT_EQ(locator.open_relay("222333444").outcome, LocateOutcome::cancelled);
    EXPECT_THROW(locator.resume("222333444", "lan"), ConnectionError);
}

// ---- with the real relay ----

// The relay, a registered computer whose tunnels the test holds, and a technician signed in
// whose relay connections pass through a proxy that can go silent.
class PeerLocatorRelay : public ::testing::Test {
protected:
    PeerLocatorRelay()
        : relay(server_dir.path(), pki),
          proxy(relay.port()),
          computer(Installation::relay_config(relay.port(), pki.ca_file)),
          console(Installation::relay_config(proxy.port(), pki.ca_file), "technician"),
          console_peers(load_known_peers(console.data.path())) {}

    void SetUp() override {
        RelayClient& computer_relay =
            computer.client([this](std::unique_ptr<Stream> tunnel, const std::string&,
                                   const std::optional<std::string>&, const std::string&,
                                   const std::string&, const std::string&) {
                std::lock_guard lock(tunnels_mutex);
                tunnels.push_back(std::move(tunnel));
            });
        computer_relay.start();
        console.client().start();
        ASSERT_TRUE(computer.events.wait_for(READY)) << computer_relay.status_detail();
        ASSERT_TRUE(console.events.wait_for(READY)) << console.client().status_detail();
        const auto bia = add_technician(relay, "bia", "Bia Lima", false);
        ASSERT_TRUE(
            console.client().change_password("bia", bia.provisional_password, "", PASSWORD));
        ASSERT_EQ(console.client().login_technician("bia", PASSWORD, ""), "Bia Lima");
    }

    ~PeerLocatorRelay() override {
        console.destroy_client();
        computer.destroy_client();
    }

    std::unique_ptr<PeerLocator> locator(LanSearch lan = {}, PeerLocatorOptions options = {}) {
        return std::make_unique<PeerLocator>(std::move(lan), &console.client(), console_peers,
                                             options);
    }

    const std::string& computer_id() const { return computer.identity.device_id; }

    const RelayPki& pki = shared_relay_pki();
    TempDir server_dir;
    RelayServerProcess relay;
    CutProxy proxy;
    Installation computer;
    Installation console;
    std::shared_ptr<KnownPeers> console_peers;
    std::mutex tunnels_mutex;
    std::vector<std::unique_ptr<Stream>> tunnels;
};

TEST_F(PeerLocatorRelay, the_relay_choice_follows_the_relays_state) {
    TempDir data;
    Installation disabled(
        Installation::relay_config(relay.port(), pki.ca_file, {{"enabled", false}}), "technician");
    Installation unreachable(Installation::relay_config(free_port(SOCK_STREAM), pki.ca_file),
                             "technician");
    struct Case {
        const char* why;
        RelayClient* relay;
        LocateOutcome expected;
    };
    const Case cases[] = {
        {"no relay client", nullptr, LocateOutcome::relay_not_enabled},
        {"relay switched off", &disabled.client(), LocateOutcome::relay_not_enabled},
        {"relay not reached", &unreachable.client(), LocateOutcome::relay_not_ready},
        {"technician signed in", &console.client(), LocateOutcome::relay_available},
    };
    for (const Case& c : cases) {
        PeerLocator deciding({}, c.relay, load_known_peers(data.path()));
        const LocateResult choice = deciding.relay_choice();
        EXPECT_EQ(choice.outcome, c.expected) << c.why;
        EXPECT_EQ(deciding.find(computer_id()).outcome, c.expected) << c.why << ": not on the LAN";
        if (c.expected == LocateOutcome::relay_not_ready) {
            EXPECT_EQ(choice.detail, c.relay->status_detail()) << c.why;
            EXPECT_FALSE(choice.detail.empty()) << c.why;
        }
    }
    console.client().logout_technician(false);
    EXPECT_EQ(locator()->relay_choice().outcome, LocateOutcome::not_signed_in);
}

// First contact on the LAN with nothing pinned: the relay vouches for the key the computer
// registered with, so a spoofer announcing that computer's ID is refused.
TEST_F(PeerLocatorRelay, a_first_contact_on_the_lan_demands_the_key_the_relay_vouches_for) {
    Lan lan;
    Spoofer spoofer;
    auto located = locator(lan.search());
    lan.announce(computer_id(), spoofer.host.port(), "caixa-loja");
    LocateResult found = located->find(computer_id());
    ASSERT_EQ(found.outcome, LocateOutcome::found_on_lan);
    EXPECT_EQ(found.peer->expected_peer_key, computer.identity.public_key());

    RecordingSessionEvents events;
    EXPECT_EQ(connect_once(std::move(*found.peer), computer_id(), events),
              std::vector<std::string>{HANDSHAKE_KEY_MISMATCH});
    EXPECT_EQ(spoofer.hellos, 0);
}

TEST_F(PeerLocatorRelay, open_relay_opens_a_tunnel_unless_the_pinned_key_differs) {
    auto located = locator();
    LocateResult opened = located->open_relay(computer_id());
    ASSERT_EQ(opened.outcome, LocateOutcome::relay_opened) << opened.detail;
    ASSERT_TRUE(opened.peer);
    EXPECT_EQ(opened.peer->mode, "relay");
    EXPECT_EQ(opened.peer->ip, RELAY_PEER_ADDRESS);
    EXPECT_EQ(opened.peer->name, "PC " + computer_id());
    EXPECT_EQ(opened.peer->expected_peer_key, computer.identity.public_key());
    EXPECT_FALSE(opened.peer->relay_session.empty());
    EXPECT_TRUE(opened.peer->preconnected_socket);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(tunnels_mutex);
        return tunnels.size() == 1;
    })) << "the computer's side of the tunnel";

    located->remember(computer_id(), test_identity("222000222").public_key(), "caixa");
    const LocateResult refused = located->open_relay(computer_id());
    EXPECT_EQ(refused.outcome, LocateOutcome::relay_failed);
    EXPECT_EQ(refused.detail, RELAY_PINNED_KEY_CHANGED);
    EXPECT_FALSE(refused.peer);
}

// A relay that accepts and never answers: the tunnel request ends at once when its caller's
// signal fires or the locator stops, and the relay client itself stays ready.
TEST_F(PeerLocatorRelay, cancel_and_stop_end_a_relay_open_at_once) {
    PeerLocatorOptions options;
    options.tunnel_timeout = LONG;
    auto located = locator({}, options);
    proxy.go_silent();

    CancelSignal cancel;
    auto by_caller =
        std::async(std::launch::async, [&] { return located->open_relay(computer_id(), &cancel); });
    ASSERT_TRUE(eventually([&] { return proxy.silent() == 1; }));
    cancel.cancel();
    ASSERT_TRUE(answered(by_caller));
    EXPECT_EQ(by_caller.get().outcome, LocateOutcome::cancelled);

    auto resumed =
        std::async(std::launch::async, [&] { return located->resume(computer_id(), "relay"); });
    ASSERT_TRUE(eventually([&] { return proxy.silent() == 2; }));
    located->stop();
    ASSERT_TRUE(answered(resumed));
    EXPECT_THROW(resumed.get(), ConnectionError);

    EXPECT_TRUE(console.client().is_ready()) << "only the calls were cut, not the relay client";
    EXPECT_TRUE(console.client().is_logged_in());
}

// Quitting while a session's reconnector opens a relay tunnel to a relay that never answers:
// destroying the engine fires its cancel signal, which ends the tunnel request, so the join
// stays within the 3 s that quitting may take.
TEST_F(PeerLocatorRelay, destroying_an_engine_that_resumes_through_a_silent_relay_is_prompt) {
    HostFixture host;
    CutProxy link(host.port());
    auto located = locator();
    RecordingSessionEvents events;
    std::atomic<int> searches{0};
    SessionCallbacks callbacks;
    callbacks.reconnector = [&](const std::string& id, const CancelSignal& cancel) {
        ++searches;
        return located->resume(id, "relay", &cancel);
    };
    PeerRecord peer;
    peer.name = "recepcao";
    peer.ip = "127.0.0.1";
    peer.port = link.port();
    auto engine = std::make_unique<SessionEngine>(std::move(peer), host.id(), host.pin(),
                                                  test_identity(), "Ana", &events, callbacks);
    engine->start();
    ASSERT_TRUE(events.wait_for_name("frame"));

    proxy.go_silent();
    link.cut();
    ASSERT_TRUE(events.wait_for({"reconnecting", {"1", reconnecting_text(1)}}));
    ASSERT_TRUE(eventually([&] { return proxy.silent() == 1; })) << "the tunnel request is out";
    EXPECT_EQ(searches, 1);

    const auto stopping = steady_clock::now();
    engine.reset();
    EXPECT_LT(steady_clock::now() - stopping, std::chrono::seconds(3));
    EXPECT_FALSE(located->stopped()) << "the engine's own signal ended the request";
    EXPECT_EQ(events.named("connected").size(), 1U);
}

}  // namespace
}  // namespace ondalume::test
