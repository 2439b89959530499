/*
 * Forwards the core's session port and quality-preset constants through plain functions; an
 * unknown preset key falls back to the default preset.
 */
#include "app/controller/engine/core_settings.hpp"

#include "app/core/constants.hpp"

namespace ondalume {

std::uint16_t session_tcp_port() {
    return TCP_PORT;
}

std::string_view default_quality_preset() {
    return DEFAULT_QUALITY_PRESET;
}

std::string checked_quality_preset(std::string_view key) {
    return std::string(find_quality_preset(key) != nullptr ? key : DEFAULT_QUALITY_PRESET);
}

}  // namespace ondalume
