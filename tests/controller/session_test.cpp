// The session engine against a real HostService on 127.0.0.1 with a virtual desktop.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/controller/engine/session_engine.hpp"
#include "protocol/diagnostic_log.hpp"
#include "protocol/memory_stream.hpp"
#include "protocol/messages.hpp"
#include "security/base64url.hpp"
#include "security/handshake.hpp"
#include "security/secure_channel.hpp"
#include "tests/controller/controller_support.hpp"
#include "tests/host/host_harness.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume::test {
namespace {

constexpr Color BACKGROUND{20, 30, 40};

// An engine wired to a recorder and an access log, pointed at a port on 127.0.0.1.
struct Session {
    // Receives the engine's events; tests wait on it by event name and arguments, or by a
    // predicate on the latest frame.
    RecordingSessionEvents events;
    // Collects what the engine hands to event_callback; tests read its session_end entries by
    // name, key and JSON detail.
    EngineLog log;
    // Every engine in these tests uses test_identity(), so the host sees the same controller key
    // each time.
    DeviceIdentity identity = test_identity();
    // Counts each call of the reconnector; atomic because the test thread reads it while the
    // engine is running.
    std::atomic<int> reconnects{0};
    // When left empty, the reconnector answers std::nullopt, so every search for the host misses.
    std::function<std::optional<PeerRecord>()> find_again;  // the reconnector's answer
    // Held by pointer so a test can arrange the host before open() builds the engine, and so the
    // destructor can tell whether there is one.
    std::unique_ptr<SessionEngine> engine;

