#include "internet/relay_client.hpp"

#include "internet/control_line.hpp"
#include "protocol/diagnostic_log.hpp"
#include "security/crypto.hpp"
#include "security/identity.hpp"
#include "security/known_peers.hpp"
#include "internet/relay_client_internal.hpp"

namespace ondalume {

using namespace relay_client_detail;

// Tunnels: the host side answering an incoming notice, the technician side asking for a
// computer, and the key look-up that checks a computer found on the LAN.

void RelayClient::_accept_internet_session(const std::string& session,
                                           const std::string& technician_name,
                                           const std::string& technician_id,
                                           const std::string& technician_key) {
    std::unique_ptr<Stream> stream;
    try {
        if (!host_service_) {
            throw RelayError(NO_HOST_SERVICE);
        }
        stream = _open_server_socket(HOST_TUNNEL_TIMEOUT);
        const InFlight in_flight(*this, *stream);
        send_control(*stream, json{{"mode", "host_tunnel"},
                                   {"session", session},
                                   {"id", session_id_},
                                   {"public_key", identity_.public_key()},
                                   {"device_token", device_token()}});
        const json reply = recv_control(*stream);
        if (!reply_ok(reply)) {
            throw RelayError(refusal_text(reply, RELAY_TUNNEL_REFUSED));
        }
        stream->set_timeout(std::nullopt);
    } catch (const std::exception& error) {
        if (stream) {
            stream->close();
        }
        events_.notify(RELAY_INCOMING_TITLE,
                       INCOMING_PREFIX + technician_name + ":\n" + error.what());
        return;
    }
    try {
        host_service_(
            std::move(stream), INTERNET_ORIGIN + technician_name,
            technician_key.empty() ? std::nullopt : std::optional<std::string>(technician_key),
            technician_name, technician_id, session);
    } catch (const std::exception&) {
        // The host service owns the connection from the call on and has closed it.
    }
}

ControllerTunnel RelayClient::open_controller_tunnel(const std::string& target_id,
                                                     milliseconds timeout) {
    if (!enabled_) {
        throw RelayError(RELAY_NOT_CONFIGURED);
    }
    const std::string token = access_token();
    if (token.empty()) {
        throw RelayError(RELAY_LOGIN_FIRST);
    }
    std::unique_ptr<Stream> stream = _open_server_socket(timeout);
    json reply;
    try {
        const InFlight in_flight(*this, *stream);
        send_control(*stream, json{{"mode", "request"},
                                   {"target", target_id},
                                   {"controller_id", session_id_},
                                   {"access_token", token},
                                   {"version", app_version_}});
        reply = recv_control(*stream);
        if (!reply_ok(reply)) {
            const std::string text = refusal_text(reply, RELAY_SESSION_NOT_OPENED);
            if (lower_ascii(text).find("expirada") != std::string::npos) {
                _drop_login(text);
            }
            throw RelayError(text);
        }
        stream->set_timeout(std::nullopt);
    } catch (...) {
        stream->close();
        throw;
    }
    ControllerTunnel tunnel;
    tunnel.stream = std::move(stream);
    tunnel.name = text_field(reply, "target_name");
    if (tunnel.name.empty()) {
        tunnel.name = "PC " + target_id;
    }
    tunnel.target_key = text_field(reply, "target_key");
    tunnel.session = text_field(reply, "session");
    return tunnel;
}

std::optional<std::string> RelayClient::lookup_peer_key(const std::string& target_id,
                                                        milliseconds timeout) {
    if (!enabled_ || !is_ready()) {
        return std::nullopt;
    }
    const std::string token = access_token();
    if (token.empty()) {
        return std::nullopt;
    }
    json reply;
    try {
        reply = _exchange(json{{"mode", "peer_key"},
                               {"target", target_id},
                               {"controller_id", session_id_},
                               {"access_token", token},
                               {"version", app_version_}},
                          timeout);
    } catch (const std::exception& failure) {
        log_failure("relay", target_id,
                    std::string("consulta da chave do computador falhou: ") + failure.what());
        return std::nullopt;
    }
    if (!reply_ok(reply)) {
        const std::string text = refusal_text(reply, RELAY_SESSION_NOT_OPENED);
        if (lower_ascii(text).find("expirada") != std::string::npos) {
            _drop_login(text);
        }
        log_failure("relay", target_id, "o relay não confirmou a chave do computador: " + text);
        return std::nullopt;
    }
    std::string key = text_field(reply, "target_key");
    if (!is_public_key_text(key)) {
        log_failure("relay", target_id, "o relay respondeu uma chave inválida");
        return std::nullopt;
    }
    return key;
}

RelayPeer open_relay_peer(RelayClient& relay, const KnownPeers& known_peers,
                          const std::string& target_id, milliseconds timeout) {
    ControllerTunnel tunnel = relay.open_controller_tunnel(target_id, timeout);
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
                                           const std::string& target_id) {
    if (!relay.is_ready() || !relay.is_logged_in()) {
        return std::nullopt;
    }
    return open_relay_peer(relay, known_peers, target_id);
}

}  // namespace ondalume
