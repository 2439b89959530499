/*
 * Gives host name look-ups a time limit and a way to cancel them. resolve_within first tries a
 * literal address in place; otherwise it runs getaddrinfo on a detached thread and waits for it.
 * The thread and the waiter share a Lookup through a shared_ptr, and the waiter marks it abandoned
 * when it gives up, so the thread frees a late result itself. CancelSignal sets a flag, bumps an
 * eventfd and runs each registered watch action once; a Watch removes its action when it is
 * destroyed or assigned over.
 */
#include "protocol/name_resolution.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

#include "protocol/errors.hpp"

namespace ondalume {

namespace {

// How often a waiting look-up looks at its CancelSignal.
constexpr std::chrono::milliseconds CANCEL_CHECK{50};

// What the helper thread and the waiter share; whoever comes last frees it.
struct Lookup {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    // Set by the waiter, under the mutex, when it stops waiting; the thread then frees its result,
    // since nobody will read found.
    bool abandoned = false;
    int result = 0;
    addrinfo* found = nullptr;
};

}  // namespace

// When eventfd fails, fd_ stays negative and cancel still sets the flag and runs the watches, with
// no write.
CancelSignal::CancelSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelSignal::~CancelSignal() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void CancelSignal::cancel() noexcept {
    // Only the first call writes to the eventfd and runs actions; later calls return at once.
    if (cancelled_.exchange(true)) {
        return;
    }
    if (fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
    }
    std::lock_guard lock(watches_mutex_);
    for (auto& [id, action] : watches_) {
        try {
            action();
        } catch (...) {
            // An action only cuts or wakes something; one that fails leaves its caller to the
            // time limit it has anyway, and the others must still run.
        }
    }
    // Cleared so that each action runs at most once.
    watches_.clear();
}

CancelSignal::Watch CancelSignal::watch(std::function<void()> on_cancel) const {
    std::lock_guard lock(watches_mutex_);
    // Checked under the same mutex cancel holds while it runs actions, so a new action is either
    // in the map when cancel runs them or runs here at once.
    if (cancelled_.load()) {
        on_cancel();
        return Watch();
    }
    const std::uint64_t id = next_watch_++;
    watches_.emplace(id, std::move(on_cancel));
    return Watch(this, id);
}

CancelSignal::Watch::~Watch() {
    _release();
}

// Only the moved-to Watch keeps signal_, so exactly one of them erases the entry.
CancelSignal::Watch::Watch(Watch&& other) noexcept
    : signal_(std::exchange(other.signal_, nullptr)), id_(other.id_) {}

CancelSignal::Watch& CancelSignal::Watch::operator=(Watch&& other) noexcept {
    if (this != &other) {
        _release();
        signal_ = std::exchange(other.signal_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

void CancelSignal::Watch::_release() noexcept {
    if (signal_ != nullptr) {
        std::lock_guard lock(signal_->watches_mutex_);
        signal_->watches_.erase(id_);
        signal_ = nullptr;
    }
}

AddrInfoList resolve_within(const std::string& host, const std::string& service,
                            const addrinfo& hints, std::chrono::steady_clock::time_point deadline,
                            const CancelSignal* cancel) {
    addrinfo numeric = hints;
    // A literal address resolves here without a thread; a name fails and falls through to the full
    // look-up.
    numeric.ai_flags |= AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &found) == 0 && found != nullptr) {
        return AddrInfoList(found);
    }
    if (cancel != nullptr && cancel->cancelled()) {
        throw ConnectionError(CONNECT_CANCELLED);
    }

    auto lookup = std::make_shared<Lookup>();
    try {
        // The thread holds its own copies and its own share of lookup, so it needs nothing from
        // this call after it returns.
        std::thread([lookup, host, service, hints] {
            addrinfo* result = nullptr;
            const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
            std::lock_guard lock(lookup->mutex);
            if (lookup->abandoned) {
                if (result != nullptr) {
                    ::freeaddrinfo(result);
                }
            } else {
                lookup->result = code;
                lookup->found = result;
            }
            lookup->done = true;
            lookup->finished.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        throw ConnectionError("Não foi possível localizar " + host + ": sem recursos.");
    }

    std::unique_lock lock(lookup->mutex);
    for (;;) {
        if (lookup->done) {
            // A non-zero code gives an empty list.
            return AddrInfoList(lookup->result == 0 ? lookup->found : nullptr);
        }
        const bool cancelled = cancel != nullptr && cancel->cancelled();
        const auto now = std::chrono::steady_clock::now();
        if (cancelled || now >= deadline) {
            lookup->abandoned = true;
            if (cancelled) {
                throw ConnectionError(CONNECT_CANCELLED);
            }
            throw TimeoutError("Tempo esgotado ao localizar " + host + ".");
        }
        // Wakes on notify or at the earlier of the deadline and CANCEL_CHECK from now: with 2 s
        // left it waits 50 ms, with 20 ms left it waits 20 ms.
        lookup->finished.wait_until(lock, std::min(deadline, now + CANCEL_CHECK));
    }
}

}  // namespace ondalume