    // An empty expected_key leaves the host key unpinned; when given, it is the key the host must
    // present.
    void open(std::uint16_t port, const std::string& host_id, const std::string& pin,
              SessionOptions options = {}, std::optional<std::string> expected_key = {}) {
        PeerRecord peer;
        peer.name = "recepcao";
        peer.ip = "127.0.0.1";
        peer.port = port;
        peer.expected_peer_key = std::move(expected_key);
        SessionCallbacks callbacks;
        callbacks.event_callback = log.callback();
        // Both arguments are ignored; the answer comes only from find_again, after the call has
        // been counted.
        callbacks.reconnector = [this](const std::string&,
                                       const CancelSignal&) -> std::optional<PeerRecord> {
            ++reconnects;
            return find_again ? find_again() : std::nullopt;
        };
        // The engine keeps a pointer to events, so this Session must outlive it; peer, callbacks
        // and options are moved in.
        engine = std::make_unique<SessionEngine>(std::move(peer), host_id, pin, identity, "Ana",
                                                 &events, std::move(callbacks), std::move(options));
        // start() returns before the outcome is known; connected, failed and the rest arrive later
        // through events.
        engine->start();
    }
    // Ends any session still running at teardown; the user_disconnect test shows a repeated
    // disconnect() is harmless.
    ~Session() {
        if (engine) {
            engine->disconnect();
        }
    }
};

// Same name and address as open() uses, with no expected key; the reconnectors return this to
// point the engine back at a port.
PeerRecord peer_at(std::uint16_t port) {
    PeerRecord peer;
    peer.name = "recepcao";
    peer.ip = "127.0.0.1";
    peer.port = port;
    return peer;
}

// The host's monitor as the capture sees it now.
Image desktop_picture(VirtualDesktop& desktop, const MonitorGeometry& monitor) {
    // A fresh capture each call; the grabbed frame's data, width, height and stride are wrapped in
    // an ImageView and assigned into the returned Image.
    auto capture = desktop.make_capture();
    const CapturedFrame& grabbed = capture->grab(monitor);
    Image out;
    out.assign(ImageView{grabbed.data, grabbed.width, grabbed.height, grabbed.stride});
    return out;
}

// Pixels are read as B, G, R at offsets 0, 1, 2. Example: a stored (33, 62, 195) against colour
// {200, 60, 30} with tolerance 6 gives differences 5, 2 and 3, so true. A point past the right or
// bottom edge gives false.
bool close_to(const Image& picture, int x, int y, Color colour, int tolerance = 16) {
    if (x >= picture.width() || y >= picture.height()) {
        return false;
    }
    const std::uint8_t* p = picture.view().pixel(x, y);
    return std::abs(p[2] - colour.r) <= tolerance && std::abs(p[1] - colour.g) <= tolerance &&
           std::abs(p[0] - colour.b) <= tolerance;
}

// The first frame must match the capture on average, and (200, 150) lies inside the red fill,
// which spans x 100..339 and y 80..239.
TEST(SessionEngine, composes_key_frame_and_tiles_into_the_hosts_picture) {
    HostFixture host;
    host.desktop->fill({100, 80, 240, 160}, {200, 60, 30});
    host.desktop->fill({400, 250, 120, 90}, {240, 240, 240});
    Session session;
    session.open(host.port(), host.id(), host.pin());

    // The connected event carries the host's name, as the host fixture reports it, and the IP that
    // was dialled.
    ASSERT_TRUE(session.events.wait_for({"connected", {"mesa-recepcao", "127.0.0.1"}}));
    // The first argument is the selected monitor, counted from 1; each following one is a "Tela
    // N:WxH" label.
    EXPECT_TRUE(session.events.wait_for({"monitors_changed", {"1", "Tela 1:640x400"}}));
    auto first = session.events.wait_for_frame([](const Image&) { return true; });
    ASSERT_TRUE(first);
    // Fields in order: x, y, width, height, and whether it is the primary monitor.
    const MonitorGeometry monitor{0, 0, 640, 400, true};
    auto difference = compare(*first, desktop_picture(*host.desktop, monitor), {0, 0, 640, 400});
    EXPECT_LT(difference.mean, 2.0);
    EXPECT_TRUE(close_to(*first, 200, 150, {200, 60, 30}, 6));
    EXPECT_EQ(session.engine->remote_size(), (Size{640, 400}));

    // A small change travels as a rectangle pasted into the same picture, exactly.
    host.desktop->fill({16, 16, 40, 24}, {0, 200, 0});
    // Waits until the green fill shows at an exact pixel, tolerance 0, in a later frame.
    auto updated = session.events.wait_for_frame([](const Image& p) {
        return close_to(p, 30, 25, {0, 200, 0}, 0);
    });
    ASSERT_TRUE(updated && close_to(*updated, 30, 25, {0, 200, 0}, 0));
    // The fill {16, 16, 40, 24} covers x 16..55 and y 16..39, so these two points are its opposite
    // corners, both exact.
    EXPECT_TRUE(close_to(*updated, 16, 16, {0, 200, 0}, 0) &&
                close_to(*updated, 55, 39, {0, 200, 0}, 0));
    // The change must have come as a pasted region, not as tiles.
    EXPECT_GE(session.engine->picture_stats().regions_applied, 1u);
    EXPECT_EQ(session.engine->picture_stats().tiles_applied, 0u);
    difference = compare(*updated, desktop_picture(*host.desktop, monitor), {0, 0, 640, 400});
    EXPECT_LT(difference.mean, 2.0);
    EXPECT_TRUE(close_to(*updated, 200, 150, {200, 60, 30}, 6));  // the rest stays
    // (600, 30) is outside both fills, so it must still show the desktop background.
    EXPECT_TRUE(close_to(*updated, 600, 30, BACKGROUND, 6));
}

// Two disconnect() calls still yield one disconnected event and one session_end entry, and no
// reconnection.
TEST(SessionEngine, user_disconnect_says_goodbye_and_reports_once) {
    HostFixture host;
    Session session;
    session.open(host.port(), host.id(), host.pin());
    ASSERT_TRUE(session.events.wait_for_name("frame"));
    const std::string token = session.engine->host_session();
    // rfind with position 0 tests for a prefix: the host session token must start with "lan-".
    EXPECT_EQ(token.rfind("lan-", 0), 0u);

    session.engine->disconnect();
    session.engine->disconnect();  // the "Fechar aba" click after the end
    ASSERT_TRUE(session.events.wait_for_name("disconnected"));
    session.engine->join();

    auto ends = session.log.named("session_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].key, token);
    // The end entry names who ended the session, why, the target host id and the transport; its
    // key is the host session token.
    EXPECT_EQ(ends[0].detail, (nlohmann::json{{"by", "technician"},
                                              {"reason", "disconnect"},
                                              {"target", host.id()},
                                              {"transport", "lan"}}));
    EXPECT_EQ(session.reconnects, 0);
    EXPECT_EQ(session.engine->disconnected_status(), STATUS_DISCONNECTED);
    // The host saw a clean goodbye, not a drop it would wait for.
    ASSERT_TRUE(host.log.wait_for([](const RecordingAccessLog::Entry& e) {
        return e.event == "session_end" && e.detail.value("by", "") == "technician";
    }));
    EXPECT_EQ(host.events.count("host_session_waiting"), 0u);
}

// One refusal case; name also becomes the test-name suffix through the generator at the end of
// INSTANTIATE_TEST_SUITE_P.
struct Refusal {
    const char* name;
    std::function<void(HostFixture&, Session&)> arrange;  // before the session opens
    std::string host_id;                                  // empty: the host's own
    std::string pin;                                      // empty: the current code
    std::string message;
};

class SessionRefusal : public testing::TestWithParam<Refusal> {};

// Every refusal must end in exactly one failed event carrying the host's text, with no connected,
// no disconnected, no log entries and no reconnector call.
TEST_P(SessionRefusal, reaches_failed_with_the_hosts_text) {
    const Refusal& refusal = GetParam();
    HostFixture host;
    Session session;
    if (refusal.arrange) {
        refusal.arrange(host, session);
    }
    // Empty host_id or pin in the case falls back to the host's real id or its current code.
    session.open(host.port(), refusal.host_id.empty() ? host.id() : refusal.host_id,
                 refusal.pin.empty() ? host.pin() : refusal.pin);
    ASSERT_TRUE(session.events.wait_for_name("failed"));
    session.engine->join();
    EXPECT_EQ(session.events.texts("failed"), std::vector<std::string>{refusal.message});
    EXPECT_TRUE(session.events.named("disconnected").empty());
    EXPECT_TRUE(session.events.named("connected").empty());
    EXPECT_FALSE(session.engine->session_established());
    EXPECT_TRUE(session.log.entries().empty());
    EXPECT_EQ(session.reconnects, 0);
}

// Five separate engines, each with the session's identity and the code "000000", each waiting for
// its own failure before the next one starts; the case's real session comes sixth.
void five_wrong_codes(HostFixture& host, Session& session) {
    for (int i = 0; i < 5; ++i) {
        RecordingSessionEvents events;
        // Built without callbacks or options, and destroyed at the end of each loop pass.
        SessionEngine wrong(peer_at(host.port()), host.id(), "000000", session.identity, "Ana",
                            &events);
        wrong.start();
        ASSERT_TRUE(events.wait_for_name("failed"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, SessionRefusal,
    testing::Values(Refusal{"wrong_code", {}, "", "000000", std::string(HELLO_ERROR_WRONG_CODE)},
                    Refusal{"wrong_id", {}, "111111111", "", std::string(HELLO_ERROR_WRONG_ID)},
                    Refusal{"owner_refuses",
                            [](HostFixture& host, Session&) {
                                // The host's owner answers no when asked to accept.
                                host.events.consent = RecordingHostEvents::Consent::deny;
                            },
                            "", "", std::string(HELLO_ERROR_REFUSED)},
                    Refusal{"controller_key_changed",
                            [](HostFixture& host, Session&) {
                                // Before the session opens, the host already has a record for
                                // controller:987654321 holding test_identity's public key with the
                                // label Ana; the expected answer is the key-changed text.
                                host.peers->remember("controller:987654321",
                                                     test_identity().public_key(), "Ana");
                            },
                            "", "", std::string(HELLO_ERROR_KEY_CHANGED)},
                    Refusal{"too_many_attempts", five_wrong_codes, "", "",
                            std::string(HELLO_ERROR_TOO_MANY_ATTEMPTS)}),
    [](const testing::TestParamInfo<Refusal>& param_info) { return param_info.param.name; });

// The expected host key is set to the controller's own key, so it cannot match the host's; the
// failure comes from the handshake with HANDSHAKE_KEY_MISMATCH.
TEST(SessionEngine, changed_host_key_fails_before_hello) {
    HostFixture host;
    const std::string pin = host.pin();
    Session session;
    session.open(host.port(), host.id(), pin, {}, test_identity().public_key());
    ASSERT_TRUE(session.events.wait_for_name("failed"));
    EXPECT_EQ(session.events.texts("failed"), std::vector<std::string>{HANDSHAKE_KEY_MISMATCH});
    // The code was never presented: not used up, nobody asked.
    EXPECT_EQ(host.pin(), pin);
    EXPECT_EQ(host.events.count("ask_accept"), 0u);
}

// With the host's real key pinned, the connection succeeds and peer_key_callback receives the host
// id, its key and the host's name.
TEST(SessionEngine, pinned_host_key_is_accepted_and_reported_to_the_pin_callback) {
    HostFixture host;
    std::vector<std::string> pinned;
    RecordingSessionEvents events;
    PeerRecord peer = peer_at(host.port());
    peer.expected_peer_key = host.host_key();
    SessionCallbacks callbacks;
    callbacks.peer_key_callback = [&](const std::string& id, const std::string& key,
                                      const std::string& label) {
        pinned = {id, key, label};
    };
    SessionEngine engine(std::move(peer), host.id(), host.pin(), test_identity(), "", &events,
                         callbacks);
    engine.start();
    ASSERT_TRUE(events.wait_for_name("connected"));
    EXPECT_EQ(pinned, (std::vector<std::string>{host.id(), host.host_key(), "mesa-recepcao"}));
    // An empty technician name goes out as "Ondalume".
    ASSERT_TRUE(host.events.wait_for("ask_accept"));
    // The first argument of ask_accept is the text shown to the host's owner, which names the
    // technician.
    EXPECT_NE(host.events.named("ask_accept")[0].args[0].find("Técnico Ondalume"),
              std::string::npos);
    engine.disconnect();
}

TEST(SessionEngine, no_listener_fails_without_retrying) {
    // Binding port 0 takes a free port; the listener closes at the end of the block, so nothing
    // listens there when the engine dials.
    std::uint16_t port = 0;
    {
        TcpListener closed("127.0.0.1", 0);
        port = closed.port();
    }
    Session session;
    // The id and code are arbitrary, since no host is ever reached.
    session.open(port, "123456789", "024680");
    ASSERT_TRUE(session.events.wait_for_name("failed"));
    session.engine->join();
    // The failure still carries some text, and a failed connect never calls the reconnector.
    EXPECT_FALSE(session.events.texts("failed")[0].empty());
    EXPECT_EQ(session.reconnects, 0);
}

TEST(SessionEngine, selects_another_monitor_and_follows_its_size) {
    // Two monitors, the second 320x200 placed to the right of the first.
    HostFixture host({{0, 0, 640, 400, true}, {640, 0, 320, 200, false}});
    Session session;
    session.open(host.port(), host.id(), host.pin());
    ASSERT_TRUE(
        session.events.wait_for({"monitors_changed", {"1", "Tela 1:640x400", "Tela 2:320x200"}}));
    ASSERT_TRUE(session.events.wait_for({"frame", {"640x400"}}));

    // Monitors are counted from 1, so 3 is out of range with two and select_monitor returns false.
    EXPECT_FALSE(session.engine->select_monitor(3));
    ASSERT_TRUE(session.engine->select_monitor(2));
    // has(), not wait_for: the switching status is already recorded when select_monitor(2) returns
    // true.
    EXPECT_TRUE(session.events.has({"status", {"Alterando para Tela 2…"}}));
    ASSERT_TRUE(
        session.events.wait_for({"monitors_changed", {"2", "Tela 1:640x400", "Tela 2:320x200"}}));
    ASSERT_TRUE(session.events.wait_for({"frame", {"320x200"}}));
    // After the switch both remote_size and current_monitor follow the second monitor.
    EXPECT_EQ(session.engine->remote_size(), (Size{320, 200}));
    EXPECT_EQ(session.engine->current_monitor(), 2);
}

// Although find_again would find the host, an end ordered by the host side must not lead to any
// reconnector call.
TEST(SessionEngine, session_ended_by_owner_ends_without_resume_or_report) {
    HostFixture host;
    Session session;
    session.find_again = [&] { return std::optional<PeerRecord>(peer_at(host.port())); };
    session.open(host.port(), host.id(), host.pin());
    ASSERT_TRUE(session.events.wait_for_name("frame"));

    // The host ends the session by its token, as its owner would.
    ASSERT_TRUE(host.host().disconnect_session(session.engine->host_session()));
    ASSERT_TRUE(session.events.wait_for_name("disconnected"));
    session.engine->join();
    EXPECT_TRUE(session.engine->remote_ended());
    EXPECT_TRUE(session.events.has({"status", {STATUS_REMOTE_ENDED}}));
    EXPECT_EQ(session.engine->disconnected_status(), STATUS_REMOTE_ENDED);
    EXPECT_EQ(session.reconnects, 0);
    // The only reconnecting event has "0" as its first argument; no banner was ever shown.
    EXPECT_TRUE(session.events.texts("reconnecting") == std::vector<std::string>{"0"});
    // The controller logs no session_end of its own, neither now nor when the tab is closed later.
    EXPECT_TRUE(session.log.named("session_end").empty());
    // A later click on "Fechar aba" reports nothing either.
    session.engine->disconnect();
    EXPECT_TRUE(session.log.named("session_end").empty());
}

// Waits for the reconnect banner of the given attempt.
bool banner(RecordingSessionEvents& events, int attempt) {
    // The first argument "1" shows the banner; the second is the text for that attempt number.
    return events.wait_for({"reconnecting", {"1", reconnecting_text(attempt)}});
}

TEST(SessionEngine, cut_connection_resumes_the_same_host_session) {
    HostFixture host;
    // The engine talks to the host through the proxy, so cut() drops the link while the host keeps
    // running.
    CutProxy proxy(host.port());
    ManualClock clock;
    Session session;
    // Each miss lowers the count until it reaches 0; from then on the reconnector answers with the
    // proxy's port.
    std::atomic<int> not_found{0};  // the reconnector misses this many times first
    session.find_again = [&]() -> std::optional<PeerRecord> {
        if (not_found > 0) {
            --not_found;
            return std::nullopt;
        }
        return peer_at(proxy.port());
    };
    SessionOptions options;
    options.clock = &clock;
    session.open(proxy.port(), host.id(), host.pin(), options);
    ASSERT_TRUE(session.events.wait_for_name("frame"));
    const std::string token = session.engine->host_session();
    // The resume token is distinct from the host session token, and must be set once the first
    // frame has arrived.
    const std::string first_resume = session.engine->resume_token();
    EXPECT_FALSE(first_resume.empty());

    proxy.cut();
    // The first attempt needs no clock step; it comes at once after the drop.
    ASSERT_TRUE(banner(session.events, 1));
    ASSERT_TRUE(session.events.wait_for({"status", {STATUS_RECONNECTED}}));
    EXPECT_TRUE(session.events.wait_for_name("frame", 2));
    EXPECT_EQ(session.engine->host_session(), token);
    // The host session survives, while the resume token is renewed by the resumption.
    EXPECT_NE(session.engine->resume_token(), first_resume);
    EXPECT_TRUE(session.engine->connected());
    EXPECT_EQ(session.events.named("connected").size(), 1u);  // no second "connected"
    ASSERT_FALSE(session.events.texts("status").empty());
    // The first status text begins with the connection-ended text, and there is still only one
    // connected event.
    EXPECT_EQ(session.events.texts("status")[0].rfind(STATUS_CONNECTION_ENDED, 0), 0u);

    // The second drop finds the host only on the third look; the counter keeps rising.
    not_found = 2;
    proxy.cut();
    ASSERT_TRUE(banner(session.events, 2));
    // Waits until one waiter is blocked on the manual clock, then steps it 3 s to release the next
    // attempt.
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(std::chrono::seconds(3));
    ASSERT_TRUE(banner(session.events, 3));
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(std::chrono::seconds(3));
    ASSERT_TRUE(banner(session.events, 4));
    ASSERT_TRUE(session.events.wait_for_count({"status", {STATUS_RECONNECTED}}, 2));
    EXPECT_EQ(session.reconnects, 4);
    EXPECT_EQ(session.engine->host_session(), token);

    // One code, one consent, no new session on the host; nothing reported as ended.
    EXPECT_EQ(host.events.count("ask_accept"), 1u);
    EXPECT_EQ(host.events.count("pin_changed"), 1u);
    // Three host_session_started events, all with the same token: the first start and the two
    // resumptions.
    EXPECT_EQ(host.events.count("host_session_started"), 3u);  // first and two resumptions
    for (const auto& started : host.events.named("host_session_started")) {
        EXPECT_EQ(started.args[0], token);
    }
    // Neither side logs a session_end, since the session never ended.
    EXPECT_TRUE(session.log.named("session_end").empty());
    EXPECT_TRUE(host.log.session_ends().empty());
}

TEST(SessionEngine, a_host_gone_silent_is_taken_for_lost_and_resumed) {
    // The host's screen clock stands still: after its first picture it sends nothing, not even
    // the keep-alive, as over a link that went dark without a word.
    ManualClock frozen;
    // Only the host's stream clock is frozen; the engine keeps real time, so its 300 ms silence
    // limit expires on its own.
    HostFixture host({{0, 0, 640, 400, true}},
                     [&](HostOptions& options) { options.stream_clock = &frozen; });
    Session session;
    // The host is found at once, so the first attempt resumes directly with no clock stepping.
    session.find_again = [&]() -> std::optional<PeerRecord> { return peer_at(host.port()); };
    SessionOptions options;
    options.silence_limit = std::chrono::milliseconds(300);
    session.open(host.port(), host.id(), host.pin(), options);
    ASSERT_TRUE(session.events.wait_for_name("frame"));
    const std::string token = session.engine->host_session();

    ASSERT_TRUE(banner(session.events, 1));
    ASSERT_TRUE(session.events.wait_for({"status", {STATUS_RECONNECTED}}));
    EXPECT_TRUE(session.events.wait_for_name("frame", 2));
    EXPECT_EQ(session.engine->host_session(), token);
    EXPECT_EQ(session.events.named("connected").size(), 1u);
    // The resumption asks the host's owner nothing new: still a single ask_accept.
    EXPECT_EQ(host.events.count("ask_accept"), 1u);
}

TEST(SessionEngine, search_gives_up_after_sixty_seconds_and_reports_the_drop) {
    HostFixture host;
    CutProxy proxy(host.port());
    ManualClock clock;
    // find_again stays empty, so every search misses.
    Session session;  // the reconnector never finds the host
    SessionOptions options;
    options.clock = &clock;
    session.open(proxy.port(), host.id(), host.pin(), options);
    ASSERT_TRUE(session.events.wait_for_name("frame"));

    proxy.cut();
    // Twenty attempts 3 s apart, at 0, 3, ... 57 s; each step waits for the engine's timer before
    // advancing.
    for (int attempt = 1; attempt <= 20; ++attempt) {
        ASSERT_TRUE(banner(session.events, attempt)) << attempt;
        ASSERT_TRUE(clock.await_waiters(1));
        clock.advance(std::chrono::seconds(3));
    }
    ASSERT_TRUE(session.events.wait_for_name("disconnected"));
    EXPECT_EQ(session.reconnects, 20);  // attempts at 0, 3, ... 57 s
    // The last reconnecting event, "0" with empty text, takes the banner down.
    EXPECT_EQ(session.events.named("reconnecting").back(),
              (SessionRecord{"reconnecting", {"0", ""}}));
    EXPECT_EQ(session.engine->disconnected_status(), STATUS_DISCONNECTED);
    auto ends = session.log.named("session_end");
    ASSERT_EQ(ends.size(), 1u);
    // A search that runs out is logged as a drop by the connection, reason connection_lost.
    EXPECT_EQ(ends[0].detail["by"], "drop");
    EXPECT_EQ(ends[0].detail["reason"], "connection_lost");
    session.engine->disconnect();  // closing the tab afterwards reports nothing more
    EXPECT_EQ(session.log.named("session_end").size(), 1u);
}

// Without a manual clock the engine's first attempt comes at once; the host, though, refuses the
// resumption.
TEST(SessionEngine, refused_resumption_ends_with_desconectado_at_once) {
    HostFixture host;
    CutProxy proxy(host.port());
    Session session;
    session.find_again = [&]() -> std::optional<PeerRecord> {
        // The host's resume window runs out before the controller comes back.
        if (!host.events.wait_for("host_session_waiting") || !host.clock.await_waiters(1)) {
            return std::nullopt;
        }
        // 90 s on the host's clock ends its resume window; the host then logs a session_end by
        // timeout.
        host.clock.advance(std::chrono::seconds(90));
        host.log.wait_for([](const RecordingAccessLog::Entry& e) {
            return e.event == "session_end" && e.detail.value("by", "") == "timeout";
        });
        // Only then is the host found, so the resume request meets an expired session.
        return peer_at(proxy.port());
    };
    session.open(proxy.port(), host.id(), host.pin());
    ASSERT_TRUE(session.events.wait_for_name("frame"));

    proxy.cut();
    ASSERT_TRUE(session.events.wait_for_name("disconnected"));
    session.engine->join();
    // One refused resumption ends the session at once: no second search and no failed event, and
    // no status text carrying the expired-session error.
    EXPECT_EQ(session.reconnects, 1);
    EXPECT_TRUE(session.events.named("failed").empty());
    for (const auto& text : session.events.texts("status")) {
        EXPECT_EQ(text.find(HELLO_ERROR_SESSION_EXPIRED), std::string::npos) << text;
    }
    EXPECT_EQ(session.engine->disconnected_status(), STATUS_DISCONNECTED);
    auto ends = session.log.named("session_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].detail["reason"], "connection_lost");
}

// What a session leaves in the diagnostic log, host and technician together: a refused code, a
// dropped and resumed connection, chat and clipboard both ways. The lines explain what failed;
// none holds the code, a token, chat or clipboard text.
TEST(SessionEngine, the_diagnostic_log_of_a_session_holds_no_code_token_or_text) {
    std::mutex mutex;
    std::vector<std::string> lines;
    // Lines may arrive from several threads, so each append takes the mutex.
    set_log_sink([&](const std::string& line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
    });
    // Puts back an empty sink when the test leaves, even when an ASSERT returns early.
    struct Restore {
        ~Restore() { set_log_sink({}); }
    } restore;

    HostFixture host;
    CutProxy proxy(host.port());
    const std::string code = host.pin();
    // Any six-digit code that differs from the real one.
    const std::string wrong = code == "000000" ? "111111" : "000000";
    {
        // The refused session is destroyed at the end of the block, before the real one opens.
        Session refused;
        refused.open(host.port(), host.id(), wrong);
        ASSERT_TRUE(refused.events.wait_for_name("failed"));
    }
    ManualClock clock;
    Session session;
    session.find_again = [&]() -> std::optional<PeerRecord> { return peer_at(proxy.port()); };
    SessionOptions options;
    options.clock = &clock;
    session.open(proxy.port(), host.id(), code, options);
    ASSERT_TRUE(session.events.wait_for_name("frame"));
    const std::string token = session.engine->host_session();
    const std::string first_resume = session.engine->resume_token();
    // Chat and clipboard go to the host, and clipboard comes back; all three texts must stay out
    // of the log.
    ASSERT_TRUE(session.engine->_safe_send(make_chat("segredo do chat")));
    ASSERT_TRUE(session.engine->_safe_send(make_clipboard("segredo da área")));
    ASSERT_TRUE(host.host().send_to_session(token, make_clipboard("copiado no cliente")));
    ASSERT_TRUE(session.events.wait_for({"clipboard", {"copiado no cliente"}}));
    proxy.cut();
    ASSERT_TRUE(session.events.wait_for({"status", {STATUS_RECONNECTED}}));
    const std::string second_resume = session.engine->resume_token();
    // After the cut and the resumption, the host ends the session, so the second resume token has
    // been issued too.
    ASSERT_TRUE(host.host().disconnect_session(token));
    ASSERT_TRUE(session.events.wait_for_name("disconnected"));
    session.engine->join();

    // Taken so no late line is added while the collected lines are scanned.
    std::lock_guard lock(mutex);
    ASSERT_GE(lines.size(), 2U) << "the refused code and the cut connection leave lines";
    bool refusal_explained = false;
    bool host_saw_the_cut = false;
    for (const std::string& line : lines) {
        // No line may hold either code, the host session token, either resume token, or any chat
        // or clipboard text.
        for (const std::string& secret : {code, wrong, token, first_resume, second_resume,
                                          std::string("segredo do chat"),
                                          std::string("segredo da área"),
                                          std::string("copiado no cliente")}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in: " << line;
        }
        // Some controller line must explain the refused connection.
        refusal_explained = refusal_explained ||
                            (line.find("controller") != std::string::npos &&
                             line.find("conexão não estabelecida") != std::string::npos);
        // Some host line must record that the technician's connection ended.
        host_saw_the_cut = host_saw_the_cut ||
                           (line.find(" host ") != std::string::npos &&
                            line.find("conexão do técnico terminou") != std::string::npos);
    }
    EXPECT_TRUE(refusal_explained) << ::testing::PrintToString(lines);
    EXPECT_TRUE(host_saw_the_cut) << ::testing::PrintToString(lines);
}

// The reader loop's seam for harnesses: frames sealed by a host that skipped the handshake reach
// the same handlers as on a live connection, requests made before reading go out, and the loop
// ends (and the session with it) when the host's bytes run out.
TEST(SessionEngine, run_established_reads_a_hosts_frames_through_the_reader_loop) {
    // 32-byte keys filled with constant bytes; the controller side swaps send and receive, so what
    // the host seals, it can open.
    const Bytes host_send(32, 0x44);
    const Bytes host_receive(32, 0x55);
    const std::string key = base64url_encode(Bytes(32, 0x66));
    // Collects the sealed frames the host channel writes; its written bytes become the
    // controller's incoming stream.
    MemoryStream recorder;
    {
        SecureChannel host(recorder, host_send, host_receive, key);
        send_json(host, nlohmann::json{{"type", "cursor"}, {"x", 12}, {"y", 34}});
        send_json(host, nlohmann::json{{"type", "chat"}, {"text", "Oi"}});
        send_json(host, nlohmann::json{{"type", "download_start"},
                                       {"name", "outro.exe"},
                                       {"size", 4},
                                       {"sha256", std::string(64, 'f')}});
        // A 4-byte 'D' frame matching the announced size of 4, for a download the controller never
        // asked for.
        send_frame(host, 'D', as_bytes(std::string_view("MZ..")));
        send_json(host, nlohmann::json{{"type", "download_end"}});
    }
    TempDir home;
    SessionOptions options;
    options.home = home.path();
    RecordingSessionEvents events;
    // Port 9 is never dialled; run_established takes the prepared stream and channel instead of
    // connecting.
    SessionEngine engine(peer_at(9), "123456789", "024680", test_identity(), "Ana", &events, {},
                         options);
    auto stream = std::make_unique<MemoryStream>(recorder.written());
    auto channel = std::make_unique<SecureChannel>(*stream, host_receive, host_send, key);
    HelloOk ok;
    ok.host = "recepcao";
    ok.screen_width = 640;
    ok.screen_height = 480;
    bool asked = false;
    // Runs the reader loop on this thread and returns once the bytes run out; the callback runs
    // first, while the connection is live.
    engine.run_established(std::move(stream), std::move(channel), ok,
                           [&] { asked = engine.list_dir("/home"); });

    EXPECT_TRUE(asked) << "the connection is live, and sends, before the first frame is read";
    EXPECT_TRUE(events.has({"cursor", {"12", "34"}}));
    EXPECT_TRUE(events.has({"chat", {"Oi"}}));
    // The unrequested download only yields a status; the loop reached the end of the bytes and the
    // engine is no longer connected.
    EXPECT_TRUE(events.has({"status", {STATUS_UNREQUESTED_FILE}}));
    EXPECT_FALSE(engine.connected());
    EXPECT_EQ(engine.host_name(), "recepcao");
    // Walks the whole home directory: no regular file may remain from the download nobody asked
    // for.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
        EXPECT_FALSE(entry.is_regular_file()) << "the file nobody asked for left " << entry.path();
    }
}

}  // namespace
}  // namespace ondalume::test
