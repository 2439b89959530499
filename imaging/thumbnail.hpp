#pragma once
// Thumbnails of a remote screen for the list of recent accesses.
//
// A thumbnail is small, blurred and darkened on purpose: it should let the technician recognise
// a computer at a glance, never let anyone read text from its screen. Steps: centre crop to 16:9,
// Lanczos (a = 3) resize to 480 x 270, Gaussian blur, brightness x 0.68, progressive JPEG at
// quality 72. The blur "radius" is the standard deviation of the Gaussian (sigma = 2.4 pixels),
// the meaning the common imaging libraries give that parameter; the kernel reaches 3 sigma.
//
// Plain functions that allocate freely: a thumbnail is made once when a session shows its first
// frame and once when it closes, off the streaming path. Thread-safe.

#include <cstdint>
#include <optional>
#include <vector>

#include "imaging/image.hpp"

namespace ondalume {

inline constexpr int THUMBNAIL_WIDTH = 480;
inline constexpr int THUMBNAIL_HEIGHT = 270;
inline constexpr int THUMBNAIL_QUALITY = 72;
inline constexpr double THUMBNAIL_BLUR_SIGMA = 2.4;
inline constexpr double THUMBNAIL_BRIGHTNESS = 0.68;

// The centred 16:9 part of a picture of `source` size: a full-height band of width
// max(1, height * 16 / 9) when it is wider than 16:9, a full-width band of height
// max(1, width * 9 / 16) when it is taller (integer division, truncated), the whole picture when
// it is exactly 16:9. The band starts at half the leftover, rounded down.
Rect thumbnail_crop(Size source);

// Lanczos-3 resampling to `target`, separable, with weights computed once per output row and
// column. Reducing widens the kernel by the reduction factor so that every source pixel counts.
// `out` is resized; its pad bytes are 0xFF.
void lanczos_resize(ImageView source, Size target, Image& out);

// Steps up to the JPEG: crop, resize, blur and darken into `out` (480 x 270). Returns false, and
// leaves `out` alone, when the source is empty.
bool render_thumbnail(ImageView source, Image& out);

// The finished thumbnail as progressive JPEG bytes; nothing for an empty source. Throws
// ImagingError when encoding fails.
std::optional<std::vector<std::uint8_t>> make_thumbnail(ImageView source);

}  // namespace ondalume
