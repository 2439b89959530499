/*
 * Checks two parts of the strip-splitting code. strip_rows turns an image height into row
 * boundaries for a requested number of strips cut on whole units. StripPool::run calls a callback
 * once per strip index, together with a worker number. The pool test calls run many times on one
 * pool, and checks that a callback's exception reaches the caller only after the remaining strips
 * finish.
 */
#include "imaging/strip_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ondalume {
namespace {

TEST(StripRows, cuts_whole_units_and_gives_the_rest_to_the_last_strip) {
    struct Case {
        int height;
        unsigned count;
        int unit;
        std::vector<int> rows;
    };
    // The expected boundaries follow a step of height / count rounded up to a multiple of unit.
    // For example, 1080 / 4 = 270 becomes 272, and 100 / 3 with unit 1 becomes 34. The final
    // boundary is the height, and height 0 gives only the starting row.
    const Case cases[] = {
        {1080, 2, 16, {0, 544, 1080}},
        {1080, 4, 16, {0, 272, 544, 816, 1080}},
        {720, 1, 16, {0, 720}},
        {20, 4, 16, {0, 16, 20}},  // fewer strips than asked when units run out
        {0, 4, 16, {0}},
        {100, 3, 1, {0, 34, 68, 100}},
    };
    for (const Case& c : cases) {
        // The streamed height and count name the failing case, since the loop hides which entry
        // broke.
        EXPECT_EQ(strip_rows(c.height, c.count, c.unit), c.rows) << c.height << "/" << c.count;
    }
}

TEST(StripPool, runs_every_strip_once_on_distinct_workers_and_rethrows_a_failure) {
    for (unsigned threads : {1u, 2u, 4u}) {
        StripPool pool(threads);
        ASSERT_EQ(pool.size(), threads);
        // Fifty rounds on the same pool give overlapping strips a chance to show up and check that
        // the pool can be reused.
        for (int repeat = 0; repeat < 50; ++repeat) {
            // 37 strips do not divide evenly among 2 or 4 workers, so workers take unequal shares.
            std::vector<std::atomic<int>> calls(37);
            std::vector<std::atomic<int>> busy(threads);
            std::atomic<bool> shared_worker{false};
            std::set<std::thread::id> seen;
            pool.run(calls.size(), [&](std::size_t strip, unsigned worker) {
                // A non-zero value before the increment means another strip with the same worker
                // index was inside the callback at that moment.
                if (busy[worker].fetch_add(1) != 0) shared_worker = true;
                ++calls[strip];
                busy[worker].fetch_sub(1);
            });
            for (auto& c : calls) ASSERT_EQ(c.load(), 1);
            ASSERT_FALSE(shared_worker) << "two strips ran at once on one worker's state";
        }
        std::atomic<int> finished{0};
        // Only strip 4 throws, so the other eight strips should each add one to finished.
        EXPECT_THROW(pool.run(9,
                              [&](std::size_t strip, unsigned) {
                                  if (strip == 4) throw std::runtime_error("strip 4");
                                  ++finished;
                              }),
                     std::runtime_error);
        EXPECT_EQ(finished.load(), 8);  // the others still ran to the end
        pool.run(3, [&](std::size_t, unsigned) { ++finished; });  // and the pool still works
        EXPECT_EQ(finished.load(), 11);
    }
}

}  // namespace
}  // namespace ondalume
