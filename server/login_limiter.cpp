/*
 * Keeps failure counts in two maps, one keyed by user and address and one by address alone, both
 * guarded by one mutex. wait_seconds asks both maps and returns the longer wait. record_failure
 * adds to both, while record_success clears only the pair.
 */
#include "server/login_limiter.hpp"

#include <algorithm>

namespace ondalume {

std::int64_t LoginLimiter::delay_after(int failures, int free, std::int64_t window) {
    if (failures < free) {
        return 0;
    }
    // 1 s after the last free failure, then 2, 4, 8 … up to the window.
    const int doublings = std::min(failures - free, 30);
    return std::min<std::int64_t>(std::int64_t{1} << doublings, window);
}

std::string LoginLimiter::_pair_key(const std::string& user, const std::string& address) {
    // A user name holds no control characters (checked before it reaches here, and a name
    // that has one never signs in anyway), so the separator cannot be forged.
    return user + '\n' + address;
}

std::int64_t LoginLimiter::_wait(Table& table, const std::string& key, int free, std::int64_t now) {
    const auto found = table.find(key);
    if (found == table.end()) {
        return 0;
    }
    const Entry& entry = found->second;
    // A key quiet for a whole window is dropped here, so even this read removes stale entries.
    if (now - entry.last >= window_) {
        table.erase(found);
        return 0;
    }
    const std::int64_t until = entry.last + delay_after(entry.failures, free, window_);
    return std::max<std::int64_t>(0, until - now);
}

void LoginLimiter::_add(Table& table, const std::string& key, std::int64_t now) {
    // Eviction happens only when a new key would grow a full table; a known key is updated in
    // place.
    if (table.size() >= MAX_TRACKED_KEYS && table.find(key) == table.end()) {
        std::erase_if(table, [&](const auto& item) { return now - item.second.last >= window_; });
        if (table.size() >= MAX_TRACKED_KEYS) {
            const auto oldest = std::min_element(table.begin(), table.end(), [](auto& a, auto& b) {
                return a.second.last < b.second.last;
            });
            table.erase(oldest);
        }
    }
    Entry& entry = table[key];
    // A stale entry starts over from 1 instead of adding to an old count.
    if (entry.failures > 0 && now - entry.last >= window_) {
        entry.failures = 0;
    }
    // Capped at 1000 so the count cannot overflow; the delay already stops growing after 30
    // doublings.
    entry.failures = std::min(entry.failures + 1, 1000);
    entry.last = now;
}

std::int64_t LoginLimiter::wait_seconds(const std::string& user, const std::string& address,
                                        std::int64_t now) {
    std::lock_guard lock(mutex_);
    return std::max(_wait(pairs_, _pair_key(user, address), free_per_user_, now),
                    _wait(addresses_, address, free_per_address_, now));
}

void LoginLimiter::record_failure(const std::string& user, const std::string& address,
                                  std::int64_t now) {
    std::lock_guard lock(mutex_);
    _add(pairs_, _pair_key(user, address), now);
    _add(addresses_, address, now);
}

void LoginLimiter::record_success(const std::string& user, const std::string& address) {
    std::lock_guard lock(mutex_);
    pairs_.erase(_pair_key(user, address));
}

}  // namespace ondalume
