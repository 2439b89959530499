/*
 * Runs each job on its own std::thread inside a try/catch that sets a shared done flag as its last
 * step; _reap reads that flag to join and drop only threads whose jobs have returned, while
 * join_all waits on every thread regardless.
 */
#include "app/ui/background_tasks.hpp"

#include <exception>
#include <string>

#include "protocol/diagnostic_log.hpp"

namespace ondalume {

BackgroundTasks::~BackgroundTasks() {
    join_all();
}

void BackgroundTasks::run(std::function<void()> job) {
    _reap();
    // Shared by the thread's lambda and the list entry, so the flag outlives whichever of them
    // ends first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    Task task;
    task.done = done;
    task.thread = std::thread([job = std::move(job), done] {
        try {
            job();
        } catch (const std::exception& error) {
            // Jobs report their own failures; one that escaped is a slip worth a line, and
            // nothing may escape a thread.
            log_failure("app", "", std::string("tarefa em segundo plano: ") + error.what());
        } catch (...) {
            log_failure("app", "", "tarefa em segundo plano: erro desconhecido");
        }
        // Set only after the job and any logging, so _reap never joins a thread whose job is still
        // running.
        done->store(true);
    });
    tasks_.push_back(std::move(task));
}

void BackgroundTasks::_reap() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
}

void BackgroundTasks::join_all() {
    for (auto& task : tasks_) {
        if (task.thread.joinable()) {
            task.thread.join();
        }
    }
    tasks_.clear();
}

}  // namespace ondalume
