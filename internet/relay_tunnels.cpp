/*
 * Opens relay tunnels, each over a fresh connection separate from the control connection.
 * _accept_internet_session answers an incoming notice on the host side: it sends its key and
 * device token and hands the accepted stream to host_service_. open_controller_tunnel asks, as
 * technician, for a computer by id with the access token. lookup_peer_key asks only for that
 * computer's key. open_relay_peer and resume_relay_peer turn a controller tunnel into a RelayPeer
 * after comparing it with a key pinned in KnownPeers. A refusal that means the sign-in expired
 * drops the login.
 */
#include "internet/relay_client.hpp"

#include "internet/control_line.hpp"
#include "internet/relay_client_internal.hpp"
#include "protocol/diagnostic_log.hpp"
#include "security/crypto.hpp"
#include "security/identity.hpp"
#include "security/known_peers.hpp"

namespace ondalume {

using namespace relay_client_detail;

// Tunnels: the host side answering an incoming notice, the technician side asking for a
// computer, and the key look-up that checks a computer found on the LAN.

void RelayClient::_accept_internet_session(const std::string& session,
                                           const std::string& technician_name,
                                           const std::string& technician_id,
                                           const std::string& technician_key) {
    // Declared outside the try so the catch can close a stream that was already opened.
    std::unique_ptr<Stream> stream;
    try {
        if (!host_service_) {
            throw RelayError(NO_HOST_SERVICE);
        }
        stream = _open_server_socket(HOST_TUNNEL_TIMEOUT);
        const InFlight in_flight(*this, *stream);
        send_control(*stream, relay_wire::host_tunnel_line(session, session_id_, identity_.public_key(),
                                                              device_token()));
        const json reply = recv_control(*stream);
        if (!reply_ok(reply)) {
            throw refusal_error(reply, RELAY_TUNNEL_REFUSED);
        }
        // Once the relay accepts, the time limit is removed because the session that follows has
        // no fixed length.
        stream->set_timeout(std::nullopt);
    } catch (const std::exception& error) {
        if (stream) {
            stream->close();
        }
        // This runs on a spawned task, so failures are not thrown; they are reported to the
        // interface with the technician's name and the error text.
        events_.notify(RELAY_INCOMING_TITLE,
                       INCOMING_PREFIX + technician_name + ":\n" + error.what());
        return;
    }
    try {
        // An empty technician key is passed as nullopt.
        host_service_(
            std::move(stream), INTERNET_ORIGIN + technician_name,
            technician_key.empty() ? std::nullopt : std::optional<std::string>(technician_key),
            technician_name, technician_id, session);
    } catch (const std::exception&) {
        // The host service owns the connection from the call on and has closed it.
    }
}

ControllerTunnel RelayClient::open_controller_tunnel(const std::string& target_id,
                                                     milliseconds timeout,
                                                     const CancelSignal* cancel) {
    // Both checks fail before any network use: not configured, or no access token.
    if (!enabled_) {
        throw RelayError(RELAY_NOT_CONFIGURED);
    }
    const std::string token = access_token();
    if (token.empty()) {
        throw RelayError(RELAY_LOGIN_FIRST);
    }
    std::unique_ptr<Stream> stream = _open_server_socket(timeout, cancel);
    json reply;
    try {
        const InFlight in_flight(*this, *stream);
        // The cancel watch lives only across the send and the receive. A cancel that fires after
        // the try block is caught by the second check below.
        const CancelSignal::Watch cut = cut_on_cancel(cancel, *stream);
        send_control(*stream, relay_wire::target_line(relay_wire::mode::REQUEST, target_id,
                                                      session_id_, token, app_version_));
        reply = recv_control(*stream);
        if (!reply_ok(reply)) {
            RelayError refused = refusal_error(reply, RELAY_SESSION_NOT_OPENED);
            // An expired sign-in drops the stored login, with the relay's text, before the refusal
            // is rethrown.
            if (relay_wire::means_sign_in_expired(refused.code(), refused.what())) {
                _drop_login(refused.what());
            }
            throw refused;
        }
        stream->set_timeout(std::nullopt);
    } catch (...) {
        stream->close();
        // After a cancel, whatever the cut caused is reported as CONNECT_CANCELLED; any other
        // exception is rethrown unchanged.
        if (cancel != nullptr && cancel->cancelled()) {
            throw ConnectionError(CONNECT_CANCELLED);
        }
        throw;
    }
    if (cancel != nullptr && cancel->cancelled()) {
        // Fired after the reply: the stream may have been shut down already.
        stream->close();
        throw ConnectionError(CONNECT_CANCELLED);
    }
    ControllerTunnel tunnel;
    tunnel.stream = std::move(stream);
    tunnel.name = text_field(reply, field::TARGET_NAME);
    if (tunnel.name.empty()) {
        // A reply without a name falls back to the id; for example, target "123" gives "PC 123".
        tunnel.name = "PC " + target_id;
    }
    tunnel.target_key = text_field(reply, field::TARGET_KEY);
    tunnel.session = text_field(reply, field::SESSION);
    return tunnel;
}

// Returns nullopt instead of throwing on every failure: not enabled, not ready, no token, a failed
// exchange (logged), a refusal (logged, and an expired sign-in drops the login) or a reply that is
// not public-key text.
std::optional<std::string> RelayClient::lookup_peer_key(const std::string& target_id,
                                                        milliseconds timeout,
                                                        const CancelSignal* cancel) {
    if (!enabled_ || !is_ready()) {
        return std::nullopt;
    }
    const std::string token = access_token();
    if (token.empty()) {
        return std::nullopt;
    }
    json reply;
    try {
        reply = _exchange(relay_wire::target_line(relay_wire::mode::PEER_KEY, target_id,
                                                  session_id_, token, app_version_),
                          timeout, cancel);
    } catch (const std::exception& failure) {
        log_failure("relay", target_id,
                    std::string("consulta da chave do computador falhou: ") + failure.what());
        return std::nullopt;
    }
    if (!reply_ok(reply)) {
        const auto refused = relay_wire::read_refusal(reply, RELAY_SESSION_NOT_OPENED);
        const std::string& text = refused.text;
        if (relay_wire::means_sign_in_expired(refused.code, text)) {
            _drop_login(text);
        }
        log_failure("relay", target_id, "o relay não confirmou a chave do computador: " + text);
        return std::nullopt;
    }
    std::string key = text_field(reply, field::TARGET_KEY);
    if (!is_public_key_text(key)) {
        log_failure("relay", target_id, "o relay respondeu uma chave inválida");
        return std::nullopt;
    }
    return key;
}

// When a key is pinned under "target:<id>", the tunnel must carry a key equal to it, compared in
// constant time. An empty or different key shuts and closes the tunnel and throws
// RELAY_PINNED_KEY_CHANGED. Without a pin, the relay's key becomes expected_peer_key.
RelayPeer open_relay_peer(RelayClient& relay, const KnownPeers& known_peers,
                          const std::string& target_id, milliseconds timeout,
                          const CancelSignal* cancel) {
    ControllerTunnel tunnel = relay.open_controller_tunnel(target_id, timeout, cancel);
    const auto pinned = known_peers.expected("target:" + target_id);
    if (pinned &&
        (tunnel.target_key.empty() ||
         !constant_time_equal(std::string_view(*pinned), std::string_view(tunnel.target_key)))) {
        tunnel.stream->shutdown();
        tunnel.stream->close();
        throw RelayError(RELAY_PINNED_KEY_CHANGED);
    }
    RelayPeer peer;
    peer.name = tunnel.name.empty() ? "PC " + target_id : tunnel.name;
    if (!tunnel.target_key.empty()) {
        peer.expected_peer_key = tunnel.target_key;
    }
    peer.relay_session = tunnel.session;
    peer.preconnected_socket = std::move(tunnel.stream);
    return peer;
}

std::optional<RelayPeer> resume_relay_peer(RelayClient& relay, const KnownPeers& known_peers,
                                           const std::string& target_id,
                                           const CancelSignal* cancel) {
    // Makes no attempt unless the relay is ready and signed in, and uses a fixed 22-second
    // timeout.
    if (!relay.is_ready() || !relay.is_logged_in()) {
        return std::nullopt;
    }
    return open_relay_peer(relay, known_peers, target_id, std::chrono::seconds(22), cancel);
}

}  // namespace ondalume
