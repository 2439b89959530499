#pragma once
// The answer slot a worker thread hands to the GUI thread when it needs the user's decision
// (consent to an access, a file to send), shared through std::shared_ptr so that whichever side
// finishes last frees it.
//
//   worker:  auto record = std::make_shared<ResponseRecord>();
//            events.ask_accept(label, origin, token, record);      // queued to the GUI thread
//            if (record->wait_for(std::chrono::seconds(60), clock_) && record->ok()) { ... }
//   GUI:     record->set_ok(true);                                  // at most once counts
//
// One shot: the first answer is kept and later ones are ignored. When the worker's wait times
// out the record is closed, so an answer that arrives afterwards changes nothing: ok() stays
// false and path() empty for the worker, and the late set_* call returns false (the GUI may use
// that to drop a dialog nobody waits for). Thread-safe.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/core/clock.hpp"

namespace ondalume {

class ResponseRecord {
public:
    ResponseRecord() = default;
    ResponseRecord(const ResponseRecord&) = delete;
    ResponseRecord& operator=(const ResponseRecord&) = delete;

    // Stores the answer, then wakes the waiting worker. False when an answer was already given
    // or the worker stopped waiting; the record is then unchanged.
    bool set_ok(bool ok);
    bool set_path(std::optional<std::string> path);

    // Waits for an answer for up to `timeout` on `clock`. True when one was given; false on
    // time-out, which closes the record to later answers.
    bool wait_for(Clock::Duration timeout, Clock& clock = SystemClock::instance());

    // The worker gives up waiting (its session ended): like a time-out, the record is closed to
    // later answers and a waiting worker wakes. Does nothing once answered.
    void abandon();

    // Called once, on whichever thread closes the record, when it is closed without an answer
    // (time-out or abandon()); at once when that already happened. The GUI uses it to close a
    // question nobody waits for any more. Must only queue work.
    void on_abandoned(std::function<void()> callback);

    bool is_set() const;                      // an answer was given
    bool ok() const;                          // false until set_ok(true)
    std::optional<std::string> path() const;  // nullopt until set_path with a path

private:
    enum class State { pending, answered, abandoned };

    bool _answer(bool ok, std::optional<std::string> path);
    void _close_unanswered(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    State state_ = State::pending;
    bool ok_ = false;
    std::optional<std::string> path_;
    std::function<void()> on_abandoned_;
    Event answered_;
};

}  // namespace ondalume
