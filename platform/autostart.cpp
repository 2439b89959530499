/*
 * Resolves the folder for autostart entries from the environment: an absolute XDG_CONFIG_HOME
 * first, otherwise HOME's .config folder.
 */
#include "platform/autostart.hpp"

#include <cstdlib>

namespace ondalume {

std::filesystem::path default_autostart_folder() {
    // The base-directory rules ignore a relative XDG_CONFIG_HOME.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && std::filesystem::path(config).is_absolute()) {
        // For example, XDG_CONFIG_HOME=/tmp/c gives /tmp/c/autostart.
        return std::filesystem::path(config) / "autostart";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : "") / ".config" / "autostart";
}

}  // namespace ondalume
