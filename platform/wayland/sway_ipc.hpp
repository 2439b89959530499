#pragma once
// sway's IPC socket ($SWAYSOCK): what a Wayland client cannot do through the Wayland protocols,
// learning where its own window is and asking for it to be placed, for the owner's panel.
//
// Messages are "i3-ipc", a 32-bit length and a 32-bit type (native byte order), then a JSON
// payload; the reply has the same form. Every exchange is bounded by `limit`; a missing socket,
// a refused command or a reply that is not what sway sends counts as "cannot".
//
// Threads: any; every call opens its own connection.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/screen_capture.hpp"

namespace ondalume::sway {

inline constexpr std::chrono::milliseconds IPC_LIMIT{500};

// The socket named by SWAYSOCK; empty when the variable is not set.
std::string socket_path();

// Where sway shows the window of process `pid` titled `title` (decorations included), in layout
// coordinates. With several such windows, the one of width x height (the toolkit knows a
// window's size, not its place), else the first. Nothing when sway cannot tell.
std::optional<DesktopRect> window_rect(const std::string& socket, int pid, const std::string& title,
                                       int width, int height,
                                       std::chrono::milliseconds limit = IPC_LIMIT);

// Makes every window of `pid` titled `title` float above the tiled ones, on every workspace,
// with its top-right corner `margin` from the top-right corner of the first output. True when
// sway did all of it.
bool pin_to_top_right(const std::string& socket, int pid, const std::string& title, int margin,
                      std::chrono::milliseconds limit = IPC_LIMIT);

// One exchange: the reply's payload, nothing when it failed. Exposed for tests.
std::optional<std::string> exchange(const std::string& socket, std::uint32_t type,
                                    const std::string& payload,
                                    std::chrono::milliseconds limit = IPC_LIMIT);

inline constexpr std::uint32_t RUN_COMMAND = 0;
inline constexpr std::uint32_t GET_OUTPUTS = 3;
inline constexpr std::uint32_t GET_TREE = 4;

}  // namespace ondalume::sway
