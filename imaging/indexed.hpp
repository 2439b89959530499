#pragma once
// The lossless "indexed" coding of a rectangle: a palette of its colours and runs of palette
// entries in row order. Text, window edges and flat areas, which a JPEG tile smears and pays
// some 600 bytes of tables for, come out exact in a few dozen bytes. The byte layout is the one
// the `R` frame documents (protocol/messages.hpp).
//
// Pure functions; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "imaging/image.hpp"

namespace ondalume {

inline constexpr int INDEXED_MAX_PALETTE = 256;  // what the format can carry
inline constexpr std::size_t INDEXED_MAX_RUN_BYTES = 5;

// Scratch the encoder keeps between calls so that a stream stops allocating once warm.
struct IndexedScratch {
    std::vector<std::uint32_t> palette;  // colours as 0x00RRGGBB
    std::vector<std::uint32_t> runs;     // (length - 1) << 8 | palette index
};

// Appends the coding of `image` to `out` and returns true; returns false (with `out` as it was)
// when the image holds more than `max_colours` colours (1 … 256) or its coding would grow beyond
// `max_bytes`. Colours are blue, green and red; the pad byte is ignored.
bool encode_indexed(ImageView image, int max_colours, std::size_t max_bytes,
                    IndexedScratch& scratch, std::vector<std::uint8_t>& out);

// Decodes `data` into all of `out` (its size is the rectangle's; pad bytes become 0xFF). Throws
// ImagingError "Imagem indexada inválida" for a cut-short palette, a colour beyond the palette,
// a run number longer than INDEXED_MAX_RUN_BYTES, runs that stop short of or pass the last pixel,
// or bytes after the last run. `out` may then hold some pixels.
void decode_indexed(std::span<const std::uint8_t> data, MutableImageView out);

}  // namespace ondalume
