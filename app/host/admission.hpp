#pragma once
// The host's decision on one `hello`, as a pure function of what the host knows at that moment:
// the hello itself, who the secure channel says the peer is, the key pinned for it, the
// temporary code with its failed attempts, the sessions that may be resumed, and the time.
// No sockets, no locks, no events: the host service holds its registry lock around the call
// and carries out the decision (answers, consent question, new code) around it.

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "app/core/clock.hpp"
#include "protocol/messages.hpp"

namespace ondalume {

inline constexpr int MAX_FAILED_ATTEMPTS = 5;
inline constexpr auto ATTEMPT_WINDOW = std::chrono::seconds(300);
// Wrong codes from everywhere together within ATTEMPT_WINDOW that put the host under pressure:
// every HOST_FAILURE_BUDGET-th one redraws the code, and while the pressure lasts codes are
// checked one at a time, at most one per CODE_CHECK_SPACING, host-wide. With a six-digit code
// an attacker with any number of addresses and keys then gets at most one check per 2 s, each
// against a code that has seen fewer than 20 wrong guesses: under 1800 × 1/(10^6 − 20), about
// 0.18 %, in an hour.
inline constexpr std::size_t HOST_FAILURE_BUDGET = 20;
inline constexpr auto CODE_CHECK_SPACING = std::chrono::seconds(2);

// The temporary code, the failed attempts per ("peer", key) and ("source", origin), and the
// host-wide failures.
struct CodeBook {
    std::string pin;
    std::map<std::pair<std::string, std::string>, std::deque<Clock::MonoTime>> attempts;
    std::deque<Clock::MonoTime> recent_failures;  // all origins, within ATTEMPT_WINDOW
    std::size_t failures_since_redraw = 0;
    Clock::MonoTime next_check{};  // under pressure: the earliest next code check
};

// When a code offered now may be checked: `now` without pressure, else the next free turn
// (reserved for the caller, who waits until then and decides afterwards).
Clock::MonoTime reserve_code_check(CodeBook& code, Clock::MonoTime now);

// A session that may be continued with a resume token.
struct ResumableRecord {
    std::string session_token;
    std::string peer_key;
    std::string controller_label;
};
using ResumableTable = std::map<std::string, ResumableRecord>;  // by resume token

// What the host knows of the connection besides the hello.
struct AdmissionFacts {
    std::string computer_id;
    std::string peer_key;  // base64url Ed25519 key from the handshake
    std::string peer_fingerprint;
    std::string origin;  // IP address, or the relay's origin text
    bool relay = false;
    std::string verified_name;  // relay only: the technician the relay vouches for
    std::string verified_controller_id;
};

// "controller:" + the controller's ID (vouched for by the relay, else the hello's own on the
// LAN), or "controller-key:" + the key's fingerprint when there is none.
std::string controller_peer_id(const HelloRequest& hello, const AdmissionFacts& facts);

// The two-line label the person at the computer reads: the technician's name (made one line
// of plain text), the host's own note on how far the identity is verified, and the device.
std::string controller_label(const HelloRequest& hello, const AdmissionFacts& facts);

struct AdmissionDecision {
    enum class Outcome { refuse, resume, ask_consent };
    Outcome outcome = Outcome::refuse;
    std::string refusal;        // refuse: the hello_error text
    std::string peer_id;        // known-peer id of the controller
    std::string controller_id;  // as reported to the access log ("" when none)
    std::string label;          // resume: the label kept with the session; else a new one
    std::string pin_label;      // the name the key is pinned under
    std::string session_token;  // resume: the session it continues
    bool code_used = false;     // the code was right and is used up: draw a new one
    bool code_redrawn = false;  // too many wrong codes host-wide: draw a new one as well
};

// Decides, and updates `code` (failed attempts; a used or redrawn code is cleared to "", the
// caller draws the next) and `resumables` (a resumption consumes its record). pinned_key is what
// the known-peers store holds for controller_peer_id(hello, facts).
AdmissionDecision decide_admission(const HelloRequest& hello, const AdmissionFacts& facts,
                                   const std::optional<std::string>& pinned_key, CodeBook& code,
                                   ResumableTable& resumables, Clock::MonoTime now);

}  // namespace ondalume
