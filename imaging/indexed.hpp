#pragma once
// The lossless "indexed" codings of a rectangle: a palette of its colours and then either runs
// of palette entries in row order or the entries packed a few bits to the pixel. Text, window edges and flat areas, which a JPEG tile smears and pays
// some 600 bytes of tables for, come out exact in a few dozen bytes. The byte layout is the one
// the `R` frame documents (protocol/messages.hpp).
//
// Pure functions; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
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

// The two lossless forms: runs of palette entries, or palette entries packed 1, 2 or 4 bits
// to the pixel (rows padded to whole bytes), which beats runs on small glyph-sized pictures
// whose runs are short.
enum class IndexedForm { runs, packed };

// Appends the smaller form of `image` to `out` and returns which one it wrote; returns nothing
// (with `out` as it was) when the image holds more than `max_colours` colours (1 … 256) or the
// coding would grow beyond `max_bytes`. Colours are blue, green and red; the pad byte is
// ignored. Packing is considered for up to 16 colours.
std::optional<IndexedForm> encode_indexed(ImageView image, int max_colours, std::size_t max_bytes,
                                          IndexedScratch& scratch,
                                          std::vector<std::uint8_t>& out);

// Decodes the runs form into all of `out` (its size is the rectangle's; pad bytes become
// 0xFF). Throws ImagingError "Imagem indexada inválida" for a cut-short palette, a colour beyond
// the palette, a run number longer than INDEXED_MAX_RUN_BYTES, runs that stop short of or pass
// the last pixel, or bytes after the last run. `out` may then hold some pixels.
void decode_indexed(std::span<const std::uint8_t> data, MutableImageView out);

// Decodes the packed form: after the palette, each row of `out` in ceil(width × b ÷ 8) bytes,
// b = 1, 2, 4 or 8 for up to 2, 4, 16 or 256 colours, the first pixel in the highest bits;
// padding bits are ignored. Throws ImagingError "Imagem indexada inválida" unless the data is
// exactly that long and every entry names a palette colour.
void decode_packed(std::span<const std::uint8_t> data, MutableImageView out);

// Bits per pixel of the packed form for a palette of `colours`.
int packed_bits(std::size_t colours);

// The length of the palette head (u8 p − 1, then 3p bytes) that starts both codings, or 0 when
// `data` is too short to hold it.
std::size_t palette_head_size(std::span<const std::uint8_t> data);

// Packed pixels against a palette known to both sides, with no palette head and no padding:
// the colour numbers of all rows follow one another at b bits each (b as for the packed form),
// the first pixel in the highest bits, the last byte padded with zero bits.
// pack_with_palette appends that form of `image` for `palette` (colours as 0x00RRGGBB, 1 … 16
// of them, in the order they were sent) and returns true; it returns false with `out` as it
// was when a pixel's colour is not in the palette.
bool pack_with_palette(ImageView image, std::span<const std::uint32_t> palette,
                       std::vector<std::uint8_t>& out);
// Decodes that form against `palette_head`, the head of an earlier indexed coding. Throws
// ImagingError "Imagem indexada inválida" unless the data is exactly ceil(width × height × b ÷ 8)
// bytes and every number names a palette colour.
void decode_with_palette(std::span<const std::uint8_t> palette_head,
                         std::span<const std::uint8_t> bits, MutableImageView out);

}  // namespace ondalume
