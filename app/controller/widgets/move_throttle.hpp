#pragma once
// The pointer-move throttle of a session: a move goes out only when at least the interval has
// passed since the last move that went out; the others are dropped for good (a later move
// carries the newer position anyway). Button messages are never throttled, and the host moves
// the pointer to a button message's own position first, so clicks land where they were made.
//
// Time comes from the session's Clock, so tests step it by hand. GUI thread only.

#include <chrono>
#include <optional>

#include "app/core/clock.hpp"

namespace ondalume {

class MoveThrottle {
public:
    // interval: 18 ms in sessions.
    MoveThrottle(Clock& clock, std::chrono::milliseconds interval);

    // True when a move may go out now; the move is then counted as sent.
    bool admit();

private:
    Clock& clock_;
    Clock::Duration interval_;
    std::optional<Clock::MonoTime> last_sent_;
};

}  // namespace ondalume
