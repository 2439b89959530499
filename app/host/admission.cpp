/*
 * Turns one hello into an admission decision. decide_admission first refuses a key that differs
 * from the pinned one. It then either consumes a matching resumable record, or checks the
 * temporary code through use_code before comparing the computer ID and building the consent label.
 * use_code keeps failure histories per peer key and per origin, and clears the code once it is
 * used. reserve_code_check and forget_old_failures share the host-wide recent_failures deque,
 * whose size decides whether checks are spaced out. All state lives in the CodeBook and
 * ResumableTable the caller passes in.
 */
#include "app/host/admission.hpp"

#include <algorithm>

#include "protocol/text.hpp"
#include "security/crypto.hpp"

namespace ondalume {
namespace {

const char* const VERIFIED_NOTE = " — Pedravale (identidade verificada)";
const char* const UNVERIFIED_NOTE = " (LAN, identidade não verificada)";

// Checks the offered code against the book; nullopt when it was right (and is now used up).
std::optional<std::string> use_code(CodeBook& code, const std::string& offered,
                                    const AdmissionFacts& facts, Clock::MonoTime now) {
    // The tags "peer" and "source" share one table, so a key and an address with equal text never
    // share a history.
    const std::pair<std::string, std::string> peer{"peer", facts.peer_key};
    const std::pair<std::string, std::string> source{"source", facts.origin};
    // Either history alone can refuse. For example, five failures from one origin within 300 s
    // block every key from it before the code is even compared.
    for (const auto& history_key : {peer, source}) {
        auto it = code.attempts.find(history_key);
        if (it == code.attempts.end()) {
            continue;
        }
        auto& times = it->second;
        // Deques are appended in time order, so pruning from the front drops the oldest failures
        // first.
        while (!times.empty() && now - times.front() > ATTEMPT_WINDOW) {
            times.pop_front();
        }
        if (times.empty()) {
            code.attempts.erase(it);
            continue;
        }
        if (static_cast<int>(times.size()) >= MAX_FAILED_ATTEMPTS) {
            return std::string(HELLO_ERROR_TOO_MANY_ATTEMPTS);
        }
    }
    // An empty book has no code: nothing matches it (not even an empty offer).
    if (code.pin.empty() || !constant_time_equal(offered, code.pin)) {
        // Histories whose failures are all past the window count for nothing: they go, so
        // keys and addresses used once cannot grow the table.
        std::erase_if(code.attempts, [&](const auto& entry) {
            // This runs before the pushes below, so it never prunes the two histories this attempt
            // adds to. A history goes once its newest failure is past the window.
            return entry.second.empty() || now - entry.second.back() > ATTEMPT_WINDOW;
        });
        // A wrong code counts against the key and the origin, and host-wide in recent_failures and
        // failures_since_redraw.
        code.attempts[peer].push_back(now);
        code.attempts[source].push_back(now);
        code.recent_failures.push_back(now);
        ++code.failures_since_redraw;
        return std::string(HELLO_ERROR_WRONG_CODE);
    }
    // Only the key's history is cleared on success. The origin keeps its failures, so other keys
    // from that address still face them.
    code.attempts.erase(peer);
    code.pin.clear();
    code.failures_since_redraw = 0;  // the next code starts unguessed
    return std::nullopt;
}

void forget_old_failures(CodeBook& code, Clock::MonoTime now) {
    while (!code.recent_failures.empty() && now - code.recent_failures.front() > ATTEMPT_WINDOW) {
        code.recent_failures.pop_front();
    }
}

}  // namespace

// Below HOST_FAILURE_BUDGET recent failures, a check runs at once. Under pressure, each call takes
// the later of now and next_check and moves next_check 2 s on: three calls at t=0 get turns 0, 2
// and 4 s. A next_check left in the past is harmless because of the max.
Clock::MonoTime reserve_code_check(CodeBook& code, Clock::MonoTime now) {
    forget_old_failures(code, now);
    if (code.recent_failures.size() < HOST_FAILURE_BUDGET) {
        return now;
    }
    const Clock::MonoTime turn = std::max(now, code.next_check);
    code.next_check = turn + CODE_CHECK_SPACING;
    return turn;
}

// On the LAN, the hello's own controller_id is used when none is verified. Over the relay an
// unverified ID is never taken, which leaves the fingerprint form.
std::string controller_peer_id(const HelloRequest& hello, const AdmissionFacts& facts) {
    std::string id = facts.verified_controller_id;
    if (id.empty() && !facts.relay) {
        id = hello.controller_id;
    }
    return id.empty() ? "controller-key:" + facts.peer_fingerprint : "controller:" + id;
}

std::string controller_label(const HelloRequest& hello, const AdmissionFacts& facts) {
    const std::string device = "\nDispositivo " + facts.peer_fingerprint;
    if (facts.relay) {
        return "Técnico " + peer_text_line(facts.verified_name) + VERIFIED_NOTE + device;
    }
    std::string name = peer_text_line(hello.controller);
    if (name.empty()) {
        name = "Ondalume";
    }
    return "Técnico " + name + UNVERIFIED_NOTE + device;
}

AdmissionDecision decide_admission(const HelloRequest& hello, const AdmissionFacts& facts,
                                   const std::optional<std::string>& pinned_key, CodeBook& code,
                                   ResumableTable& resumables, Clock::MonoTime now) {
    AdmissionDecision decision;
    decision.peer_id = controller_peer_id(hello, facts);
    decision.controller_id = !facts.verified_controller_id.empty() ? facts.verified_controller_id
                             : facts.relay                         ? std::string()
                                                                   : hello.controller_id;
    const std::string verified = peer_text_line(facts.verified_name);
    const std::string named = peer_text_line(hello.controller);
    decision.pin_label = !verified.empty() ? verified : !named.empty() ? named : "Técnico";

    // A changed key is refused before the resume token or the code is looked at.
    if (pinned_key && !constant_time_equal(*pinned_key, facts.peer_key)) {
        decision.refusal = HELLO_ERROR_KEY_CHANGED;
        return decision;
    }

    // A resumption needs a known token, the peer key it was kept with and the right computer ID.
    // It never touches the code book, and erasing the record makes each token work once.
    if (hello.is_resumption()) {
        auto it = resumables.find(*hello.resume);
        if (it == resumables.end() || !constant_time_equal(it->second.peer_key, facts.peer_key) ||
            !constant_time_equal(hello.id, facts.computer_id)) {
            decision.refusal = HELLO_ERROR_SESSION_EXPIRED;
            return decision;
        }
        decision.outcome = AdmissionDecision::Outcome::resume;
        decision.session_token = it->second.session_token;
        decision.label = it->second.controller_label;
        resumables.erase(it);
        return decision;
    }

    forget_old_failures(code, now);
    // An absent pin is offered as an empty string and counts as a wrong code.
    if (auto refusal = use_code(code, hello.pin.value_or(""), facts, now)) {
        decision.refusal = *refusal;
        // This runs after any refusal, too-many-attempts included. Every 20th host-wide wrong code
        // clears the pin and resets the count.
        if (code.failures_since_redraw >= HOST_FAILURE_BUDGET) {
            // Guessed at from everywhere: the code every guess so far aimed at is gone.
            code.failures_since_redraw = 0;
            code.pin.clear();
            decision.code_redrawn = true;
        }
        return decision;
    }
    // A right code with a wrong ID still uses up the code, so it cannot be retried against another
    // ID.
    decision.code_used = true;  // used up before the ID is compared
    if (!constant_time_equal(hello.id, facts.computer_id)) {
        decision.refusal = HELLO_ERROR_WRONG_ID;
        return decision;
    }
    decision.outcome = AdmissionDecision::Outcome::ask_consent;
    decision.label = controller_label(hello, facts);
    return decision;
}

}  // namespace ondalume
