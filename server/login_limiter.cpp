#include "server/login_limiter.hpp"

namespace ondalume {

int LoginLimiter::_count(std::map<std::string, Failures>& table, const std::string& key,
                         std::int64_t now) {
    const auto found = table.find(key);
    if (found == table.end()) {
        return 0;
    }
    Failures& failures = found->second;
    while (!failures.empty() && failures.front() <= now - window_) {
        failures.pop_front();
    }
    if (failures.empty()) {
        table.erase(found);
        return 0;
    }
    return static_cast<int>(failures.size());
}

void LoginLimiter::_add(std::map<std::string, Failures>& table, const std::string& key,
                        std::int64_t now) {
    if (table.size() >= MAX_TRACKED_KEYS && table.find(key) == table.end()) {
        // Drop every entry whose failures have all left the window; when none has, forget the
        // one with the oldest latest failure.
        for (auto it = table.begin(); it != table.end();) {
            it = it->second.back() <= now - window_ ? table.erase(it) : std::next(it);
        }
        if (table.size() >= MAX_TRACKED_KEYS) {
            auto oldest = table.begin();
            for (auto it = table.begin(); it != table.end(); ++it) {
                if (it->second.back() < oldest->second.back()) {
                    oldest = it;
                }
            }
            table.erase(oldest);
        }
    }
    Failures& failures = table[key];
    failures.push_back(now);
    // Only the latest failures matter for the quota.
    while (failures.size() > 1000) {
        failures.pop_front();
    }
}

bool LoginLimiter::blocked(const std::string& user, const std::string& address, std::int64_t now) {
    std::lock_guard lock(mutex_);
    return _count(users_, user, now) >= per_user_ ||
           _count(addresses_, address, now) >= per_address_;
}

void LoginLimiter::record_failure(const std::string& user, const std::string& address,
                                  std::int64_t now) {
    std::lock_guard lock(mutex_);
    _add(users_, user, now);
    _add(addresses_, address, now);
}

void LoginLimiter::record_success(const std::string& user) {
    std::lock_guard lock(mutex_);
    users_.erase(user);
}

}  // namespace ondalume
