#pragma once
// The controller's key names turned into the host key names the input injector takes.

#include <optional>
#include <string>

namespace ondalume {

// Lower-cases the name and maps it: "return" → "enter", "escape" → "esc", "control"/"ctrl" →
// "ctrl", "meta" → "win", the named keys to themselves, any single character to itself, "f"
// followed only by digits to itself; anything else names no key.
std::optional<std::string> map_key_name(const std::string& controller_name);

}  // namespace ondalume
