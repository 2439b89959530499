/*
 * Writes one UTC-timestamped line per call to standard error, serialised by a mutex and skipped
 * while logging is disabled.
 */
#include "server/relay_log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace ondalume {

namespace {
// Atomic so the switch can be flipped from any thread.
std::atomic<bool> enabled{true};
std::mutex output_mutex;
}  // namespace

void set_relay_log_enabled(bool on) {
    enabled.store(on);
}

void relay_log(std::string_view text) {
    if (!enabled.load()) {
        return;
    }
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &parts);
    // The lock covers only the write and flush; the timestamp is formatted before it.
    std::lock_guard lock(output_mutex);
    // %.*s because a string_view need not end in a null byte.
    std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
}

}  // namespace ondalume
