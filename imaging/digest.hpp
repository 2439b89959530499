#pragma once
// The fingerprint of a grabbed frame: BLAKE2b with a 16-byte output over its pixels.
//
// The screen sender compares it with the previous round's to skip all further work on an
// unchanged screen, so it covers exactly the bytes the grab produced (blue, green, red and the
// pad byte of each pixel), row by row: bytes of the stride beyond width * 4 are not part of the
// picture and are never read. Thread-safe; no allocation.

#include <array>
#include <cstdint>

#include "imaging/image.hpp"

namespace ondalume {

inline constexpr std::size_t FRAME_DIGEST_SIZE = 16;
using FrameDigest = std::array<std::uint8_t, FRAME_DIGEST_SIZE>;

FrameDigest frame_digest(ImageView frame);

}  // namespace ondalume
