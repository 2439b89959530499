/*
 * Counts requests per key in fixed windows that start at the key's first request. Up to limit_
 * requests pass and the rest are refused until window_ seconds have passed, which starts a fresh
 * window. A full table drops expired windows first, then the oldest one.
 */
#include "server/rate_limiter.hpp"

#include <algorithm>

namespace ondalume {

bool RateLimiter::allow(const std::string& key, std::int64_t now) {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(key);
    if (found == windows_.end()) {
        if (windows_.size() >= MAX_TRACKED_KEYS) {
            std::erase_if(windows_,
                          [&](const auto& item) { return now - item.second.start >= window_; });
            if (windows_.size() >= MAX_TRACKED_KEYS) {
                windows_.erase(std::min_element(
                    windows_.begin(), windows_.end(),
                    [](const auto& a, const auto& b) { return a.second.start < b.second.start; }));
            }
        }
        found = windows_.emplace(key, Window{now, 0}).first;
    }
    Window& window = found->second;
    // A clock that moved backwards also restarts the window.
    if (now - window.start >= window_ || now < window.start) {
        window = Window{now, 0};
    }
    if (window.count >= limit_) {
        return false;
    }
    ++window.count;
    return true;
}

}  // namespace ondalume
