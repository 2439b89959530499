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
#include <memory>
#include <string>

#include <netdb.h>

namespace ondalume {

// A one-way signal, safe from any thread: cancel() wakes every poll() that watches fd().
class CancelSignal {
public:
    CancelSignal();
    ~CancelSignal();
    CancelSignal(const CancelSignal&) = delete;
    CancelSignal& operator=(const CancelSignal&) = delete;

    void cancel() noexcept;
    bool cancelled() const noexcept { return cancelled_.load(); }
    // Readable once cancelled; -1 when no descriptor could be made (cancelled() still works).
    int fd() const noexcept { return fd_; }

private:
    std::atomic<bool> cancelled_{false};
    int fd_ = -1;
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
