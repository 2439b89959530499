/*
 * Admits a pointer move only when the interval has elapsed since the last move it admitted.
 */
#include "app/controller/widgets/move_throttle.hpp"

namespace ondalume {

MoveThrottle::MoveThrottle(Clock& clock, std::chrono::milliseconds interval)
    : clock_(clock), interval_(std::chrono::duration_cast<Clock::Duration>(interval)) {}

bool MoveThrottle::admit() {
    const Clock::MonoTime now = clock_.monotonic_now();
    // The first move always passes, and a dropped move does not restart the interval. With 18 ms,
    // moves at 0, 10 and 20 ms give send, drop, send.
    if (last_sent_ && now - *last_sent_ < interval_) {
        return false;
    }
    last_sent_ = now;
    return true;
}

}  // namespace ondalume
