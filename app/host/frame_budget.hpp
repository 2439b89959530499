#pragma once
// The screen stream's frame budget: a token bucket that lets a change leave the moment it is
// drawn while holding sustained motion to the preset's rate.
//
// Tokens come back at `rate` per second up to `burst`; every picture sent takes one. After a
// quiet moment the bucket is full, so the first few changes (a keystroke, a click) leave at once;
// under continuous drawing the bucket stays empty and pictures leave one per 1/rate, as the old
// fixed rounds did. Pure: it reads the times it is given, never a clock.
//
// Threads: owned by the screen sender's thread.

#include <algorithm>
#include <chrono>

namespace ondalume {

class FrameBudget {
public:
    using Time = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::nanoseconds;

    // rate: pictures per second (at least 1); burst: tokens the bucket holds (at least 1).
    FrameBudget(int rate, int burst)
        : period_(std::chrono::nanoseconds(1'000'000'000) / std::max(1, rate)),
          burst_(std::max(1, burst)) {}

    // The earliest time at or after `now` when a token is there.
    Time ready_at(Time now) const {
        if (!used_) {
            return now;
        }
        return std::max(now, due_ - period_ * (burst_ - 1));
    }

    // Takes one token at `now`. Callers ask ready_at() first; taking before it borrows from the
    // future, which only delays the pictures after it.
    void take(Time now) {
        due_ = (used_ ? std::max(due_, now) : now) + period_;
        used_ = true;
    }

    Duration period() const { return period_; }

private:
    // The bucket as a schedule: `due_` is when the bucket is full again if nothing more is
    // taken; a token is there while `now` is at most burst - 1 periods before it.
    Duration period_;
    int burst_;
    bool used_ = false;
    Time due_{};
};

}  // namespace ondalume
