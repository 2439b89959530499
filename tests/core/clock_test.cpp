/*
 * Tests for ManualClock and SystemClock, using Waiter threads that block in wait_for while the
 * test thread advances manual time or sets events. ManualClock time moves only when advance is
 * called. await_waiters holds the test until the given number of threads are blocked, so no
 * advance can run before a waiter has taken its deadline from the starting time. finished_within
 * watches each waiter in real time through SystemClock, and GRACE bounds each check that a thread
 * did not wake.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/core/clock.hpp"

namespace ondalume {
namespace {

using namespace std::chrono_literals;

// Real-time grace for checking that a thread did NOT wake: long enough for a wrongly woken
// thread to be seen, far below any time window under test.
constexpr auto GRACE = 30ms;

// One thread waiting on a clock, with what its wait returned and when.
class Waiter {
public:
    // The thread starts inside the initializer list and captures this, so every member it touches
    // must already exist; declaring thread_ after result_, woke_at_ and done_ guarantees that.
    Waiter(Clock& clock, const Event& event, Clock::Duration timeout)
        : thread_([this, &clock, &event, timeout] {
              result_ = clock.wait_for(event, timeout);
              woke_at_ = clock.monotonic_now();
              // done_ is set only after result_ and woke_at_ are written, so a true
              // finished_within comes after both hold this wait's values.
              done_.set();
          }) {}
    // join blocks until the wait ends, so each test must let its waiters finish before scope exit;
    // an unadvanced ManualClock waiting on a never-set event would hang here.
    ~Waiter() { thread_.join(); }

    bool finished_within(std::chrono::milliseconds real) {
        return SystemClock::instance().wait_for(done_, real);
    }
    bool result() const { return result_; }
    Clock::MonoTime woke_at() const { return woke_at_; }

private:
    std::atomic<bool> result_{false};
    Clock::MonoTime woke_at_{};
    Event done_;
    std::thread thread_;
};

// Deadlines are start+10s and start+90s. After 9s neither is due; one more second reaches exactly
// 10s, so the short wait times out (false) at a manual time of exactly start+10s. A further 80s
// brings the total to 90s and releases the long wait.
TEST(ManualClock, advance_wakes_exactly_the_waiters_whose_deadline_passed) {
    ManualClock clock;
    const Event never;
    const auto start = clock.monotonic_now();
    Waiter short_wait(clock, never, 10s);
    Waiter long_wait(clock, never, 90s);
    // Without this, advance could run before a waiter registered, and its deadline would then be
    // counted from the later time.
    ASSERT_TRUE(clock.await_waiters(2));

    clock.advance(9s);
    EXPECT_FALSE(short_wait.finished_within(GRACE));

    clock.advance(1s);
    ASSERT_TRUE(short_wait.finished_within(5s));
    EXPECT_FALSE(short_wait.result());
    EXPECT_EQ(short_wait.woke_at() - start, 10s);
    EXPECT_FALSE(long_wait.finished_within(GRACE));
    EXPECT_EQ(clock.waiting(), 1U);

    clock.advance(80s);
    ASSERT_TRUE(long_wait.finished_within(5s));
    EXPECT_FALSE(long_wait.result());
    EXPECT_EQ(clock.waiting(), 0U);
}

TEST(ManualClock, setting_the_event_interrupts_a_long_wait_without_time_passing) {
    ManualClock clock;
    Event stop;
    const auto start = clock.monotonic_now();
    Waiter waiter(clock, stop, Clock::Duration::max());  // saturates, never wraps
    ASSERT_TRUE(clock.await_waiters(1));
    EXPECT_FALSE(waiter.finished_within(GRACE));

    stop.set();
    ASSERT_TRUE(waiter.finished_within(5s));
    EXPECT_TRUE(waiter.result());
    EXPECT_EQ(waiter.woke_at(), start);
}

// Neither call starts a waiter thread, so each one must return without any advance; a blocking
// call would hang the test.
TEST(ManualClock, an_event_set_beforehand_returns_at_once_and_clear_rearms_it) {
    ManualClock clock;
    Event stop;
    stop.set();
    EXPECT_TRUE(clock.wait_for(stop, 90s));
    stop.clear();
    EXPECT_FALSE(stop.is_set());
    EXPECT_FALSE(clock.wait_for(stop, 0s));
    EXPECT_FALSE(clock.wait_for(stop, -5s));
}

// advance moves the wall clock and the monotonic clock together, while set_system_time shifts only
// the wall clock, back 1h here, and the monotonic offset stays at 2500ms.
TEST(ManualClock, wall_time_moves_with_advance_and_jumps_alone) {
    ManualClock clock;
    const auto mono = clock.monotonic_now();
    EXPECT_EQ(clock.system_now(), ManualClock::DEFAULT_SYSTEM_START);
    clock.advance(2500ms);
    EXPECT_EQ(clock.system_now() - ManualClock::DEFAULT_SYSTEM_START, 2500ms);
    EXPECT_EQ(clock.monotonic_now() - mono, 2500ms);

    clock.set_system_time(ManualClock::DEFAULT_SYSTEM_START - 1h);
    EXPECT_EQ(clock.monotonic_now() - mono, 2500ms);
    EXPECT_EQ(ManualClock::DEFAULT_SYSTEM_START - clock.system_now(), 1h);
}

// sleep_for counts as a waiter, so await_waiters(1) confirms the sleeper is blocked before the 5s
// advance that releases it.
TEST(ManualClock, sleep_for_blocks_until_time_is_advanced) {
    ManualClock clock;
    Event done;
    std::thread sleeper([&] {
        clock.sleep_for(5s);
        done.set();
    });
    ASSERT_TRUE(clock.await_waiters(1));
    EXPECT_FALSE(SystemClock::instance().wait_for(done, GRACE));
    clock.advance(5s);
    EXPECT_TRUE(SystemClock::instance().wait_for(done, 5s));
    sleeper.join();
}

// Real time: a 20ms timeout takes at least 20ms. stop.set may run before or after the waiter
// starts waiting, and either order must give true well within 10s.
TEST(SystemClock, times_out_in_real_time_and_wakes_on_stop) {
    auto& clock = SystemClock::instance();
    const Event never;
    const auto start = clock.monotonic_now();
    EXPECT_FALSE(clock.wait_for(never, 20ms));
    EXPECT_GE(clock.monotonic_now() - start, 20ms);

    Event stop;
    const auto before = clock.monotonic_now();
    Waiter waiter(clock, stop, Clock::Duration::max());
    stop.set();
    ASSERT_TRUE(waiter.finished_within(10s));
    EXPECT_TRUE(waiter.result());
    EXPECT_LT(waiter.woke_at() - before, 10s);
}

}  // namespace
}  // namespace ondalume
