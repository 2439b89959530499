#pragma once
// A few threads that work through the horizontal strips of one picture together: the host
// encodes a key frame's strips side by side, the controller decodes them likewise.
//
// run(count, task) calls task(strip, worker) once for every strip in 0 … count-1, spread over
// the pool's workers and the calling thread, and returns when all are done; `worker` (0 …
// size()-1) tells which per-worker state (an encoder, a decoder) the call may use, and no two
// calls at the same time share one. The first exception a task throws is rethrown by run()
// once every strip has finished. One thread calls run() at a time.
//
// Threads: the pool owns its threads; the destructor wakes and joins them.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ondalume {

class StripPool {
public:
    // threads: how many work in all, the caller included (at least 1). 0: one for each core the
    // system reports, at most MAX_THREADS.
    static constexpr unsigned MAX_THREADS = 8;
    explicit StripPool(unsigned threads = 0);
    ~StripPool();
    StripPool(const StripPool&) = delete;
    StripPool& operator=(const StripPool&) = delete;

    unsigned size() const { return static_cast<unsigned>(workers_.size()) + 1; }

    void run(std::size_t count, const std::function<void(std::size_t strip, unsigned worker)>& task);

private:
    void _work(unsigned worker);
    // Takes and runs strips until none is left; with mutex_ unlocked around each task.
    void _drain(std::unique_lock<std::mutex>& lock, unsigned worker);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    const std::function<void(std::size_t, unsigned)>* task_ = nullptr;
    std::size_t count_ = 0;
    std::size_t next_ = 0;
    std::size_t done_ = 0;
    std::exception_ptr failure_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

// Cuts `height` rows into at most `count` strips whose heights are multiples of `unit` (the
// last one takes the rest): `rows` becomes the first row of every strip plus `height` at the
// end (reused, so a stream stops allocating once warm).
void strip_rows(int height, unsigned count, int unit, std::vector<int>& rows);
inline std::vector<int> strip_rows(int height, unsigned count, int unit) {
    std::vector<int> rows;
    strip_rows(height, count, unit, rows);
    return rows;
}

}  // namespace ondalume
