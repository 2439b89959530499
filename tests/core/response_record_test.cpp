/*
 * Tests ResponseRecord, a one-shot answer that a worker waits for. ManualClock moves time only
 * through advance(), and await_waiters(1) holds the test until the worker is blocked in wait_for.
 * This way answers and time-outs land at known points rather than racing real time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "app/core/response_record.hpp"

namespace ondalume {
namespace {

using namespace std::chrono_literals;

TEST(ResponseRecord, answer_given_before_the_wait_is_seen_at_once) {
    ManualClock clock;
    auto record = std::make_shared<ResponseRecord>();
    EXPECT_FALSE(record->ok());
    EXPECT_TRUE(record->set_ok(true));
    // The answer is already set, so the wait returns true without the clock ever moving.
    EXPECT_TRUE(record->wait_for(60s, clock));
    EXPECT_TRUE(record->ok());
    // One shot: a second answer does not replace the first.
    EXPECT_FALSE(record->set_ok(false));
    EXPECT_TRUE(record->ok());
}

TEST(ResponseRecord, answer_from_another_thread_wakes_the_worker_with_the_path) {
    ManualClock clock;
    auto record = std::make_shared<ResponseRecord>();
    auto worker = std::async(std::launch::async, [record, &clock] {
        return record->wait_for(120s, clock) ? record->path() : std::nullopt;
    });
    ASSERT_TRUE(clock.await_waiters(1));
    EXPECT_TRUE(record->set_path("/home/ana/relatório.pdf"));
    ASSERT_EQ(worker.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(worker.get(), "/home/ana/relatório.pdf");
}

TEST(ResponseRecord, late_answer_after_time_out_changes_nothing) {
    ManualClock clock;
    auto record = std::make_shared<ResponseRecord>();
    auto worker =
        std::async(std::launch::async, [record, &clock] { return record->wait_for(60s, clock); });
    ASSERT_TRUE(clock.await_waiters(1));
    // 59s of a 60s limit: the worker must still be blocked, which a short real wait of 30ms
    // confirms.
    clock.advance(59s);
    EXPECT_EQ(worker.wait_for(30ms), std::future_status::timeout);
    clock.advance(1s);
    ASSERT_EQ(worker.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(worker.get());

    // After a time-out the record accepts no answer: both setters return false, and ok, is_set and
    // path stay unset.
    EXPECT_FALSE(record->set_ok(true));
    EXPECT_FALSE(record->ok());
    EXPECT_FALSE(record->is_set());
    EXPECT_FALSE(record->set_path("/tmp/x"));
    EXPECT_EQ(record->path(), std::nullopt);
}

}  // namespace
}  // namespace ondalume
