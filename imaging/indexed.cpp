/*
 * Turns a BGRX rectangle into one of two lossless palette codings and back, and handles a headless
 * packed form against a palette sent earlier. encode_indexed scans the pixels once into the
 * scratch palette and a run list, prices both forms from those runs and writes the smaller one,
 * rebuilding packed bytes from the runs. Both codings open with the same palette head: count − 1,
 * then R, G, B per colour. decode_indexed reads runs; decode_packed and decode_with_palette share
 * unpack_numbers and differ only in whether rows are padded to whole bytes. The decoders throw
 * ImagingError on any inconsistency.
 */
#include "imaging/indexed.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace ondalume {
namespace {

constexpr const char* INDEXED_INVALID = "Imagem indexada inválida";

// p[2] is red, so the result is 0x00RRGGBB. The pad byte is dropped, so pixels that differ only
// there share a palette entry.
inline std::uint32_t colour_at(const std::uint8_t* p) {
    return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

// This is the index width of the runs form and need not divide 8: 1 colour gives 0 bits, 5 colours
// give 3, and 256 give 8.
int index_bits(std::size_t palette_size) {
    return palette_size <= 1 ? 0 : std::bit_width(palette_size - 1);
}

std::size_t varint_size(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Writes little-endian base-128: the low 7 bits come first, and every byte but the last has its
// high bit set. For example, 199 becomes 0xC7 0x01.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// Bytes of `height` rows of `width` numbers of `bits` each, rows padded to whole bytes or not.
std::size_t packed_size(int width, int height, int bits, bool padded) {
    // Example with width 5, height 3 and 2 bits: padded rows take (10 + 7) / 8 = 2 bytes each, 6
    // in all; unpadded, the 30 bits take 4 bytes.
    if (padded) return (std::size_t(width) * std::size_t(bits) + 7) / 8 * std::size_t(height);
    return (std::size_t(width) * std::size_t(height) * std::size_t(bits) + 7) / 8;
}

// The pixels of `out` from packed colour numbers against a palette head.
void unpack_numbers(std::span<const std::uint8_t> palette_head,
                    std::span<const std::uint8_t> data, MutableImageView out, bool padded) {
    // The head must be exactly 1 + 3p bytes for the p its first byte declares. A wrongly cut span
    // is therefore rejected rather than misread.
    if (out.empty() || palette_head.empty() ||
        palette_head.size() != 1 + 3 * (std::size_t{palette_head[0]} + 1)) {
        throw ImagingError(INDEXED_INVALID);
    }
    const std::size_t palette_size = std::size_t{palette_head[0]} + 1;
    const int pixel_bits = packed_bits(palette_size);
    if (data.size() != packed_size(out.width, out.height, pixel_bits, padded)) {
        throw ImagingError(INDEXED_INVALID);
    }
    // Entries are stored in memory order B, G, R, 0xFF, so one 4-byte memcpy writes a whole opaque
    // output pixel.
    std::uint32_t palette[INDEXED_MAX_PALETTE];
    for (std::size_t i = 0; i < palette_size; ++i) {
        const std::uint8_t* c = palette_head.data() + 1 + 3 * i;
        const std::uint8_t bgrx[4] = {c[2], c[1], c[0], 0xFF};
        std::memcpy(&palette[i], bgrx, 4);
    }
    const unsigned mask = (1u << pixel_bits) - 1;
    const std::size_t row_bits = padded ? (std::size_t(out.width) * pixel_bits + 7) / 8 * 8
                                        : std::size_t(out.width) * pixel_bits;
    for (int y = 0; y < out.height; ++y) {
        std::size_t bit = std::size_t(y) * row_bits;
        std::uint8_t* p = out.row(y);
        for (int x = 0; x < out.width; ++x, p += BYTES_PER_PIXEL, bit += std::size_t(pixel_bits)) {
            // Widths of 1, 2, 4 and 8 all divide 8, so a number never straddles two bytes, and the
            // first pixel sits in the highest bits. For example, with 2 bits at bit 2, the shift
            // is 8 − 2 − 2 = 4.
            const unsigned index = (data[bit / 8] >> (8 - pixel_bits - bit % 8)) & mask;
            // Needed because the field can hold values beyond p − 1: with 3 colours in 2 bits, the
            // value 3 names no colour.
            if (index >= palette_size) throw ImagingError(INDEXED_INVALID);
            std::memcpy(p, &palette[index], 4);
        }
    }
}

}  // namespace

// Rounds the width up to one that divides 8: 3 colours take 2 bits, 5 take 4, and 17 take 8.
int packed_bits(std::size_t colours) {
    return colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8;
}

std::optional<IndexedForm> encode_indexed(ImageView image, int max_colours, std::size_t max_bytes,
                                          IndexedScratch& scratch,
                                          std::vector<std::uint8_t>& out) {
    if (image.empty()) return std::nullopt;
    // A floor of 1 lets the first pixel's colour always enter the palette, so the index taken at
    // the start is never −1.
    max_colours = std::clamp(max_colours, 1, INDEXED_MAX_PALETTE);
    auto& palette = scratch.palette;
    auto& runs = scratch.runs;  // index in the low 8 bits, length - 1 above
    palette.clear();
    runs.clear();
    std::uint32_t current = colour_at(image.pixel(0, 0));
    std::uint64_t length = 0;
    std::size_t current_index = 0;
    // Palette look-up is linear; the run check in the loop spares it for most pixels.
    auto index_of = [&](std::uint32_t colour) -> int {
        for (std::size_t i = 0; i < palette.size(); ++i) {
            if (palette[i] == colour) return static_cast<int>(i);
        }
        if (palette.size() >= static_cast<std::size_t>(max_colours)) return -1;
        palette.push_back(colour);
        return static_cast<int>(palette.size() - 1);
    };
    current_index = static_cast<std::size_t>(index_of(current));
    // Longer runs are cut, so that a run and its index fit one 32-bit word.
    const std::uint64_t run_cap = std::uint64_t{1} << 24;
    for (int y = 0; y < image.height; ++y) {
        const std::uint8_t* p = image.row(y);
        for (int x = 0; x < image.width; ++x, p += BYTES_PER_PIXEL) {
            const std::uint32_t colour = colour_at(p);
            if (colour == current && length < run_cap) {
                ++length;
                continue;
            }
            if (length > 0) {
                runs.push_back(static_cast<std::uint32_t>((length - 1) << 8 | current_index));
            }
            if (colour != current) {
                const int index = index_of(colour);
                if (index < 0) return std::nullopt;
                current = colour;
                current_index = static_cast<std::size_t>(index);
            }
            length = 1;
        }
        // A rough early exit: runs alone already cost at least a byte each, and packing
        // (when it applies) at least an eighth of a byte a pixel.
        if (runs.size() > max_bytes &&
            (palette.size() > 16 ||
             std::size_t(image.width) * std::size_t(image.height) / 8 > max_bytes)) {
            return std::nullopt;
        }
    }
    // Flushes the last run. Its length is at least 1 because the image is not empty.
    runs.push_back(static_cast<std::uint32_t>((length - 1) << 8 | current_index));

    const std::size_t head = 1 + 3 * palette.size();
    const int bits = index_bits(palette.size());
    std::size_t runs_size = head;
    for (std::uint32_t run : runs) {
        // Sums the exact size the runs form will be written at, without writing it.
        runs_size += varint_size((std::uint64_t{run >> 8} << bits) | (run & 0xFF));
        // Gives up early only when packing is unavailable; with 16 colours or fewer, the packed
        // form may still fit.
        if (runs_size > max_bytes && palette.size() > 16) return std::nullopt;
    }
    const int pixel_bits = packed_bits(palette.size());
    const std::size_t row_bytes = (std::size_t(image.width) * pixel_bits + 7) / 8;
    // SIZE_MAX rules packing out above 16 colours, and a tie goes to runs. For example, 2 colours
    // on 16×16 pack into 7 + 2 × 16 = 39 bytes.
    const std::size_t packed_size =
        palette.size() <= 16 ? head + row_bytes * std::size_t(image.height) : SIZE_MAX;
    const IndexedForm form = packed_size < runs_size ? IndexedForm::packed : IndexedForm::runs;
    const std::size_t size = std::min(packed_size, runs_size);
    // Every return of nothing comes before the first write to out, which is how out stays as it
    // was.
    if (size > max_bytes) return std::nullopt;

    out.reserve(out.size() + size);
    // The count is written minus one so that 256 fits a byte; each colour then follows as R, G, B.
    out.push_back(static_cast<std::uint8_t>(palette.size() - 1));
    for (std::uint32_t colour : palette) {
        out.push_back(static_cast<std::uint8_t>(colour >> 16));
        out.push_back(static_cast<std::uint8_t>(colour >> 8));
        out.push_back(static_cast<std::uint8_t>(colour));
    }
    if (form == IndexedForm::runs) {
        for (std::uint32_t run : runs) {
            put_varint(out, (std::uint64_t{run >> 8} << bits) | (run & 0xFF));
        }
        return form;
    }
    // Packed: the runs spelled out pixel by pixel, rows padded to whole bytes.
    const std::size_t start = out.size();
    // Zero-filled because the ORs below never clear a bit, and the padding bits must stay zero.
    out.resize(start + row_bytes * std::size_t(image.height), 0);
    std::size_t x = 0;
    std::size_t y = 0;
    // Runs follow row order and may cross row ends, so x wraps at the width.
    for (std::uint32_t run : runs) {
        const std::uint8_t index = static_cast<std::uint8_t>(run & 0xFF);
        for (std::uint32_t left = (run >> 8) + 1; left > 0; --left) {
            const std::size_t bit = x * std::size_t(pixel_bits);
            out[start + y * row_bytes + bit / 8] |=
                static_cast<std::uint8_t>(index << (8 - pixel_bits - bit % 8));
            if (++x == std::size_t(image.width)) {
                x = 0;
                ++y;
            }
        }
    }
    return form;
}

// Returns 0 for empty data and for a head cut short. For example, a first byte of 1 declares 2
// colours and needs 7 bytes.
std::size_t palette_head_size(std::span<const std::uint8_t> data) {
    if (data.empty()) return 0;
    const std::size_t head = 1 + 3 * (std::size_t{data[0]} + 1);
    return data.size() < head ? 0 : head;
}

bool pack_with_palette(ImageView image, std::span<const std::uint32_t> palette,
                       std::vector<std::uint8_t>& out) {
    // Refuses more than 16 colours because no packed width below 8 bits covers them.
    if (image.empty() || palette.empty() || palette.size() > 16) return false;
    const int pixel_bits = packed_bits(palette.size());
    const std::size_t start = out.size();
    out.resize(start + packed_size(image.width, image.height, pixel_bits, false), 0);
    std::uint8_t* bits = out.data() + start;
    // Caches the last matched colour and its index, so repeated colours skip the linear search.
    std::uint32_t known = palette[0];
    unsigned index = 0;
    std::size_t bit = 0;
    for (int y = 0; y < image.height; ++y) {
        const std::uint8_t* p = image.row(y);
        for (int x = 0; x < image.width; ++x, p += BYTES_PER_PIXEL, bit += std::size_t(pixel_bits)) {
            const std::uint32_t colour = colour_at(p);
            if (colour != known) {
                const auto found = std::find(palette.begin(), palette.end(), colour);
                if (found == palette.end()) {
                    // Cuts out back to its old length, dropping the zeroed bytes already appended.
                    out.resize(start);
                    return false;
                }
                known = colour;
                index = static_cast<unsigned>(found - palette.begin());
            }
            // The bit counter runs on across rows without padding, matching the unpadded
            // packed_size.
            bits[bit / 8] |= static_cast<std::uint8_t>(index << (8 - pixel_bits - bit % 8));
        }
    }
    return true;
}

void decode_with_palette(std::span<const std::uint8_t> palette_head,
                         std::span<const std::uint8_t> bits, MutableImageView out) {
    unpack_numbers(palette_head, bits, out, false);
}

void decode_packed(std::span<const std::uint8_t> data, MutableImageView out) {
    const std::size_t head = palette_head_size(data);
    if (head == 0) throw ImagingError(INDEXED_INVALID);
    unpack_numbers(data.first(head), data.subspan(head), out, true);
}

void decode_indexed(std::span<const std::uint8_t> data, MutableImageView out) {
    if (data.empty() || out.empty()) throw ImagingError(INDEXED_INVALID);
    const std::size_t palette_size = std::size_t{data[0]} + 1;
    if (data.size() < 1 + 3 * palette_size) throw ImagingError(INDEXED_INVALID);
    // Sized for the largest palette but filled only up to palette_size, in output pixel order.
    std::uint8_t palette[INDEXED_MAX_PALETTE][4];
    for (std::size_t i = 0; i < palette_size; ++i) {
        const std::uint8_t* c = data.data() + 1 + 3 * i;
        palette[i][0] = c[2];
        palette[i][1] = c[1];
        palette[i][2] = c[0];
        palette[i][3] = 0xFF;
    }
    // Each run number holds the index in its low bits and length − 1 above. With one colour, the
    // mask is 0 and v is the length − 1 alone, e.g. a 1920×1080 run is 2073599, three bytes.
    const int bits = index_bits(palette_size);
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    const std::uint64_t total = std::uint64_t(out.width) * std::uint64_t(out.height);
    std::uint64_t done = 0;
    std::size_t at = 1 + 3 * palette_size;
    int x = 0;
    int y = 0;
    while (done < total) {
        std::uint64_t v = 0;
        std::size_t n = 0;
        for (;;) {
            // Five 7-bit groups give 35 bits, enough for the encoder's 24 length bits plus up to 8
            // index bits. A sixth byte is rejected, and so is data that ends inside a number.
            if (at >= data.size() || n == INDEXED_MAX_RUN_BYTES) throw ImagingError(INDEXED_INVALID);
            const std::uint8_t byte = data[at++];
            v |= std::uint64_t{byte & 0x7Fu} << (7 * n);
            ++n;
            if ((byte & 0x80) == 0) break;
        }
        const std::uint64_t index = v & mask;
        const std::uint64_t length = (v >> bits) + 1;
        // Stops a run passing the last pixel. total − done cannot underflow because the loop runs
        // only while done < total.
        if (index >= palette_size || length > total - done) throw ImagingError(INDEXED_INVALID);
        const std::uint8_t* colour = palette[index];
        std::uint32_t word;
        std::memcpy(&word, colour, 4);
        for (std::uint64_t left = length; left > 0;) {
            // Fills at most to the row's end, then wraps. For example, a run of 10 with 3 pixels
            // left in the row paints 3 there and 7 on the next row.
            const int span = static_cast<int>(std::min<std::uint64_t>(left, out.width - x));
            std::uint8_t* p = out.pixel(x, y);
            for (int i = 0; i < span; ++i, p += BYTES_PER_PIXEL) {
                std::memcpy(p, &word, 4);
            }
            left -= static_cast<std::uint64_t>(span);
            x += span;
            if (x == out.width) {
                x = 0;
                ++y;
            }
        }
        done += length;
    }
    // Bytes left after the last run are rejected.
    if (at != data.size()) throw ImagingError(INDEXED_INVALID);
}

}  // namespace ondalume
