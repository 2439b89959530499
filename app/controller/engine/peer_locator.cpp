/*
 * Finds a computer by ID, first on the local network and then through the relay, for first contact
 * and for a session's reconnector. Each blocking call builds a CallSignal from the locator's stop
 * signal and the caller's optional signal, then passes that one signal down to the network search
 * and the relay exchanges. LAN records carry the key the handshake must prove: the key pinned
 * under "target:" plus the ID, or the relay's answer when nothing is pinned. relay_choice only
 * reads the relay client's state. The relay exchanges themselves go through open_relay_peer and
 * resume_relay_peer.
 */
#include "app/controller/engine/peer_locator.hpp"

#include <exception>
#include <utility>

#include "internet/relay_client.hpp"
#include "protocol/diagnostic_log.hpp"
#include "protocol/errors.hpp"
#include "security/known_peers.hpp"

namespace ondalume {
namespace {

// Component name that log_failure writes on this file's log lines.
constexpr const char* COMPONENT = "locator";

// The signal one call watches: fired by the locator's stop() and by the caller's own signal.
// Members go in reverse order, so both watches are gone before the signal they fire.
class CallSignal {
public:
    // Either source cancels signal_; the Watch members keep the callbacks registered only while
    // this object lives.
    CallSignal(const CancelSignal& stop, const CancelSignal* caller) {
        from_stop_ = stop.watch([this] { signal_.cancel(); });
        if (caller != nullptr) {
            from_caller_ = caller->watch([this] { signal_.cancel(); });
        }
    }
    CallSignal(const CallSignal&) = delete;
    CallSignal& operator=(const CallSignal&) = delete;

