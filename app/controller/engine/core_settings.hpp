#pragma once
// The application-core constants the engine needs, behind plain functions. The core's constant
// table and the session message catalogue each declare a few of the same names (the file size
// limit, the pointer interval, the listing limit), so no translation unit of the engine that
// speaks the protocol can include the core's table directly.

#include <cstdint>
#include <string>
#include <string_view>

namespace ondalume {

// The session listener's TCP port.
std::uint16_t session_tcp_port();
// The quality preset the host starts with ("auto").
std::string_view default_quality_preset();
// key when it names a quality preset, else the default.
std::string checked_quality_preset(std::string_view key);

}  // namespace ondalume
