#pragma once
// Connecting within a time limit that also covers the name look-up, and a signal that cuts a
// connect in progress.
//
// getaddrinfo() cannot be given a time limit and may wait for a silent DNS server much longer
// than any connect limit, so resolve_within() runs it on a helper thread of its own and stops
// waiting at the deadline or when the CancelSignal fires; the helper finishes on its own later
// and frees what it found. Address literals are converted at once, without a helper.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <netdb.h>

namespace ondalume {

// A one-way signal, safe from any thread: cancel() wakes every poll() that watches fd() and
// runs every watch() action that is registered.
class CancelSignal {
public:
    // A registered action; unregistered when it goes. Once its destructor has returned the
    // action is not running and never runs again. The signal must outlive it.
    class Watch {
    public:
        Watch() = default;
        ~Watch();
        Watch(Watch&& other) noexcept;
        Watch& operator=(Watch&& other) noexcept;
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

    private:
        friend class CancelSignal;
        Watch(const CancelSignal* signal, std::uint64_t id) : signal_(signal), id_(id) {}
        void _release() noexcept;
        const CancelSignal* signal_ = nullptr;
        std::uint64_t id_ = 0;
    };

    CancelSignal();
    ~CancelSignal();
    CancelSignal(const CancelSignal&) = delete;
    CancelSignal& operator=(const CancelSignal&) = delete;

    void cancel() noexcept;
    bool cancelled() const noexcept { return cancelled_.load(); }
    // Readable once cancelled; -1 when no descriptor could be made (cancelled() still works).
    int fd() const noexcept { return fd_; }

    // Runs on_cancel once when the signal fires: on the cancelling thread, with this signal's
    // lock held, or at once on the calling thread when it has fired already. The action must be
    // short and must not block: cancel another signal, shut a socket down, notify a condition
    // variable. Chains of signals (a call's own signal watching its caller's) must not loop.
    [[nodiscard]] Watch watch(std::function<void()> on_cancel) const;

private:
    std::atomic<bool> cancelled_{false};
    int fd_ = -1;
    mutable std::mutex watches_mutex_;
    mutable std::map<std::uint64_t, std::function<void()>> watches_;
    mutable std::uint64_t next_watch_ = 1;
};

struct AddrInfoFree {
    void operator()(addrinfo* info) const noexcept { ::freeaddrinfo(info); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// The text of ConnectionError when a CancelSignal cut a connect.
inline constexpr const char* CONNECT_CANCELLED = "Conexão cancelada.";

// The addresses of host:service, or null when the name is unknown (getaddrinfo failed). Throws
// TimeoutError when the deadline passes first and ConnectionError(CONNECT_CANCELLED) when
// `cancel` (optional) fires first.
AddrInfoList resolve_within(const std::string& host, const std::string& service,
                            const addrinfo& hints, std::chrono::steady_clock::time_point deadline,
                            const CancelSignal* cancel = nullptr);

}  // namespace ondalume
