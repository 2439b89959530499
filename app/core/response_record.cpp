#include "app/core/response_record.hpp"

#include <utility>

namespace ondalume {

bool ResponseRecord::set_ok(bool ok) {
    return _answer(ok, std::nullopt);
}

bool ResponseRecord::set_path(std::optional<std::string> path) {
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
    clock.wait_for(answered_, timeout);
    std::lock_guard lock(mutex_);
    // An answer stored between the end of the wait and this lock still counts: the worker has
    // not acted on the time-out yet.
    if (state_ == State::answered) {
        return true;
    }
    state_ = State::abandoned;
    return false;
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
