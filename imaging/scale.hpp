#pragma once
// Downscaling of screen frames to the stream's current width limit.

#include "imaging/image.hpp"

namespace ondalume {

// The size a frame of `source` pixels is streamed at under a width limit: unchanged when the
// limit is 0 (never scale) or the frame is not wider than the limit; otherwise exactly the limit
// wide and max(1, height * limit / width) high, truncated, so the aspect ratio is kept as closely
// as whole pixels allow. Widths and heights are not rounded to even numbers: the JPEG encoder
// takes any size.
Size scaled_size(Size source, int max_width);

// Resamples `source` to `target` into `out` (resized; its buffer is reused). The filter is
// libyuv's box filter, which libyuv itself turns into bilinear interpolation for reductions
// smaller than 2:1 and into exact pixel averaging for 2:1; either way every source pixel
// contributes, as with the Hamming filter the stream is specified with, at SIMD speed.
// A target equal to the source size copies. Throws ImagingError for an empty source or target.
void scale(ImageView source, Size target, Image& out);

}  // namespace ondalume
