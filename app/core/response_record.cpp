/*
 * Implements the one-shot answer slot as a three-state machine: pending becomes answered through
 * set_ok or set_path, or abandoned through a time-out or abandon(), and neither of those two
 * states is ever left. The mutex guards every field, while setting the event and running the
 * abandon callback both happen after the lock is released.
 */
#include "app/core/response_record.hpp"

#include <utility>

namespace ondalume {

bool ResponseRecord::set_ok(bool ok) {
    return _answer(ok, std::nullopt);
}

bool ResponseRecord::set_path(std::optional<std::string> path) {
    // set_path always stores ok as false, so ok() is true only after set_ok(true).
    return _answer(false, std::move(path));
}

bool ResponseRecord::_answer(bool ok, std::optional<std::string> path) {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::pending) {
            return false;
        }
        ok_ = ok;
        path_ = std::move(path);
        state_ = State::answered;
    }
    answered_.set();
    return true;
}

bool ResponseRecord::wait_for(Clock::Duration timeout, Clock& clock) {
    // The wait's own result is ignored; the state read under the lock decides.
    clock.wait_for(answered_, timeout);
    std::unique_lock lock(mutex_);
    // An answer stored between the end of the wait and this lock still counts: the worker has
    // not acted on the time-out yet.
    if (state_ == State::answered) {
        return true;
    }
    _close_unanswered(lock);
    return false;
}

void ResponseRecord::abandon() {
    std::unique_lock lock(mutex_);
    _close_unanswered(lock);
}

void ResponseRecord::_close_unanswered(std::unique_lock<std::mutex>& lock) {
    if (state_ != State::pending) {
        return;
    }
    state_ = State::abandoned;
    // The callback is moved out and cleared so it runs at most once, and it runs after unlocking
    // so it may call back into this record.
    auto callback = std::move(on_abandoned_);
    on_abandoned_ = nullptr;
    lock.unlock();
    answered_.set();
    if (callback) {
        callback();
    }
}

void ResponseRecord::on_abandoned(std::function<void()> callback) {
    std::unique_lock lock(mutex_);
    if (state_ == State::abandoned) {
        lock.unlock();
        callback();
        return;
    }
    // On an answered record the callback is dropped, because that record can no longer be
    // abandoned.
    if (state_ == State::pending) {
        on_abandoned_ = std::move(callback);
    }
}

bool ResponseRecord::is_set() const {
    std::lock_guard lock(mutex_);
    return state_ == State::answered;
}

bool ResponseRecord::ok() const {
    std::lock_guard lock(mutex_);
    return ok_;
}

std::optional<std::string> ResponseRecord::path() const {
    std::lock_guard lock(mutex_);
    return path_;
}

}  // namespace ondalume
