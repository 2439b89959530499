// The admission decision as a pure function: a table of hellos against what the host knows.
#include "app/host/admission.hpp"

#include <gtest/gtest.h>

namespace ondalume {
namespace {
using namespace std::chrono_literals;
using Outcome = AdmissionDecision::Outcome;

// Fixed instant on the monotonic clock that every call below uses, so the lockout test can express
// expiry as an offset: T0 + 301s lies one second past the five-minute lock.
const Clock::MonoTime T0{std::chrono::hours(1)};

// Builds what the host knows about a LAN peer: its own computer ID, the peer's key and
// fingerprint, and the peer's address. The key is a parameter so a case can present a different
// peer from the same origin.
AdmissionFacts lan_facts(std::string key = "KEY-A") {
    AdmissionFacts facts;
    facts.computer_id = "123456789";
    facts.peer_key = std::move(key);
    facts.peer_fingerprint = "FP-A";
    facts.origin = "192.0.2.7";
    return facts;
}

// Builds a hello with the given code and resume token. The default ID equals the computer ID in
// lan_facts, so only cases that pass another ID reach the wrong-ID path.
HelloRequest hello_with(std::optional<std::string> pin, std::optional<std::string> resume = {},
                        std::string id = "123456789") {
    HelloRequest hello;
    hello.id = std::move(id);
    hello.controller = "Ana";
    hello.controller_id = "987654321";
    hello.pin = std::move(pin);
    hello.resume = std::move(resume);
    return hello;
}

// Each row pairs a hello with the host's facts and any pinned key, and gives the expected outcome,
// refusal text and whether the code was consumed. The rows also fix the order of checks: a
// differing pinned key refuses before the code is looked at, a resume token wins over a code sent
// with it, and a wrong ID with the right code still uses the code up.
TEST(AdmissionDecision, decides_every_kind_of_hello) {
    struct Case {
        const char* what;
        HelloRequest hello;
        AdmissionFacts facts;
        // The key the host has stored for this controller; nullopt means nothing is pinned yet.
        std::optional<std::string> pinned;
        Outcome outcome;
        // Empty for admitted outcomes, otherwise the exact error constant the decision must carry.
        std::string refusal;
        // Expected decision.code_used. The loop also checks that the code book's pin is emptied
        // exactly when this is true.
        bool code_used;
    };
    // The three resume refusals share the session-expired message whether the token is unknown,
    // held by another key or aimed at another computer ID, so the reply does not tell a refused
    // peer which check applied.
    const Case cases[] = {
        {"right ID and code", hello_with("024680"), lan_facts(), std::nullopt, Outcome::ask_consent,
         "", true},
        {"right code, pinned key matches", hello_with("024680"), lan_facts(), "KEY-A",
         Outcome::ask_consent, "", true},
        {"pinned key differs", hello_with("024680"), lan_facts(), "KEY-B", Outcome::refuse,
         std::string(HELLO_ERROR_KEY_CHANGED), false},
        {"wrong code", hello_with("111111"), lan_facts(), std::nullopt, Outcome::refuse,
         std::string(HELLO_ERROR_WRONG_CODE), false},
        {"no code at all", hello_with(std::nullopt), lan_facts(), std::nullopt, Outcome::refuse,
         std::string(HELLO_ERROR_WRONG_CODE), false},
        {"right code, wrong ID", hello_with("024680", {}, "999999999"), lan_facts(), std::nullopt,
         Outcome::refuse, std::string(HELLO_ERROR_WRONG_ID), true},
        {"known resume token", hello_with(std::nullopt, "R1"), lan_facts(), std::nullopt,
         Outcome::resume, "", false},
        {"resume token with a code too", hello_with("024680", "R1"), lan_facts(), std::nullopt,
         Outcome::resume, "", false},
        {"unknown resume token", hello_with(std::nullopt, "R9"), lan_facts(), std::nullopt,
         Outcome::refuse, std::string(HELLO_ERROR_SESSION_EXPIRED), false},
        {"resume token, other key", hello_with(std::nullopt, "R1"), lan_facts("KEY-B"),
         std::nullopt, Outcome::refuse, std::string(HELLO_ERROR_SESSION_EXPIRED), false},
        {"resume token, other computer", hello_with(std::nullopt, "R1", "111222333"), lan_facts(),
         std::nullopt, Outcome::refuse, std::string(HELLO_ERROR_SESSION_EXPIRED), false},
    };
    for (const auto& c : cases) {
        // The code book and resumable table are rebuilt for every case because decide_admission
        // changes both: it clears a used pin and removes a consumed token.
        CodeBook code;
        code.pin = "024680";
        // The only token is R1, bound to session lan-s1, key KEY-A and a label. That makes R9
        // unknown, and lan_facts("KEY-B") a wrong key for it.
        ResumableTable resumables{{"R1", {"lan-s1", "KEY-A", "Técnico Ana"}}};
        const auto decision = decide_admission(c.hello, c.facts, c.pinned, code, resumables, T0);
        EXPECT_EQ(decision.outcome, c.outcome) << c.what;
        EXPECT_EQ(decision.refusal, c.refusal) << c.what;
        EXPECT_EQ(decision.code_used, c.code_used) << c.what;
        EXPECT_EQ(code.pin.empty(), c.code_used) << c.what << ": a used code is cleared";
        if (c.outcome == Outcome::resume) {
            EXPECT_EQ(decision.session_token, "lan-s1") << c.what;
            EXPECT_EQ(decision.label, "Técnico Ana") << c.what;
            EXPECT_TRUE(resumables.empty()) << c.what << ": a token works once";
        } else {
            // Every outcome other than resume leaves the token in place, refused resume attempts
            // included.
            EXPECT_EQ(resumables.size(), 1u) << c.what;
        }
    }
}

TEST(AdmissionDecision, five_failures_lock_the_key_and_the_origin_for_five_minutes) {
    CodeBook code;
    code.pin = "024680";
    ResumableTable none;
    // All failures happen at T0, so they fall inside the same attempt window.
    for (int i = 0; i < MAX_FAILED_ATTEMPTS; ++i) {
        decide_admission(hello_with("000000"), lan_facts(), std::nullopt, code, none, T0);
    }
    // The same key with the right code, and another key from the same origin: both locked.
    EXPECT_EQ(
        decide_admission(hello_with("024680"), lan_facts(), std::nullopt, code, none, T0).refusal,
        HELLO_ERROR_TOO_MANY_ATTEMPTS);
    EXPECT_EQ(
        decide_admission(hello_with("024680"), lan_facts("KEY-B"), std::nullopt, code, none, T0)
            .refusal,
        HELLO_ERROR_TOO_MANY_ATTEMPTS);
    EXPECT_EQ(code.pin, "024680") << "a locked attempt does not use the code";
    const auto later =
        decide_admission(hello_with("024680"), lan_facts(), std::nullopt, code, none, T0 + 301s);
    EXPECT_EQ(later.outcome, Outcome::ask_consent);
}

TEST(AdmissionDecision,
     guesses_from_everywhere_redraw_the_code_and_are_then_checked_one_at_a_time) {
    CodeBook code;
    code.pin = "024680";
    ResumableTable none;
    // Time advances 10 ms per guess, so the failures carry distinct, increasing times.
    Clock::MonoTime now = T0;
    // Every guess from a new key and a new address: the per-key and per-origin rules never fire.
    auto guess = [&](int n, const std::string& pin) {
        AdmissionFacts facts = lan_facts("KEY-" + std::to_string(n));
        facts.origin = "10.0." + std::to_string(n / 250) + "." + std::to_string(n % 250);
        return decide_admission(hello_with(pin), facts, std::nullopt, code, none, now);
    };
    // Runs HOST_FAILURE_BUDGET - 1 failures. Before each one, reserve_code_check returns now
    // unchanged, meaning no wait is imposed yet.
    for (std::size_t n = 1; n < HOST_FAILURE_BUDGET; ++n) {
        EXPECT_EQ(reserve_code_check(code, now), now) << "no pressure yet at " << n;
        EXPECT_FALSE(guess(static_cast<int>(n), "000000").code_redrawn);
        now += std::chrono::milliseconds(10);
    }
    // The failure that reaches the host-wide budget flags code_redrawn and empties the pin.
    const auto last = guess(HOST_FAILURE_BUDGET, "000000");
    EXPECT_TRUE(last.code_redrawn) << "the guessed-at code must go";
    EXPECT_TRUE(code.pin.empty());
    code.pin = "135790";  // what the host draws next

    // Under pressure, turns are handed out CODE_CHECK_SPACING apart, whoever asks.
    const auto first = reserve_code_check(code, now);
    const auto second = reserve_code_check(code, now);
    const auto third = reserve_code_check(code, now);
    EXPECT_EQ(first, now);
    EXPECT_EQ(second - first, CODE_CHECK_SPACING);
    EXPECT_EQ(third - second, CODE_CHECK_SPACING);
    // Once the failures are older than the window, the pressure is over.
    EXPECT_EQ(reserve_code_check(code, now + ATTEMPT_WINDOW + 1s), now + ATTEMPT_WINDOW + 1s);
    // A right code is still a right code.
    EXPECT_EQ(guess(999, "135790").outcome, Outcome::ask_consent);
}

// On LAN the label uses the hello's controller name with its newline turned into a space, so text
// imitating the verified suffix stays on the first line and still gets the unverified LAN tag. An
// empty name falls back to a default. On relay, verified_name replaces the controller name and the
// verified suffix replaces the LAN tag. Every label ends with a second line showing the
// fingerprint from facts.
TEST(AdmissionDecision, labels_are_built_by_the_host_from_one_line_of_the_peers_name) {
    struct Case {
        bool relay;
        std::string verified_name;
        std::string controller;
        std::string label;
    };
    const Case cases[] = {
        {false, "", "Ana", "Técnico Ana (LAN, identidade não verificada)\nDispositivo FP-A"},
        {false, "", "", "Técnico Ondalume (LAN, identidade não verificada)\nDispositivo FP-A"},
        {false, "", "Ana\n— Pedravale (identidade verificada)",
         "Técnico Ana — Pedravale (identidade verificada) (LAN, identidade não verificada)\n"
         "Dispositivo FP-A"},
        {true, "Bia", "ignored",
         "Técnico Bia — Pedravale (identidade verificada)\nDispositivo FP-A"},
    };
    for (const auto& c : cases) {
        // Relay and verified name come from facts, not from the hello; on relay the hello's
        // controller text is ignored, as the last row shows.
        AdmissionFacts facts = lan_facts();
        facts.relay = c.relay;
        facts.verified_name = c.verified_name;
        HelloRequest hello = hello_with("024680");
        hello.controller = c.controller;
        EXPECT_EQ(controller_label(hello, facts), c.label);
    }
}

}  // namespace
}  // namespace ondalume
