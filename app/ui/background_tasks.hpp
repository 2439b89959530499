#pragma once
// Short-lived worker threads of the interface (the clipboard broadcast, update checks), owned
// here so that none outlives what it touches.
//
// run() starts the job on a thread of its own and first joins threads whose jobs have finished,
// so a long run does not pile up finished threads. join_all() (and the destructor) waits for
// every job still running; jobs are expected to end on their own within their network time
// limits. A job that throws has its exception logged and dropped: the caller reports failures
// itself.
//
// Threads: run() and join_all() are for one owning thread (the GUI thread).

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

namespace ondalume {

class BackgroundTasks {
public:
    BackgroundTasks() = default;
    ~BackgroundTasks();
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;

    void run(std::function<void()> job);
    void join_all();
    // Jobs started and not yet joined (finished ones included until the next run()).
    std::size_t pending() const { return tasks_.size(); }

private:
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void _reap();

    std::list<Task> tasks_;
};

}  // namespace ondalume
