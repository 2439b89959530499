#pragma once
// Slows down password and MFA-code guessing without handing attackers a way to lock a
// technician out. Failures are counted per (user name, source address) and per source address;
// past a number of free failures, each further attempt from that key must wait a delay that
// doubles with every failure, up to the window. A key is forgotten once a whole window passes
// without a failure. An attempt made while its key waits is refused before its credentials are
// checked and does not count as a failure, so it does not lengthen the wait.
//
// The user name alone is never a key: someone who knows a technician's name cannot keep the
// technician out from another address.
//
// Thread-safe. Memory is bounded: beyond MAX_TRACKED_KEYS per table, keys whose window passed
// are dropped first, then the ones with the oldest latest failure.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace ondalume {

class LoginLimiter {
public:
    static constexpr std::size_t MAX_TRACKED_KEYS = 100000;

    // free_per_user: failures per (user, source) before delays start; free_per_address: the
    // same per source; window_seconds: the longest delay and the quiet time that clears a key.
    LoginLimiter(int free_per_user, int free_per_address, std::int64_t window_seconds)
        : free_per_user_(free_per_user),
          free_per_address_(free_per_address),
          window_(window_seconds) {}

    // Seconds the attempt must still wait (0: it may go ahead).
    std::int64_t wait_seconds(const std::string& user, const std::string& address,
                              std::int64_t now);
    bool blocked(const std::string& user, const std::string& address, std::int64_t now) {
        return wait_seconds(user, address, now) > 0;
    }
    void record_failure(const std::string& user, const std::string& address, std::int64_t now);
    // A successful sign-in clears the failures of that user from that source (not the source's).
    void record_success(const std::string& user, const std::string& address);

    // The delay after `failures` failures when `free` of them are free (pure; for tests).
    static std::int64_t delay_after(int failures, int free, std::int64_t window);

private:
    struct Entry {
        int failures = 0;
        std::int64_t last = 0;
    };
    using Table = std::map<std::string, Entry>;
    std::int64_t _wait(Table& table, const std::string& key, int free, std::int64_t now);
    void _add(Table& table, const std::string& key, std::int64_t now);
    static std::string _pair_key(const std::string& user, const std::string& address);

    std::mutex mutex_;
    int free_per_user_;
    int free_per_address_;
    std::int64_t window_;
    Table pairs_;
    Table addresses_;
};

}  // namespace ondalume
