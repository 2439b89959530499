// Admission over real sockets: ID, single-use code, attempt limits, consent, key pins and
// resumption, with the time rules on a manual clock.
#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "app/host/admission.hpp"

#include "protocol/errors.hpp"
#include "protocol/messages.hpp"
#include "protocol/tcp_stream.hpp"
#include "security/base64url.hpp"
#include "security/fingerprint.hpp"
#include "tests/host/host_harness.hpp"

namespace ondalume {
namespace {
using namespace std::chrono_literals;
using test::HostFixture;
using test::RecordingHostEvents;
using test::TestController;

// Returns the message of a hello_error reply, and the whole JSON dump for any other reply. An
// unexpected hello_ok therefore shows up in a failed comparison instead of as an empty string.
std::string error_of(const nlohmann::json& reply) {
    return reply.value("type", "") == "hello_error" ? reply.value("message", "") : reply.dump();
}

// Each row runs on a fresh fixture and expects three things: the refusal text, the host closing
// the link, and a new code exactly when the right code was shown. The consent panel is asked only
// in the deny row; a wrong code or wrong ID is refused before the panel.
TEST(HostAdmission, refusals_answer_with_the_right_message_and_use_up_the_code_when_right) {
    struct Case {
        const char* what;
        bool right_code;
        bool right_id;
        RecordingHostEvents::Consent consent;
        const char* expected;
        bool code_changes;
    };
    const Case cases[] = {
        {"wrong code", false, true, RecordingHostEvents::Consent::allow,
         "ID ou código temporário incorreto.", false},
        {"wrong ID with the right code", true, false, RecordingHostEvents::Consent::allow,
         "ID incorreto.", true},
        {"refused by the person", true, true, RecordingHostEvents::Consent::deny,
         "Conexão recusada pelo usuário.", true},
    };
    for (const auto& c : cases) {
        HostFixture fixture;
        fixture.events.consent = c.consent;
        std::string before = fixture.pin();
        TestController controller(fixture.port());
        // A wrong code is "000000", or "111111" when the current pin happens to be "000000", so it
        // never equals the pin.
        std::string code = c.right_code ? before : (before == "000000" ? "111111" : "000000");
        auto reply = controller.hello(c.right_id ? fixture.id() : "999999999", code);
        EXPECT_EQ(error_of(reply), c.expected) << c.what;
        EXPECT_TRUE(controller.closed_by_host()) << c.what;
        // Matches code_used in the decision table: the wrong-ID and denied rows consume the code,
        // the wrong-code row leaves it.
        EXPECT_EQ(fixture.pin() != before, c.code_changes) << c.what;
        EXPECT_EQ(fixture.events.count("ask_accept"),
                  c.consent == RecordingHostEvents::Consent::deny ? 1u : 0u)
            << c.what;
    }
}

// After a denial, the audit log gets a consent entry with accepted false, and exactly one
// pin_changed event carries the new code the fixture now reports.
TEST(HostAdmission, refused_consent_is_audited_and_the_new_code_is_announced) {
    HostFixture fixture;
    fixture.events.consent = RecordingHostEvents::Consent::deny;
    TestController controller(fixture.port());
    controller.hello(fixture.id(), fixture.pin());
    ASSERT_TRUE(fixture.log.wait_for([](const auto& e) { return e.event == "consent"; }));
    EXPECT_FALSE(fixture.log.entries().front().detail["accepted"].get<bool>());
    auto changed = fixture.events.named("pin_changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].args[0], fixture.pin());
}

// With consent ignored, the helper thread waits for the question and for a waiter on the manual
// clock. It advances 59 s and checks that nothing has ended, then 2 s more to pass sixty seconds.
// The hello then gets the denial message and the panel is reported closed once.
TEST(HostAdmission, unanswered_consent_refuses_after_sixty_seconds_and_closes_the_panel) {
    HostFixture fixture;
    fixture.events.consent = RecordingHostEvents::Consent::ignore;
    TestController controller(fixture.port());
    std::string code = fixture.pin();
    std::thread answer([&] {
        ASSERT_TRUE(fixture.events.wait_for("ask_accept"));
        // Ensures the consent timer is waiting on the manual clock before time moves, so the
        // advances below count against it.
        ASSERT_TRUE(fixture.clock.await_waiters(1));
        fixture.clock.advance(59s);
        EXPECT_EQ(fixture.events.count("host_session_ended"), 0u);
        fixture.clock.advance(2s);
    });
    // Blocks until the host answers, which happens only after the other thread has moved the clock
    // past the limit.
    auto reply = controller.hello(fixture.id(), code);
    answer.join();
    EXPECT_EQ(error_of(reply), "Conexão recusada pelo usuário.");
    EXPECT_EQ(fixture.events.count("host_session_ended"), 1u);
    ASSERT_TRUE(fixture.log.wait_for([](const auto& e) { return e.event == "consent"; }));
}

// A desktop whose capture asks the person (the Wayland portals' dialog) must ask only after
// the person allowed the access in Ondalume's own panel: the host makes no capture before.
TEST(HostAdmission, the_desktop_is_captured_only_after_the_person_allows_the_access) {
    // Runs once with denial and once with approval, each on a fresh fixture whose capture factory
    // counts its calls.
    for (const bool allow : {false, true}) {
        std::atomic<int> captures{0};
        // The lambda adjusts HostOptions for this fixture: it wraps the capture factory so each
        // call bumps the counter, then delegates to the original factory.
        HostFixture fixture({{0, 0, 640, 400, true}}, [&captures](HostOptions& options) {
            auto inner = options.capture_factory;
            // The counter is captured by reference. It is declared before the fixture, so it
            // outlives every capture the host makes.
            options.capture_factory = [&captures, inner] {
                ++captures;
                return inner();
            };
        });
        fixture.events.consent = RecordingHostEvents::Consent::ignore;
        TestController controller(fixture.port());
        const std::string code = fixture.pin();
        std::thread person([&] {
            ASSERT_TRUE(fixture.events.wait_for("ask_accept"));
            // The panel waits for the person: nothing is captured meanwhile.
            std::this_thread::sleep_for(300ms);
            // The 300 ms pause gives the host room to start a capture; none may appear while the
            // question is open.
            EXPECT_EQ(captures, 0);
            // Answers the pending question directly, overriding the fixture's ignore setting.
            fixture.events.last_question()->set_ok(allow);
        });
        const auto reply = controller.hello(fixture.id(), code);
        person.join();
        if (allow) {
            EXPECT_EQ(reply.value("type", ""), "hello_ok") << reply.dump();
            EXPECT_GE(captures, 1);
        } else {
            EXPECT_EQ(error_of(reply), "Conexão recusada pelo usuário.");
            EXPECT_EQ(captures, 0);
        }
    }
}

// Five wrong codes from one key each get the wrong-code message. A sixth attempt with that key and
// the right code gets the wait message and leaves the pin alone. After 301 s on the manual clock,
// the same code admits the same key.
TEST(HostAdmission, five_failures_lock_a_key_for_five_minutes_even_with_the_right_code) {
    HostFixture fixture;
    auto key = Ed25519PrivateKey::generate();
    for (int i = 0; i < 5; ++i) {
        TestController wrong(fixture.port(), key);
        EXPECT_EQ(error_of(wrong.hello(fixture.id(), "abcdef")),
                  "ID ou código temporário incorreto.");
    }
    std::string code = fixture.pin();
    {
        TestController locked(fixture.port(), key);
        EXPECT_EQ(error_of(locked.hello(fixture.id(), code)),
                  "Muitas tentativas. Aguarde cinco minutos.");
    }
    EXPECT_EQ(fixture.pin(), code);  // a locked attempt does not use the code up
    fixture.clock.advance(301s);
    TestController later(fixture.port(), key);
    EXPECT_EQ(later.hello(fixture.id(), code).value("type", ""), "hello_ok");
}

// Without a key argument each TestController has a new key, so the lock here comes only from the
// shared loopback address. A sixth connection with the right code is still refused.
TEST(HostAdmission, five_failures_from_one_origin_lock_other_keys_from_it) {
    HostFixture fixture;
    for (int i = 0; i < 5; ++i) {
        TestController wrong(fixture.port());  // a new key every time, same address
        wrong.hello(fixture.id(), "abcdef");
    }
    TestController other(fixture.port());
    EXPECT_EQ(error_of(other.hello(fixture.id(), fixture.pin())),
              "Muitas tentativas. Aguarde cinco minutos.");
}

// The first controller is admitted with the known key, which stores a record under
// "controller:<id>". The impostor claims that ID with another key and is refused with the
// key-changed message. The pin is untouched, and the record keeps the first key and its label.
TEST(HostAdmission, a_changed_controller_key_is_blocked_before_the_code_is_looked_at) {
    HostFixture fixture;
    auto known = Ed25519PrivateKey::generate();
    auto stranger = Ed25519PrivateKey::generate();
    TestController first(fixture.port(), known);
    ASSERT_EQ(first.hello(fixture.id(), fixture.pin()).value("type", ""), "hello_ok");
    first.send({{"type", "disconnect"}});
    ASSERT_TRUE(first.closed_by_host());

    std::string code = fixture.pin();
    TestController impostor(fixture.port(), stranger);
    // The last argument sends the first controller's ID, which ties the impostor's hello to the
    // pinned record; the resume token is null and the caps are tiles and resume.
    EXPECT_EQ(error_of(impostor.hello(fixture.id(), code, std::nullopt, {"tiles", "resume"},
                                      first.controller_id())),
              "A identidade conhecida deste técnico mudou. A conexão foi bloqueada.");
    EXPECT_EQ(fixture.pin(), code);
    auto record = fixture.peers->record("controller:" + first.controller_id());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->public_key, first.public_key());
    EXPECT_EQ(record->label, "Ana");
}

// The third constructor argument is the host key the controller expects. Given an unrelated fresh
// key, the constructor must throw ProtocolError during the handshake, and the host never asks for
// consent.
TEST(HostAdmission, a_pinned_host_key_that_differs_fails_the_controller_before_hello) {
    HostFixture fixture;
    auto other = base64url_encode(Ed25519PrivateKey::generate().public_raw());
    try {
        TestController controller(fixture.port(), Ed25519PrivateKey::generate(), other);
        ADD_FAILURE() << "handshake accepted a host with another key";
    } catch (const ProtocolError& error) {
        EXPECT_STREQ(error.what(), "A identidade do computador remoto não corresponde ao relay");
    }
    EXPECT_EQ(fixture.events.count("ask_accept"), 0u);
}

// Two monitors, the second placed left of the first at -1024. The reply's caps are the host's full
// list even though only tiles and resume were asked. The first monitor is primary because it sits
// at 0,0, and screen_width matches its 800.
TEST(HostAdmission, admitted_session_registers_reports_and_answers_hello_ok) {
    HostFixture fixture({{0, 0, 800, 600, false}, {-1024, 0, 1024, 768, false}});
    nlohmann::json ok;
    auto controller = fixture.admit({"tiles", "resume"}, Ed25519PrivateKey::generate(), &ok);
    EXPECT_EQ(ok["host"], "mesa-recepcao");
    std::string token = ok["session"];
    EXPECT_EQ(token.rfind("lan-", 0), 0u);
    // 4 characters for the "lan-" prefix plus 32 more.
    EXPECT_EQ(token.size(), 4u + 32u);
    EXPECT_EQ(ok["resume"].get<std::string>().size(), 32u);
    ASSERT_EQ(ok["monitors"].size(), 2u);
    EXPECT_EQ(ok["monitors"][0]["label"], "Tela 1");
    EXPECT_TRUE(ok["monitors"][0]["primary"].get<bool>());  // at 0,0
    EXPECT_FALSE(ok["monitors"][1]["primary"].get<bool>());
    EXPECT_EQ(ok["monitors"][1]["left"], -1024);
    EXPECT_EQ(ok["selected_monitor"], 1);
    EXPECT_EQ(ok["screen_width"], 800);
    EXPECT_EQ(ok["caps"], nlohmann::json({"tiles", "cursor", "chat", "clipboard", "resume",
                                          "filebrowser", "regions", "compact"}));
    auto started = fixture.events.named("host_session_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].args[0], token);
    // The label is the LAN unverified form, with the device fingerprint computed from the
    // controller's public key.
    EXPECT_EQ(started[0].args[1], "Técnico Ana (LAN, identidade não verificada)\nDispositivo " +
                                      fingerprint_of_text(controller->public_key()));
    EXPECT_EQ(started[0].args[2], "127.0.0.1");
    ASSERT_TRUE(fixture.log.wait_for([&](const auto& e) {
        return e.event == "lan_session_started" && e.token == token &&
               e.detail == nlohmann::json({{"controller_id", controller->controller_id()},
                                           {"transport", "lan"}});
    }));
    EXPECT_EQ(fixture.host().live_sessions(), std::vector<std::string>{token});
}

// Admitted without "resume" in its caps, the controller gets an empty resume token. Dropping the
// link ends the session at once, logged as by=drop, reason=connection_lost, with no waiting phase.
TEST(HostAdmission, without_resume_capability_a_drop_ends_the_session_at_once) {
    HostFixture fixture;
    nlohmann::json ok;
    auto controller = fixture.admit({"tiles"}, Ed25519PrivateKey::generate(), &ok);
    EXPECT_EQ(ok["resume"], "");
    controller->drop();
    ASSERT_TRUE(fixture.events.wait_for("host_session_ended"));
    EXPECT_EQ(fixture.events.count("host_session_waiting"), 0u);
    ASSERT_TRUE(fixture.log.wait_for([](const auto& e) { return e.event == "session_end"; }));
    EXPECT_EQ(fixture.log.session_ends()[0].detail,
              nlohmann::json({{"by", "drop"}, {"reason", "connection_lost"}}));
}

// SetUp admits with a fixed key and both caps and keeps the session and resume tokens. It then
// drops the link and waits for host_session_waiting, so every test starts inside the resume
// window.
class Resumption : public ::testing::Test {
protected:
    void SetUp() override {
        controller = fixture.admit({"tiles", "resume"}, key, &ok);
        token = ok["session"];
        resume = ok["resume"];
        controller->drop();
        ASSERT_TRUE(fixture.events.wait_for("host_session_waiting"));
    }
    HostFixture fixture;
    // Kept as a member so later controllers can reconnect as the same peer.
    Ed25519PrivateKey key = Ed25519PrivateKey::generate();
    std::unique_ptr<TestController> controller;
    nlohmann::json ok;
    std::string token;
    std::string resume;
};

// At 89 s, inside the window, a hello with the resume token and no code gets hello_ok with the old
// session token and a new resume token. The pin is unchanged, ask_accept stays at its single count
// from SetUp, and host_session_started fires a second time.
TEST_F(Resumption, resumes_once_under_the_same_token_without_code_or_consent) {
    std::string code = fixture.pin();
    ASSERT_TRUE(fixture.clock.await_waiters(1));
    fixture.clock.advance(89s);
    TestController again(fixture.port(), key);
    auto reply = again.hello(fixture.id(), std::nullopt, resume, {"tiles", "resume"});
    ASSERT_EQ(reply.value("type", ""), "hello_ok");
    EXPECT_EQ(reply["session"], token);
    EXPECT_NE(reply["resume"], resume);
    EXPECT_EQ(fixture.pin(), code);
    EXPECT_EQ(fixture.events.count("ask_accept"), 1u);
    EXPECT_EQ(fixture.events.count("host_session_started"), 2u);
    fixture.clock.advance(5s);  // the old window's expiry finds the session resumed
    // The resumption consumed the original token, so reusing it gets the session-expired message.
    TestController twice(fixture.port(), key);
    EXPECT_EQ(error_of(twice.hello(fixture.id(), std::nullopt, resume)),
              "Sessão expirada. Conecte de novo.");
    // Neither the log nor the panel records an end: the resumed session outlives the old window's
    // timer.
    EXPECT_EQ(fixture.log.session_ends().size(), 0u);
    EXPECT_EQ(fixture.events.count("host_session_ended"), 0u);
}

TEST_F(Resumption, another_key_or_another_computer_id_cannot_use_the_token) {
    // Uses a new key with the token from SetUp; the next connection has the right key but names
    // another computer ID. Both get the session-expired message.
    TestController other_key(fixture.port());
    EXPECT_EQ(error_of(other_key.hello(fixture.id(), std::nullopt, resume)),
              "Sessão expirada. Conecte de novo.");
    TestController other_id(fixture.port(), key);
    EXPECT_EQ(error_of(other_id.hello("111222333", std::nullopt, resume)),
              "Sessão expirada. Conecte de novo.");
}

TEST_F(Resumption, the_window_closes_after_ninety_seconds) {
    // The panel stays while the host waits, and so does its place in the picture.
    fixture.host().set_protected_region(token, DesktopRect{10, 10, 50, 50});
    // At 89 s the protected region remains. At 90 s the session ends, logged as by=timeout,
    // reason=resume_window_expired; the region is removed and the token stops working.
    ASSERT_TRUE(fixture.clock.await_waiters(1));
    fixture.clock.advance(89s);
    EXPECT_EQ(fixture.host().protected_regions().size(), 1u);
    // This second brings the total to 90 s since the drop, the point at which the window must
    // close.
    fixture.clock.advance(1s);
    ASSERT_TRUE(fixture.events.wait_for("host_session_ended"));
    EXPECT_TRUE(fixture.host().protected_regions().empty());
    ASSERT_TRUE(fixture.log.wait_for([](const auto& e) { return e.event == "session_end"; }));
    EXPECT_EQ(fixture.log.session_ends()[0].detail,
              nlohmann::json({{"by", "timeout"}, {"reason", "resume_window_expired"}}));
    TestController late(fixture.port(), key);
    EXPECT_EQ(error_of(late.hello(fixture.id(), std::nullopt, resume)),
              "Sessão expirada. Conecte de novo.");
}

TEST_F(Resumption, the_owner_ending_a_waiting_session_removes_its_token_and_reports_it) {
    fixture.host().set_protected_region(token, DesktopRect{10, 10, 50, 50});
    // For a waiting session disconnect_session returns false, while for an active one the test
    // further down expects true.
    EXPECT_FALSE(fixture.host().disconnect_session(token));
    EXPECT_EQ(fixture.events.count("host_session_ended"), 1u);
    EXPECT_TRUE(fixture.host().protected_regions().empty());
    ASSERT_EQ(fixture.log.session_ends().size(), 1u);
    EXPECT_EQ(fixture.log.session_ends()[0].detail,
              nlohmann::json({{"by", "client"}, {"reason", "owner_end"}}));
    TestController again(fixture.port(), key);
    EXPECT_EQ(error_of(again.hello(fixture.id(), std::nullopt, resume)),
              "Sessão expirada. Conecte de novo.");
    ASSERT_TRUE(fixture.clock.await_waiters(1));
    fixture.clock.advance(91s);  // the expiry finds nothing to report
    // The sleep leaves room for a late expiry entry to appear before the count is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fixture.log.session_ends().size(), 1u);
}

// The resume arrives while the host still counts the old link as live. Dropping that link
// afterwards must not make the session wait or end, and the new connection keeps the protected
// region.
TEST(HostAdmission, an_old_connection_ending_after_a_resumption_leaves_the_new_one_alone) {
    HostFixture fixture;
    auto key = Ed25519PrivateKey::generate();
    nlohmann::json ok;
    auto old_connection = fixture.admit({"resume"}, key, &ok);
    std::string token = ok["session"];
    fixture.host().set_protected_region(token, DesktopRect{10, 10, 50, 50});

    // The host has not noticed that the old link is dead when the controller comes back.
    TestController resumed(fixture.port(), key);
    auto reply =
        resumed.hello(fixture.id(), std::nullopt, ok["resume"].get<std::string>(), {"resume"});
    ASSERT_EQ(reply.value("type", ""), "hello_ok");
    old_connection->drop();
    ASSERT_TRUE(fixture.events.wait_for("host_connections", 3));  // 1, 2, then 1 again

    EXPECT_EQ(fixture.events.count("host_session_waiting"), 0u);
    EXPECT_EQ(fixture.events.count("host_session_ended"), 0u);
    EXPECT_TRUE(fixture.log.session_ends().empty());
    EXPECT_EQ(fixture.host().protected_regions().size(), 1u);
    // The chat reaching the resumed controller shows the token now routes to the new connection.
    EXPECT_TRUE(fixture.host().send_to_session(token, {{"type", "chat"}, {"text", "oi"}}));
    EXPECT_EQ(resumed.next_message("chat")["text"], "oi");
}

// Each round drops the current link while a new connection resumes after 250 µs × (round mod 8),
// from 0 to 1750 µs. Across 40 rounds the resume lands before, during and after the host sees the
// drop.
TEST(HostAdmission, a_resumption_racing_the_old_links_end_never_ends_the_access) {
    // The technician comes back at the very moment the host sees the old link die, over and
    // over: whichever the host handles first, the owner's panel must not be told the access
    // ended (it would close while the technician goes on), must end up "active", and the
    // panel's place stays painted over.
    HostFixture fixture;
    auto key = Ed25519PrivateKey::generate();
    nlohmann::json ok;
    auto current = fixture.admit({"resume"}, key, &ok);
    const std::string token = ok["session"];
    std::string resume = ok["resume"];
    fixture.host().set_protected_region(token, DesktopRect{10, 10, 50, 50});

    constexpr int ROUNDS = 40;
    for (int round = 0; round < ROUNDS; ++round) {
        auto next = std::make_unique<TestController>(fixture.port(), key);
        nlohmann::json reply;
        // From "resumed first" to "the drop seen first", and the moments in between.
        const auto lead = std::chrono::microseconds(250 * (round % 8));
        std::thread resumer([&] {
            std::this_thread::sleep_for(lead);
            reply = next->hello(fixture.id(), std::nullopt, resume, {"resume"});
        });
        current->drop();
        resumer.join();
        ASSERT_EQ(reply.value("type", ""), "hello_ok") << "round " << round << ": " << reply;
        ASSERT_EQ(reply["session"], token);
        // Each hello_ok hands back a fresh resume token, which the next round must use.
        resume = reply["resume"];
        current = std::move(next);
    }
    // Every old link has been cleaned up: one count for the first admission, then two a round.
    ASSERT_TRUE(fixture.events.wait_for("host_connections", 1 + 2 * ROUNDS));

    EXPECT_EQ(fixture.events.count("host_session_ended"), 0u);
    EXPECT_TRUE(fixture.log.session_ends().empty());
    // latest_of names whichever of the three events came last; "started" means the panel ends up
    // showing the access as active.
    EXPECT_EQ(fixture.events.latest_of(
                  {"host_session_started", "host_session_waiting", "host_session_ended"}),
              "host_session_started");
    EXPECT_EQ(fixture.host().protected_regions().size(), 1u);
    EXPECT_TRUE(fixture.host().send_to_session(token, {{"type", "chat"}, {"text", "oi"}}));
    EXPECT_EQ(current->next_message("chat")["text"], "oi");
}

// On an active session disconnect_session returns true. The controller gets session_ended with
// reason "owner" and is closed, and the log records by=client, reason=owner_end without any
// waiting phase.
TEST(HostAdmission, the_owner_ends_an_active_session) {
    HostFixture fixture;
    nlohmann::json ok;
    auto controller = fixture.admit({"resume"}, Ed25519PrivateKey::generate(), &ok);
    EXPECT_TRUE(fixture.host().disconnect_session(ok["session"]));
    EXPECT_EQ(controller->next_message("session_ended")["reason"], "owner");
    EXPECT_TRUE(controller->closed_by_host());
    ASSERT_TRUE(fixture.events.wait_for("host_session_ended"));
    EXPECT_EQ(fixture.events.count("host_session_waiting"), 0u);
    ASSERT_TRUE(fixture.log.wait_for([](const auto& e) { return e.event == "session_end"; }));
    EXPECT_EQ(fixture.log.session_ends()[0].detail,
              nlohmann::json({{"by", "client"}, {"reason", "owner_end"}}));
}

// Stopping the host sends session_ended with reason app_closed to both controllers and logs two
// ends, each by=client, reason=app_closed. Neither session enters the resume window, even though
// both asked for resume.
TEST(HostAdmission, stopping_tells_every_controller_app_closed) {
    auto fixture = std::make_unique<HostFixture>();
    auto first = fixture->admit({"resume"});
    auto second = fixture->admit({"resume"});
    fixture->host().stop();
    EXPECT_EQ(first->next_message("session_ended")["reason"], "app_closed");
    EXPECT_EQ(second->next_message("session_ended")["reason"], "app_closed");
    auto ends = fixture->log.session_ends();
    ASSERT_EQ(ends.size(), 2u);
    for (const auto& end : ends) {
        EXPECT_EQ(end.detail, nlohmann::json({{"by", "client"}, {"reason", "app_closed"}}));
    }
    EXPECT_EQ(fixture->events.count("host_session_waiting"), 0u);
}

// A disconnect message from the controller is logged as by=technician, reason=disconnect, and the
// session skips the resume window although resume was offered.
TEST(HostAdmission, a_clean_disconnect_is_reported_as_the_technicians) {
    HostFixture fixture;
    auto controller = fixture.admit({"resume"});
    controller->send({{"type", "disconnect"}});
    ASSERT_TRUE(fixture.log.wait_for([](const auto& e) { return e.event == "session_end"; }));
    EXPECT_EQ(fixture.log.session_ends()[0].detail,
              nlohmann::json({{"by", "technician"}, {"reason", "disconnect"}}));
    EXPECT_EQ(fixture.events.count("host_session_waiting"), 0u);
}

// With two places, one admitted session and one idle handshake fill the host. A newcomer evicts
// the idle one within 5 s and can be admitted. Once both places are sessions, a further connection
// is closed after its handshake, and the first session still answers.
TEST(HostAdmission, a_full_host_gives_the_oldest_place_without_a_right_code_to_a_newcomer) {
    HostFixture fixture({{0, 0, 64, 64, true}}, [](HostOptions& o) {
        o.max_connections = 2;
        // Set high enough that every loopback connection stays under the per-origin cap, so only
        // max_connections applies.
        o.max_pending_per_origin = 8;
    });
    // An admitted session holds one place for good; an idle handshake holds the other.
    auto admitted = fixture.admit();
    TestController idle(fixture.port());
    // A newcomer takes the idle one's place, and is served.
    TestController newcomer(fixture.port());
    EXPECT_TRUE(idle.closed_by_host(5s)) << "the oldest connection without a code stayed";
    EXPECT_EQ(newcomer.hello(fixture.id(), fixture.pin()).value("type", ""), "hello_ok");
    // Now every place belongs to a session: the next one is closed without a word once its
    // handshake is done.
    TestController late(fixture.port());
    EXPECT_TRUE(late.closed_by_host(5s));
    admitted->send(make_list_dir(""));
    EXPECT_EQ(admitted->next_message("dir_listing")["path"], "") << "a session was disturbed";
}

// With two pending connections allowed per address, a third from the same address fails in its
// constructor with ConnectionError. After the first is admitted it no longer counts as pending, so
// a new connection fits and can be admitted.
TEST(HostAdmission, one_address_holds_only_a_few_connections_before_its_code) {
    HostFixture fixture({{0, 0, 64, 64, true}},
                        [](HostOptions& o) { o.max_pending_per_origin = 2; });
    TestController first(fixture.port());
    TestController second(fixture.port());
    EXPECT_THROW(TestController(fixture.port()), ConnectionError);
    // Once one of them has shown its code, the address may open another.
    EXPECT_EQ(first.hello(fixture.id(), fixture.pin()).value("type", ""), "hello_ok");
    TestController third(fixture.port());
    EXPECT_EQ(third.hello(fixture.id(), fixture.pin()).value("type", ""), "hello_ok");
}

// HOST_FAILURE_BUDGET guessers, each on its own address (10 + device) with its own key, all fail,
// and the host redraws the code, seen as pin_changed. The next guess takes the free turn at once.
// The one after it blocks until the manual clock moves one CODE_CHECK_SPACING, and its right code
// still admits.
TEST(HostAdmission, wrong_codes_from_everywhere_redraw_the_code_and_slow_the_guessing) {
    HostFixture fixture;
    const std::string first_code = fixture.pin();
    // Twenty devices, each with its own address and key: no per-device rule ever fires.
    for (int device = 0; device < static_cast<int>(HOST_FAILURE_BUDGET); ++device) {
        auto guesser = TestController::from_address(fixture.port(), 10 + device);
        EXPECT_EQ(error_of(guesser->hello(fixture.id(), "000000")),
                  "ID ou código temporário incorreto.");
    }
    ASSERT_TRUE(fixture.events.wait_for("pin_changed"));
    EXPECT_NE(fixture.pin(), first_code) << "the code everybody guessed at stayed";

    // Under pressure the host checks codes one at a time, CODE_CHECK_SPACING apart: the next
    // guesses wait for their turn on the host's clock.
    auto late = TestController::from_address(fixture.port(), 40);
    EXPECT_EQ(error_of(late->hello(fixture.id(), "000000")), "ID ou código temporário incorreto.")
        << "the first check under pressure takes the turn that is free now";
    auto later = TestController::from_address(fixture.port(), 41);
    std::optional<nlohmann::json> reply;
    // fixture.pin() is read after the redraw, so this hello carries the new code.
    std::thread second([&] { reply = later->hello(fixture.id(), fixture.pin()); });
    // A waiter on the manual clock means the second hello is parked on its turn; an empty reply
    // confirms it was not answered early.
    ASSERT_TRUE(fixture.clock.await_waiters(1));
    EXPECT_FALSE(reply) << "a code was checked out of turn";
    fixture.clock.advance(CODE_CHECK_SPACING);
    second.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("type", ""), "hello_ok") << "the right code still works";
}

TEST(HostAdmission, the_handshake_and_hello_share_one_deadline_however_slowly_bytes_come) {
    HostFixture fixture({{0, 0, 64, 64, true}},
                        [](HostOptions& o) { o.admission_timeout = std::chrono::seconds(1); });
    auto trickle = TcpStream::connect("127.0.0.1", fixture.port(), 5s);
    const auto start = std::chrono::steady_clock::now();
    // A valid-looking header, then one byte every 300 ms: each read is quick, the whole is not.
    const std::uint8_t header[] = {'H', 0, 0, 0x40, 0};
    trickle->write_all(header);
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - start < 5s) {
        std::this_thread::sleep_for(300ms);
        try {
            const std::uint8_t byte[] = {'{'};
            trickle->write_all(byte);
            trickle->set_timeout(10ms);
            std::uint8_t sink[16];
            // A zero-byte read means the host closed the link. ConnectionError counts the same,
            // while TimeoutError only means the link is still open.
            closed = trickle->read_some(sink) == 0;
        } catch (const TimeoutError&) {
        } catch (const ConnectionError&) {
            closed = true;
        }
    }
    EXPECT_TRUE(closed);
    // 2.5 s allows the 1 s deadline plus a few 300 ms steps of slack, well under the 5 s loop
    // limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

// Sends only a frame header that is not a handshake. The host must close without waiting for the
// payload, seen as a zero-byte read or a ConnectionError.
TEST(HostAdmission, before_the_handshake_only_a_handshake_header_is_read) {
    HostFixture fixture;
    // A header announcing a 12 MiB screen frame: refused on the header, nothing more is read.
    auto hostile = TcpStream::connect("127.0.0.1", fixture.port(), 5s);
    const std::uint8_t header[] = {'T', 0, 0xC0, 0, 0};
    hostile->write_all(header);
    hostile->set_timeout(5s);
    std::uint8_t sink[16];
    // Starts non-zero so only a real close brings it to 0.
    std::size_t got = 1;
    try {
        got = hostile->read_some(sink);
    } catch (const ConnectionError&) {
        got = 0;
    }
    EXPECT_EQ(got, 0u) << "the host waited for the payload";
}

}  // namespace
}  // namespace ondalume
