#pragma once
// How this computer names itself and where it can be reached on the LAN.

#include <optional>
#include <string>

#include "app/core/build_role.hpp"

namespace ondalume {

// The computer's host name as the system reports it (may be empty if the system has none).
std::string host_name();

// The name shown to peers (discovery datagrams, "hello_ok", relay registration): "Console
// técnico" for a technician build, else the host name. The one-argument form uses the process's
// build role.
std::string host_display_name(BuildRole role);
std::string host_display_name();

// This computer's IPv4 address as dotted text: the local address of a datagram socket
// connected towards a public address (connecting sends nothing), else the first IPv4 address
// of the host name, else "127.0.0.1". Never throws; may take as long as a name lookup.
std::string local_ip();

// The route-based step of local_ip on its own: the local IPv4 address this computer would use
// to reach `probe_ipv4` (dotted text), or nullopt when there is no route or the text is not an
// address.
std::optional<std::string> local_ip_towards(const char* probe_ipv4);

}  // namespace ondalume
