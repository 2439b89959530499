#include "app/core/clock.hpp"

#include <algorithm>

namespace ondalume {

namespace {

// Deadlines further away than this are waited on without a time limit: some thread libraries
// mishandle time points near the end of the representable range.
constexpr Clock::Duration UNBOUNDED_WAIT = std::chrono::hours(24 * 365 * 10);

// Where a ManualClock's monotonic reading starts; an hour in, so that code subtracting a
// modest interval from "now" stays above the clock's origin.
constexpr Clock::MonoTime MANUAL_MONOTONIC_START{std::chrono::hours(1)};

}  // namespace

// ---- Event ----

void Event::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

void Event::clear() {
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool Event::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool Event::block_until(const std::function<bool()>& done,
                        std::optional<std::chrono::steady_clock::time_point> real_deadline) const {
    std::unique_lock lock(mutex_);
    const auto finished = [&] { return set_ || done(); };
    if (real_deadline) {
        changed_.wait_until(lock, *real_deadline, finished);
    } else {
        changed_.wait(lock, finished);
    }
    return set_;
}

void Event::wake() const {
    // Taking the lock orders this call after any waiter's check of its condition, so a waiter
    // that has just found its condition false is already waiting and gets the notification.
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

// ---- Clock ----

bool Clock::wait_for(const Event& event, Duration timeout) {
    const MonoTime now = monotonic_now();
    const auto room = std::chrono::duration_cast<Duration>(MonoTime::max() - now);
    const MonoTime deadline = timeout >= room
                                  ? MonoTime::max()
                                  : now + std::chrono::duration_cast<MonoTime::duration>(timeout);
    return wait_until(event, deadline);
}

void Clock::sleep_for(Duration duration) {
    const Event never;
    wait_for(never, duration);
}

// ---- SystemClock ----

SystemClock& SystemClock::instance() {
    static SystemClock clock;
    return clock;
}

Clock::MonoTime SystemClock::monotonic_now() const {
    return std::chrono::steady_clock::now();
}

Clock::WallTime SystemClock::system_now() const {
    return std::chrono::system_clock::now();
}

bool SystemClock::wait_until(const Event& event, MonoTime deadline) {
    const MonoTime now = monotonic_now();
    std::optional<MonoTime> real_deadline = deadline;
    if (deadline > now && deadline - now > UNBOUNDED_WAIT) {
        real_deadline.reset();
    }
    return event.block_until([] { return false; }, real_deadline);
}

// ---- ManualClock ----

ManualClock::ManualClock(WallTime system_start)
    : system_offset_(
          std::chrono::duration_cast<Duration>(system_start.time_since_epoch()).count()) {}

Clock::MonoTime ManualClock::monotonic_now() const {
    return MANUAL_MONOTONIC_START +
           std::chrono::duration_cast<MonoTime::duration>(Duration(elapsed_.load()));
}

Clock::WallTime ManualClock::system_now() const {
    return WallTime(
        std::chrono::duration_cast<WallTime::duration>(Duration(system_offset_.load())));
}

bool ManualClock::wait_until(const Event& event, MonoTime deadline) {
    {
        std::lock_guard lock(mutex_);
        waiters_.push_back(&event);
    }
    waiters_changed_.notify_all();

    const bool set = event.block_until([&] { return monotonic_now() >= deadline; }, std::nullopt);

    {
        std::lock_guard lock(mutex_);
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &event));
    }
    waiters_changed_.notify_all();
    return set;
}

void ManualClock::advance(Duration step) {
    if (step <= Duration::zero()) {
        return;
    }
    // The waiter list is walked under the clock's lock: a waiter cannot leave (and its event
    // cannot be destroyed) while it is being woken.
    std::lock_guard lock(mutex_);
    elapsed_.fetch_add(step.count());
    system_offset_.fetch_add(step.count());
    for (const Event* waiter : waiters_) {
        waiter->wake();
    }
}

void ManualClock::set_system_time(WallTime time) {
    system_offset_.store(std::chrono::duration_cast<Duration>(time.time_since_epoch()).count());
}

std::size_t ManualClock::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

bool ManualClock::await_waiters(std::size_t count, std::chrono::milliseconds real_timeout) const {
    std::unique_lock lock(mutex_);
    return waiters_changed_.wait_for(lock, real_timeout, [&] { return waiters_.size() >= count; });
}

}  // namespace ondalume
