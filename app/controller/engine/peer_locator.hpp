#pragma once
// PeerLocator: finding the computer a technician asked for, without any widget.
//
// First contact (find, then open_relay when find says the relay may be asked): the local network
// is searched for up to 2 s, and the search ends the moment the ID is announced. A computer found
// there must prove a key in the handshake: the one pinned for it ("target:<id>"), or with nothing
// pinned the key the relay vouches for, since anybody on the network can announce any ID and a
// spoofer must be refused before the code leaves this computer. When the relay cannot say, the
// first contact stays unverified, as it always was on a network without a relay. A computer not
// heard on the network is looked for through the relay: find says why that cannot be done (not
// configured, not ready, nobody signed in), and open_relay opens the tunnel.
//
// Resume (a session's reconnector): the network first, unless the session came through the
// relay, then a relay tunnel. remember() pins the key a handshake proved.
//
// Threads: find, open_relay and resume block (the network search, relay exchanges of up to 22 s)
// and belong on worker threads; relay_choice and remember never touch the network and are fine
// on the GUI thread. Every blocking call ends at once with `cancelled` (resume: throws
// ConnectionError "Conexão cancelada.") when its caller's CancelSignal fires or stop() is called;
// stop() returns at once, and calls made after it end at once. The relay client and the
// known-peers store must outlive the locator.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/controller/engine/session_engine.hpp"
#include "protocol/name_resolution.hpp"

namespace ondalume {

class KnownPeers;
class RelayClient;

// A computer heard on the local network: where to connect and the name it announced.
struct LanPeer {
    std::string ip;
    std::uint16_t port = 0;
    std::string name;
};

// Waits until the deadline for an announcement of the ID; nullopt when none came, or at once
// when `cancel` fires. The application binds it to DiscoveryService::wait_for_peer.
using LanSearch = std::function<std::optional<LanPeer>(
    const std::string& id, std::chrono::steady_clock::time_point deadline,
    const CancelSignal& cancel)>;

enum class LocateOutcome {
    found_on_lan,       // peer: a LAN record with the key the handshake must prove, if any
    relay_not_enabled,  // not on the network, and no relay is configured
    relay_not_ready,    // not on the network, and the relay is unreachable (detail: its status)
    not_signed_in,      // not on the network; the relay needs a technician signed in
    relay_available,    // not on the network; open_relay may be called
    relay_opened,       // peer: a relay record carrying the open tunnel
    relay_failed,       // detail: the failure's text (the relay's own refusal text, or ours)
    cancelled,          // the caller's signal or stop() ended the call
};

struct LocateResult {
    LocateOutcome outcome = LocateOutcome::cancelled;
    std::optional<PeerRecord> peer;
    std::string detail;
};

struct PeerLocatorOptions {
    std::chrono::milliseconds lan_search{2000};
    std::chrono::milliseconds key_lookup_timeout{4000};
    std::chrono::milliseconds tunnel_timeout{22000};
};

class PeerLocator {
public:
    // lan: empty when this program does not listen on the network. relay: null without a relay
    // client. known_peers: the store of pinned keys (not null).
    PeerLocator(LanSearch lan, RelayClient* relay, std::shared_ptr<KnownPeers> known_peers,
                PeerLocatorOptions options = {});
    // stop(); the calls in flight must have returned before the locator goes.
    ~PeerLocator();
    PeerLocator(const PeerLocator&) = delete;
    PeerLocator& operator=(const PeerLocator&) = delete;

    // The network search for a first contact: found_on_lan, cancelled, or what relay_choice()
    // says once the search is over.
    LocateResult find(const std::string& id, const CancelSignal* cancel = nullptr);

    // Whether the relay may be asked now: relay_not_enabled, relay_not_ready (with the relay's
    // status detail), not_signed_in or relay_available. Never blocks.
    LocateResult relay_choice() const;

    // Opens a relay tunnel to the computer: relay_opened, relay_failed (a refusal, a pinned key
    // the relay's differs from, the network) or cancelled. Failures leave a log line.
    LocateResult open_relay(const std::string& id, const CancelSignal* cancel = nullptr);

    // A session's reconnector: a new record for the computer, or nullopt when it cannot be
    // reached now. mode "relay": through the relay only; otherwise the network first (what was
    // heard already, without waiting), then the relay when it is ready and a technician is
    // signed in. Relay failures propagate (RelayError, ConnectionError, TimeoutError).
    std::optional<PeerRecord> resume(const std::string& id, const std::string& mode,
                                     const CancelSignal* cancel = nullptr);

    // Pins the key a handshake proved for the computer ("target:" + id).
    void remember(const std::string& id, const std::string& public_key, const std::string& label);

    // Ends every call in flight and every later one. Idempotent; any thread.
    void stop();
    bool stopped() const { return stop_.cancelled(); }

private:
    std::optional<PeerRecord> _lan_record(const std::string& id,
                                          std::chrono::steady_clock::time_point deadline,
                                          const CancelSignal& cancel);

    LanSearch lan_;
    RelayClient* relay_;
    std::shared_ptr<KnownPeers> known_peers_;
    PeerLocatorOptions options_;
    CancelSignal stop_;
};

}  // namespace ondalume