    const CancelSignal& signal() const { return signal_; }
    bool cancelled() const { return signal_.cancelled(); }

private:
    CancelSignal signal_;
    CancelSignal::Watch from_stop_;
    CancelSignal::Watch from_caller_;
};

// Taken by value so that every field, the preconnected socket among them, moves into the record.
PeerRecord relay_record(RelayPeer peer) {
    PeerRecord record;
    record.name = std::move(peer.name);
    record.ip = std::move(peer.ip);
    record.port = peer.port;
    record.mode = std::move(peer.mode);
    record.expected_peer_key = std::move(peer.expected_peer_key);
    record.relay_session = std::move(peer.relay_session);
    record.preconnected_socket = std::move(peer.preconnected_socket);
    return record;
}

// Shared by every call that ends by cancellation, with CONNECT_CANCELLED as the detail text.
LocateResult cancelled_result() {
    return LocateResult{LocateOutcome::cancelled, std::nullopt, CONNECT_CANCELLED};
}

}  // namespace

PeerLocator::PeerLocator(LanSearch lan, RelayClient* relay, std::shared_ptr<KnownPeers> known_peers,
                         PeerLocatorOptions options)
    : lan_(std::move(lan)),
      relay_(relay),
      known_peers_(std::move(known_peers)),
      options_(options) {}

PeerLocator::~PeerLocator() {
    stop();
}

void PeerLocator::stop() {
    stop_.cancel();
}

std::optional<PeerRecord> PeerLocator::_lan_record(const std::string& id,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   const CancelSignal& cancel) {
    // With no search function, or with the call already cancelled, lan_ is not called at all.
    if (!lan_ || cancel.cancelled()) {
        return std::nullopt;
    }
    std::optional<LanPeer> found = lan_(id, deadline, cancel);
    // A peer that arrives after cancellation is thrown away.
    if (!found || cancel.cancelled()) {
        return std::nullopt;
    }
    PeerRecord record;
    record.name = std::move(found->name);
    record.ip = std::move(found->ip);
    record.port = found->port;
    record.mode = "lan";
    // A pinned key wins; the relay is asked only when nothing is pinned for this ID.
    record.expected_peer_key = known_peers_->expected("target:" + id);
    if (!record.expected_peer_key && relay_ != nullptr) {
        record.expected_peer_key =
            relay_->lookup_peer_key(id, options_.key_lookup_timeout, &cancel);
    }
    if (cancel.cancelled()) {
        // The look-up was cut: without its answer the record would go out unverified.
        return std::nullopt;
    }
    return record;
}

LocateResult PeerLocator::find(const std::string& id, const CancelSignal* cancel) {
    const CallSignal call(stop_, cancel);
    // The deadline is fixed before the search, so lan_search bounds the whole network wait.
    const auto deadline = std::chrono::steady_clock::now() + options_.lan_search;
    if (auto record = _lan_record(id, deadline, call.signal())) {
        return LocateResult{LocateOutcome::found_on_lan, std::move(record), {}};
    }
    // A LAN miss caused by cancellation must not go on to the relay question.
    if (call.cancelled()) {
        return cancelled_result();
    }
    return relay_choice();
}

LocateResult PeerLocator::relay_choice() const {
    // The checks run in order and the first one that fails decides: a relay that is disabled and
    // not ready reports relay_not_enabled.
    if (relay_ == nullptr || !relay_->enabled()) {
        return LocateResult{LocateOutcome::relay_not_enabled, std::nullopt, {}};
    }
    if (!relay_->is_ready()) {
        return LocateResult{LocateOutcome::relay_not_ready, std::nullopt, relay_->status_detail()};
    }
    if (!relay_->is_logged_in()) {
        return LocateResult{LocateOutcome::not_signed_in, std::nullopt, {}};
    }
    return LocateResult{LocateOutcome::relay_available, std::nullopt, {}};
}

LocateResult PeerLocator::open_relay(const std::string& id, const CancelSignal* cancel) {
    const CallSignal call(stop_, cancel);
    // A call that is already cancelled returns before any relay exchange or log line.
    if (call.cancelled()) {
        return cancelled_result();
    }
    if (relay_ == nullptr) {
        log_failure(COMPONENT, id, RELAY_NOT_CONFIGURED);
        return LocateResult{LocateOutcome::relay_failed, std::nullopt, RELAY_NOT_CONFIGURED};
    }
    try {
        RelayPeer peer =
            open_relay_peer(*relay_, *known_peers_, id, options_.tunnel_timeout, &call.signal());
        return LocateResult{LocateOutcome::relay_opened, relay_record(std::move(peer)), {}};
    } catch (const std::exception& failure) {
        // A failure thrown after cancellation counts as cancelled and is not logged as a tunnel
        // failure.
        if (call.cancelled()) {
            return cancelled_result();
        }
        log_failure(COMPONENT, id, std::string("túnel pelo relay não aberto: ") + failure.what());
        return LocateResult{LocateOutcome::relay_failed, std::nullopt, failure.what()};
    }
}

std::optional<PeerRecord> PeerLocator::resume(const std::string& id, const std::string& mode,
                                              const CancelSignal* cancel) {
    const CallSignal call(stop_, cancel);
    // A session that came through the relay skips the network entirely.
    if (mode != "relay") {
        // What the network said already: the reconnector is asked again every few seconds.
        if (auto record = _lan_record(id, std::chrono::steady_clock::now(), call.signal())) {
            return record;
        }
    }
    if (call.cancelled()) {
        // A throw rather than nullopt lets the reconnector tell cancellation apart from a computer
        // that cannot be reached now.
        throw ConnectionError(CONNECT_CANCELLED);
    }
    if (relay_ == nullptr) {
        return std::nullopt;
    }
    // nullopt from the relay means it cannot be reached now; exceptions from the relay propagate
    // to the caller.
    auto peer = resume_relay_peer(*relay_, *known_peers_, id, &call.signal());
    if (!peer) {
        return std::nullopt;
    }
    return relay_record(std::move(*peer));
}

void PeerLocator::remember(const std::string& id, const std::string& public_key,
                           const std::string& label) {
    // Stored under the same "target:" key that _lan_record reads, so later LAN contacts must prove
    // this key.
    known_peers_->remember("target:" + id, public_key, label);
}

}  // namespace ondalume
