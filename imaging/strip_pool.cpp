/*
 * Runs one batch of strip tasks at a time on fixed worker threads plus the calling thread. They
 * share a cursor (next_), a completion count (done_) and the first failure, all under mutex_.
 * run() publishes the task and wakes the workers on wake_; every thread then claims strips through
 * _drain, and the last completion signals finished_. strip_rows computes the row bounds such
 * strips use.
 */
#include "imaging/strip_pool.hpp"

#include <algorithm>
#include <utility>

namespace ondalume {

StripPool::StripPool(unsigned threads) {
    if (threads == 0) {
        threads = std::clamp(std::thread::hardware_concurrency(), 1u, MAX_THREADS);
    }
    // Workers are numbered from 1 because the thread calling run() always works as worker 0.
    for (unsigned i = 1; i < threads; ++i) {
        workers_.emplace_back([this, i] { _work(i); });
    }
}

StripPool::~StripPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) {
        worker.join();
    }
}

void StripPool::_drain(std::unique_lock<std::mutex>& lock, unsigned worker) {
    while (task_ != nullptr && next_ < count_) {
        const std::size_t strip = next_++;
        const auto* task = task_;
        lock.unlock();
        std::exception_ptr failure;
        try {
            (*task)(strip, worker);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        if (failure && !failure_) {
            failure_ = failure;
        }
        if (++done_ == count_) {
            finished_.notify_all();
        }
    }
}

void StripPool::_work(unsigned worker) {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || (task_ != nullptr && next_ < count_); });
        if (stopping_) {
            return;
        }
        _drain(lock, worker);
    }
}

void StripPool::run(std::size_t count,
                    const std::function<void(std::size_t strip, unsigned worker)>& task) {
    if (count == 0) {
        return;
    }
    std::unique_lock lock(mutex_);
    task_ = &task;
    count_ = count;
    next_ = 0;
    done_ = 0;
    failure_ = nullptr;
    if (count > 1) {
        wake_.notify_all();
    }
    _drain(lock, 0);
    // Strips may still be running on workers after the caller finds none left to claim, and task_
    // points at run's argument, so it is cleared only after every strip is done.
    finished_.wait(lock, [&] { return done_ == count_; });
    task_ = nullptr;
    if (failure_) {
        std::rethrow_exception(std::exchange(failure_, nullptr));
    }
}

void strip_rows(int height, unsigned count, int unit, std::vector<int>& rows) {
    rows.assign(1, 0);
    if (height <= 0) {
        return;
    }
    count = std::max(1u, count);
    unit = std::max(1, unit);
    // Ceiling division, then rounding up to a multiple of unit; e.g. height 1080, count 4, unit
    // 16: step 270 becomes 272, and rows become 0, 272, 544, 816, 1080.
    int step = (height + static_cast<int>(count) - 1) / static_cast<int>(count);
    step = (step + unit - 1) / unit * unit;
    for (int y = step; y < height; y += step) {
        rows.push_back(y);
    }
    rows.push_back(height);
}

}  // namespace ondalume
