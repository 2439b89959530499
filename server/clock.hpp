#pragma once
// The relay's wall clock, in whole seconds since the epoch. Every time rule of the server (token
// lifetimes, enrollment expiry, sign-in attempt windows, TOTP steps) reads it, so tests move
// time forward instead of sleeping.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ondalume {

class RelayClock {
public:
    virtual ~RelayClock() = default;
    virtual std::int64_t now() const = 0;
};

class RelaySystemClock final : public RelayClock {
public:
    std::int64_t now() const override {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
};

// A clock that only moves when told to; safe to read and move from any thread.
class RelayManualClock final : public RelayClock {
public:
    explicit RelayManualClock(std::int64_t start) : now_(start) {}
    std::int64_t now() const override { return now_.load(); }
    void advance(std::int64_t seconds) { now_.fetch_add(seconds); }
    void set(std::int64_t seconds) { now_.store(seconds); }

private:
    std::atomic<std::int64_t> now_;
};

}  // namespace ondalume
