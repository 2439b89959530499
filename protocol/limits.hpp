#pragma once
// The session protocol's size and rate limits, on their own so that code that only moves files
// or pointer events needs none of the message catalogue.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ondalume {

inline constexpr std::size_t FILE_CHUNK_SIZE = 262144;      // bytes per `U`/`D` chunk sent
inline constexpr std::int64_t MAX_FILE_SIZE = 10737418240;  // 10 GiB, largest file moved
inline constexpr std::size_t DIR_ENTRY_LIMIT = 1500;        // entries in one dir_listing
// Pointer moves are sent at most this often.
inline constexpr std::chrono::milliseconds MOUSE_MOVE_INTERVAL{18};

}  // namespace ondalume
