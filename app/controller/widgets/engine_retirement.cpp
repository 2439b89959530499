/*
 * Queues retired engines for one background thread that destroys them one at a time, so each
 * destructor's joins run off the caller's thread. add() starts that thread when none is running.
 * join() waits until the queue is empty and the engine being destroyed is gone, then stops and
 * joins the thread; the next add() starts a fresh one.
 */
#include "app/controller/widgets/engine_retirement.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/controller/engine/session_engine.hpp"

namespace ondalume {
namespace {

class Retirement {
public:
    ~Retirement() { join(); }

    void add(std::unique_ptr<SessionEngine> engine) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(engine));
        if (!thread_.joinable()) {
            thread_ = std::thread([this] { _run(); });
        }
        changed_.notify_all();
    }

    void join() {
        std::thread thread;
        {
            std::unique_lock lock(mutex_);
            // busy_ covers the engine being destroyed outside the lock, which has already left the
            // queue.
            idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
            stopping_ = true;
            changed_.notify_all();
            thread = std::move(thread_);
        }
        if (thread.joinable()) {
            thread.join();
        }
        std::lock_guard lock(mutex_);
        // Cleared so that a later add(), finding thread_ moved out and not joinable, can start a
        // new thread.
        stopping_ = false;
    }

private:
    void _run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;  // stopping
            }
            std::unique_ptr<SessionEngine> engine = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            // Unlocked while the engine is destroyed so add() can keep queuing during a long join.
            lock.unlock();
            engine.reset();  // joins the engine's worker and upload threads
            lock.lock();
            busy_ = false;
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable idle_;
    std::deque<std::unique_ptr<SessionEngine>> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

Retirement& retirement() {
    // Built on first use; its destructor at static destruction joins whatever is still queued.
    static Retirement instance;
    return instance;
}

}  // namespace

void retire_engine(std::unique_ptr<SessionEngine> engine) {
    if (!engine) {
        return;
    }
    // Even a finished worker may leave an upload thread hashing a large file behind.
    retirement().add(std::move(engine));
}

void join_retired_engines() {
    retirement().join();
}

}  // namespace ondalume
