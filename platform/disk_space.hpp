#pragma once
// Free space of the volume that holds a path, as an unprivileged user may use it.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace ondalume {

// Bytes available to this user on path's volume; nothing when the path cannot be examined
// (missing, no permission). Any thread.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);

}  // namespace ondalume
