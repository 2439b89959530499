/*
 * Records access-log events into the client's disk-backed EventQueue and delivers them to the
 * relay one at a time, oldest first, on the event thread. record_event pushes and wakes the loop
 * through queue_wake_. The loop sends the head and removes it by id through _remove_event, which
 * sets queue_emptied_ once nothing is left; flush_events waits on that signal. queue_emptied_
 * changes only under queue_state_mutex_, together with the queue, so it never disagrees with it.
 */
#include "internet/relay_client.hpp"

#include <algorithm>

#include "internet/relay_client_internal.hpp"
#include "security/identity.hpp"

namespace ondalume {

using namespace relay_client_detail;

// The access-log sender: recording into the queue, and the loop that delivers it in order.

void RelayClient::record_event(const std::string& event, const std::string& session,
                               const json& detail) {
    if (!enabled_) {
        return;
    }
    EventItem item = make_event_item(event, session, detail, _now_seconds());
    {
        std::lock_guard lock(queue_state_mutex_);
        queue_.push(std::move(item));
        // Cleared in the same locked step as the push, so a flush_events started now waits for
        // this item too.
        queue_emptied_.clear();
    }
    queue_wake_.set();
}

void RelayClient::record_consent(const std::string& session, bool allowed) {
    record_event("session_consented", session, json{{"allowed", allowed}});
}

std::size_t RelayClient::pending_events() const {
    return queue_.size();
}

bool RelayClient::flush_events(milliseconds timeout) {
    const Clock::MonoTime deadline = clock_.monotonic_now() + std::max(milliseconds(0), timeout);
    queue_wake_.set();
    if (queue_.empty()) {
        return true;
    }
    clock_.wait_until(queue_emptied_, deadline);
    return queue_.empty();
}

void RelayClient::_remove_event(const std::string& id) {
    std::lock_guard lock(queue_state_mutex_);
    queue_.remove_head(id);
    if (queue_.empty()) {
        queue_emptied_.set();
    }
}

void RelayClient::_event_loop() {
    double delay = 1.0;
    while (!stop_event_.is_set()) {
        const auto head = queue_.head();
        if (!head) {
            clock_.wait_for(queue_wake_, EVENT_IDLE_WAIT);
            queue_wake_.clear();
            continue;
        }
        if (!is_ready() || device_token().empty()) {
            clock_.wait_for(queue_wake_, EVENT_NOT_READY_WAIT);
            queue_wake_.clear();
            continue;
        }
        // An item older than EVENT_MAX_AGE is dropped unsent; e.g. ts 1000 and now 2593001 gives
        // 2592001 > 2592000.
        if (_now_seconds() - head->ts > EVENT_MAX_AGE) {
            _remove_event(head->id);
            continue;
        }
        if (_deliver(*head)) {
            _remove_event(head->id);
            delay = 1.0;
        } else {
            // A failed delivery keeps the item at the head and waits 1, 2, 4, … seconds up to
            // EVENT_MAX_DELAY; a push or flush wakes the wait early, and a success resets the
            // delay to 1.
            clock_.wait_for(queue_wake_, seconds_duration(delay));
            queue_wake_.clear();
            delay = std::min(EVENT_MAX_DELAY, delay * 2.0);
        }
    }
}

bool RelayClient::_deliver(const EventItem& item) {
    const json line =
        relay_wire::audit_line(session_id_, identity_.public_key(), device_token(), item.session,
                               item.event, item.detail, access_token());
    try {
        _exchange(line, AUDIT_TIMEOUT);
        return true;  // accepted or refused: either way the relay has answered for good
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace ondalume
