#pragma once
// Time for every rule that counts it (rate-limit windows, the resume window, keep-alive,
// adaptation, token refresh, back-off), behind one interface so that tests can run those rules
// in milliseconds instead of sleeping through them.
//
// The contract services follow:
//   - Read time only through a Clock& given at construction (default SystemClock::instance()):
//     monotonic_now() for intervals and deadlines, system_now() only for wall-clock stamps.
//   - Never sleep with std::this_thread::sleep_for. A long-lived thread waits with
//         if (clock_.wait_for(stop_, std::chrono::seconds(90))) return;  // stopped
//     where stop_ is the service's Event; stop() calls stop_.set(), which wakes the thread at
//     once whatever clock it waits on, then joins it.
//   - A thread that must also wake for new work uses a second Event as its doorbell: producers
//     set() it, the thread clear()s it before taking the work, and waits on it with the clock.
//     (An Event can be waited on by several threads and several clocks at once.)
//
// Tests build a ManualClock, hand it to the component, wait until the component's thread is
// blocked on it (await_waiters), then advance() time; every waiter whose deadline has passed
// wakes and re-reads the clock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace ondalume {

// A flag that threads wait on, like a one-shot event: set() wakes every thread waiting on it,
// on any Clock; it stays set until clear(). Thread-safe. It must outlive every wait on it.
class Event {
public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void clear();
    bool is_set() const;

    // Building block for Clock implementations; services use Clock::wait_for instead.
    // Blocks until the event is set, `done()` returns true, or the real steady-clock deadline
    // passes (nullopt: no real-time limit). `done` runs with the event's lock held and must not
    // block; whoever changes what it reads calls wake() afterwards. Returns is_set().
    bool block_until(const std::function<bool()>& done,
                     std::optional<std::chrono::steady_clock::time_point> real_deadline) const;

    // Makes current waiters re-check their condition without setting the event.
    void wake() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
};

class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    using MonoTime = std::chrono::steady_clock::time_point;
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;

    // Never goes backwards; the origin is arbitrary.
    virtual MonoTime monotonic_now() const = 0;
    // Calendar time, for stamps shown to people or sent to servers; may jump.
    virtual WallTime system_now() const = 0;

    // Blocks until `event` is set or monotonic_now() reaches `deadline`, whichever comes first.
    // Returns true when the event is set (at once if it already was), false on time-out.
    virtual bool wait_until(const Event& event, MonoTime deadline) = 0;

    // wait_until(event, monotonic_now() + timeout); huge timeouts saturate instead of wrapping.
    bool wait_for(const Event& event, Duration timeout);

    // Uninterruptible pause, for short waits only (a stoppable thread uses wait_for).
    void sleep_for(Duration duration);
};

// Real time: std::chrono::steady_clock and system_clock.
class SystemClock final : public Clock {
public:
    static SystemClock& instance();

    MonoTime monotonic_now() const override;
    WallTime system_now() const override;
    bool wait_until(const Event& event, MonoTime deadline) override;
};

// Time that moves only when a test says so. Both readings start at fixed points and advance()
// moves them together; set_system_time() moves the wall clock alone. Waits block the calling
// thread for real until the event is set or advance() has carried the monotonic time to their
// deadline. Thread-safe.
class ManualClock final : public Clock {
public:
    // 2023-11-14 22:13:20 UTC, so wall-clock stamps in tests are reproducible.
    static constexpr WallTime DEFAULT_SYSTEM_START{std::chrono::seconds(1'700'000'000)};

    explicit ManualClock(WallTime system_start = DEFAULT_SYSTEM_START);
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    MonoTime monotonic_now() const override;
    WallTime system_now() const override;
    bool wait_until(const Event& event, MonoTime deadline) override;

    // Moves both readings forward by `step` (negative steps are ignored) and wakes every
    // waiter; those whose deadline has now passed return false from their wait.
    void advance(Duration step);
    // Sets the wall clock alone, as a time synchronisation would; waits are not affected.
    void set_system_time(WallTime time);

    // Number of threads blocked in wait_until (or sleep_for) on this clock right now.
    std::size_t waiting() const;
    // Blocks for up to `real_timeout` of real time until at least `count` threads wait on this
    // clock. True when they do. Lets a test advance time only once the thread under test is
    // really waiting, so no step is lost.
    bool await_waiters(std::size_t count,
                       std::chrono::milliseconds real_timeout = std::chrono::seconds(10)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable waiters_changed_;
    std::atomic<Duration::rep> elapsed_{0};
    std::atomic<Duration::rep> system_offset_;  // since the epoch of system_clock
    std::vector<const Event*> waiters_;         // one entry per blocked thread
};

}  // namespace ondalume
