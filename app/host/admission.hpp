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

// The temporary code and the failed attempts per ("peer", key) and ("source", origin).
struct CodeBook {
    std::string pin;
    std::map<std::pair<std::string, std::string>, std::deque<Clock::MonoTime>> attempts;
};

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
};

// Decides, and updates `code` (failed attempts; a used code is cleared to "", the caller
// draws the next) and `resumables` (a resumption consumes its record). pinned_key is what the
// known-peers store holds for controller_peer_id(hello, facts).
AdmissionDecision decide_admission(const HelloRequest& hello, const AdmissionFacts& facts,
                                   const std::optional<std::string>& pinned_key, CodeBook& code,
                                   ResumableTable& resumables, Clock::MonoTime now);

}  // namespace ondalume
