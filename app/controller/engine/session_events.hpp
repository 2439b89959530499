#pragma once
// What one controller session tells its widgets, and the link that lets the widgets go away
// while the session's worker is still running.
//
// SessionEvents is implemented by SessionBridge (Qt signals delivered queued on the GUI thread)
// and by tests directly. Every method is called from a worker thread of the session (the
// connect/read/resume worker or an upload worker), or from the GUI thread inside an engine call
// (select_monitor's status text). Implementations must return quickly: they queue work, they
// never show a dialog or wait for the user, and they never call SessionEventsLink::detach().
//
// SessionEventsLink holds the sink for the engine. detach() makes every later event a no-op and
// returns only once no event is being delivered any more, so the widget that owns the sink may
// be destroyed right after it, while the worker goes on (it may still be waiting for a
// reconnect, or for a blocked socket to give up).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imaging/image.hpp"
#include "protocol/messages.hpp"

namespace ondalume {

class SessionEvents {
public:
    virtual ~SessionEvents() = default;

    // First connection of the session established: the host's display name and the address
    // text of the peer record.
    virtual void connected(const std::string& host_name, const std::string& address) = 0;
    // The host's monitors (never empty) and the id of the one streamed now.
    virtual void monitors_changed(const std::vector<MonitorRecord>& monitors, int selected) = 0;
    // The session could not be established; no disconnected() follows.
    virtual void failed(const std::string& message) = 0;
    // A new composed picture. Each call carries a copy of its own that the engine never touches
    // again, so the receiver may keep it as long as it likes on any thread.
    virtual void frame(std::shared_ptr<const Image> image) = 0;
    virtual void status(const std::string& text) = 0;
    // An information box: title and text.
    virtual void notify(const std::string& title, const std::string& text) = 0;
    // The session is over for good (established sessions only).
    virtual void disconnected() = 0;
    // Transfer progress 0-100, or -1 to hide the progress bar.
    virtual void progress(int percent) = 0;
    // The host's pointer in remote pixels of the streamed monitor; -1, -1 when outside.
    virtual void cursor(int x, int y) = 0;
    // The reconnect banner: shown with its text while active, hidden with an empty text.
    virtual void reconnecting(bool active, const std::string& text) = 0;
    virtual void chat(const std::string& text) = 0;
    virtual void clipboard(const std::string& text) = 0;
    virtual void dir_listing(const DirListing& listing) = 0;
    virtual void dir_error(const std::string& message) = 0;
};

class SessionEventsLink {
public:
    explicit SessionEventsLink(SessionEvents* sink) : sink_(sink) {}
    SessionEventsLink(const SessionEventsLink&) = delete;
    SessionEventsLink& operator=(const SessionEventsLink&) = delete;

    // Calls fn(sink) unless detached. Deliveries are serialised; a sink method may call back
    // into the engine from the same thread (the lock is recursive).
    template <typename Fn>
    void deliver(Fn&& fn) {
        std::lock_guard lock(mutex_);
        if (sink_ != nullptr) {
            fn(*sink_);
        }
    }

    // Drops the sink; waits for a delivery in progress on another thread to finish.
    void detach() {
        std::lock_guard lock(mutex_);
        sink_ = nullptr;
    }

    bool attached() const {
        std::lock_guard lock(mutex_);
        return sink_ != nullptr;
    }

private:
    mutable std::recursive_mutex mutex_;
    SessionEvents* sink_;
};

}  // namespace ondalume
