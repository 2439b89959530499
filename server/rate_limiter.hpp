#pragma once
// Counts events per key (a technician, a computer, an address) in fixed windows of time and
// says whether one more fits. Used for the things a peer can ask the relay to do over and over:
// requests for a computer, access-log events, registrations.
//
// Thread-safe. Memory is bounded: beyond MAX_TRACKED_KEYS, keys whose window is over are
// dropped first, then the oldest windows.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace ondalume {

class RateLimiter {
public:
    static constexpr std::size_t MAX_TRACKED_KEYS = 100000;

    // At most `limit` events per key in each window of `window_seconds`.
    RateLimiter(int limit, std::int64_t window_seconds) : limit_(limit), window_(window_seconds) {}

    // Counts the event and returns true when it fits in the key's current window; returns
    // false (and counts nothing) when the window is full.
    bool allow(const std::string& key, std::int64_t now);

private:
    struct Window {
        std::int64_t start = 0;
        int count = 0;
    };

    std::mutex mutex_;
    int limit_;
    std::int64_t window_;
    std::map<std::string, Window> windows_;
};

}  // namespace ondalume
