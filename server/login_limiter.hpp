#pragma once
// Limits failed sign-ins per user name and per source address within a sliding window, so that
// passwords and MFA codes cannot be guessed at network speed. A blocked key is refused before
// its credentials are even checked, and refusals while blocked do not extend the block.
//
// Thread-safe. Memory is bounded: entries whose failures all left the window are dropped, and
// beyond MAX_TRACKED_KEYS the oldest entries are forgotten first.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace ondalume {

class LoginLimiter {
public:
    static constexpr std::size_t MAX_TRACKED_KEYS = 100000;

    LoginLimiter(int per_user, int per_address, std::int64_t window_seconds)
        : per_user_(per_user), per_address_(per_address), window_(window_seconds) {}

    // True when either key already has its quota of failures inside the window ending at now.
    bool blocked(const std::string& user, const std::string& address, std::int64_t now);
    void record_failure(const std::string& user, const std::string& address, std::int64_t now);
    // A successful sign-in clears the user's failures (not the address's).
    void record_success(const std::string& user);

private:
    using Failures = std::deque<std::int64_t>;
    int _count(std::map<std::string, Failures>& table, const std::string& key, std::int64_t now);
    void _add(std::map<std::string, Failures>& table, const std::string& key, std::int64_t now);

    std::mutex mutex_;
    int per_user_;
    int per_address_;
    std::int64_t window_;
    std::map<std::string, Failures> users_;
    std::map<std::string, Failures> addresses_;
};

}  // namespace ondalume
