#pragma once
// The host service as the relay client's receiver of incoming tunnels. Header-only on purpose:
// the relay client library does not link the host service (and its capture and input
// backends), so the relay server, which shares this folder's TLS and control-line code, stays
// free of them; the application, which has both, binds them here.

#include "app/host/host_service.hpp"
#include "internet/relay_client.hpp"

namespace ondalume {

// The handler runs HostService::handle_tunneled_client on the calling thread. The host service
// must outlive the relay client.
inline RelayClient::TunnelHandler host_tunnel_handler(HostService& host) {
    return [&host](std::unique_ptr<Stream> tunnel, const std::string& origin,
                   const std::optional<std::string>& expected_controller_key,
                   const std::string& verified_name, const std::string& verified_controller_id,
                   const std::string& relay_session_token) {
        host.handle_tunneled_client(std::move(tunnel), origin, expected_controller_key,
                                    verified_name, verified_controller_id, relay_session_token);
    };
}

}  // namespace ondalume
