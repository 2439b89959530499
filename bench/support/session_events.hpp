/*
 * The host sink answers each request that needs an answer at once through its ResponseRecord:
 * every accept is granted and every file pick returns no path. Every other host callback is
 * ignored. The controller sink records pictures, statuses, notifications and failures under one
 * mutex and wakes every waiter on each change. Test threads block in the wait_ functions with a
 * time limit. A recorded failure ends status and frame waits early with false, but note waits do
 * not look at it.
 */
#pragma once
// The two ends' event sinks the benchmarks and side-by-side probes share: a host whose owner
// allows every access and picks no file, and a controller sink that others wait on.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/controller/engine/session_events.hpp"
#include "app/core/response_record.hpp"
#include "app/host/host_events.hpp"

namespace ondalume {

class AllowingHostEvents final : public HostEvents {
public:
    void host_status(const std::string&, bool) override {}
    void host_connections(int) override {}
    void ask_accept(const std::string&, const std::string&, const std::string&,
                    std::shared_ptr<ResponseRecord> record) override {
        // Granted without asking, so the host side never waits on a person.
        record->set_ok(true);
    }
    void host_session_started(const std::string&, const std::string&, const std::string&) override {
    }
    void host_session_ended(const std::string&) override {}
    void host_session_waiting(const std::string&) override {}
    void chat_received(const std::string&, const std::string&) override {}
    void clipboard_received(const std::string&) override {}
    void ask_file(std::shared_ptr<ResponseRecord> record) override {
        // nullopt means no file was chosen, as if the person cancelled the pick.
        record->set_path(std::nullopt);
    }
    void notify(const std::string&, const std::string&) override {}
    void pin_changed(const std::string&) override {}
};

// Waits for statuses, notifications and pictures from the engine.
class WaitingEvents final : public SessionEvents {
public:
    // Checked on the worker for every picture.
    std::function<void(const Image&)> on_frame;

    // No state changes; bump() only wakes waiters so they re-check their conditions.
    void connected(const std::string&, const std::string&) override { bump(); }
    void monitors_changed(const std::vector<MonitorRecord>&, int) override {}
    // Only a non-empty message counts as a failure, because every check uses failure_.empty().
    void failed(const std::string& message) override {
        std::lock_guard lock(mutex_);
        failure_ = message;
        cv_.notify_all();
    }
    void frame(std::shared_ptr<const Image> image) override {
        // Read without the mutex on the worker, so set it before pictures start arriving. It runs
        // before the count rises, so a wait for N frames returns only after the Nth callback has
        // finished.
        if (on_frame) {
            on_frame(*image);
        }
        bump([&] { ++frames_; });
    }
    void status(const std::string& text) override {
        bump([&] { statuses_.push_back(text); });
    }
    void notify(const std::string& title, const std::string& text) override {
        bump([&] { notes_.push_back(title + "|" + text); });
    }
    void disconnected() override {}
    void progress(int) override {}
    void cursor(int, int) override {}
    void reconnecting(bool, const std::string&) override {}
    void chat(const std::string&) override {}
    void clipboard(const std::string&) override {}
    void dir_listing(const DirListing&) override {}
    void dir_error(const std::string&) override {}

    // Statuses accumulate, so one seen before this call already satisfies the wait; call
    // clear_statuses() first to wait for a new one. Returns false on timeout, or if any failure is
    // recorded, even when the text is present.
    bool wait_status(const std::string& text, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] {
            return std::find(statuses_.begin(), statuses_.end(), text) != statuses_.end() ||
                   !failure_.empty();
        }) && failure_.empty();
    }
    // Ignores failures: if the notes never come, it waits the full limit.
    bool wait_notes(std::size_t count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return notes_.size() >= count; });
    }
    bool wait_frames(std::uint64_t count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return frames_ >= count || !failure_.empty(); }) &&
               failure_.empty();
    }
    void clear_statuses() {
        std::lock_guard lock(mutex_);
        statuses_.clear();
    }
    std::string failure() {
        std::lock_guard lock(mutex_);
        return failure_;
    }

private:
    // The default change does nothing. The lock is released before notify_all, so woken waiters do
    // not block straight away on a mutex still held.
    template <typename Fn = void (*)()>
    void bump(Fn&& change = [] {}) {
        {
            std::lock_guard lock(mutex_);
            change();
        }
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> statuses_;
    std::vector<std::string> notes_;
    std::uint64_t frames_ = 0;
    std::string failure_;
};

}  // namespace ondalume
