#include "imaging/changed_region.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace ondalume {

namespace {

// Blue, green and red of a pixel loaded as one 32-bit word, whatever the byte order.
constexpr std::uint32_t COLOUR_MASK =
    std::bit_cast<std::uint32_t>(std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0x00});

inline std::uint32_t load(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline bool pixel_differs(const std::uint8_t* a, const std::uint8_t* b) {
    return ((load(a) ^ load(b)) & COLOUR_MASK) != 0;
}

// First column in [from, to) whose colour differs, or -1.
int first_difference(const std::uint8_t* a, const std::uint8_t* b, int from, int to) {
    for (int x = from; x < to; ++x) {
        if (pixel_differs(a + std::size_t(x) * 4, b + std::size_t(x) * 4)) return x;
    }
    return -1;
}

// Last column in [from, to) whose colour differs, or -1.
int last_difference(const std::uint8_t* a, const std::uint8_t* b, int from, int to) {
    for (int x = to - 1; x >= from; --x) {
        if (pixel_differs(a + std::size_t(x) * 4, b + std::size_t(x) * 4)) return x;
    }
    return -1;
}

// memcmp over the bytes of columns [from, to): the fast filter before any per-pixel look.
inline bool bytes_equal(const std::uint8_t* a, const std::uint8_t* b, int from, int to) {
    return to <= from || std::memcmp(a + std::size_t(from) * 4, b + std::size_t(from) * 4,
                                     std::size_t(to - from) * 4) == 0;
}

}  // namespace

std::optional<Rect> difference_bounds(ImageView previous, ImageView current) {
    const int width = current.width;
    const int height = current.height;
    if (current.empty() || previous.width != width || previous.height != height) return {};

    // Top: the first row with a colour difference; it also seeds left and right.
    int top = -1, left = 0, right = 0;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* a = previous.row(y);
        const std::uint8_t* b = current.row(y);
        if (bytes_equal(a, b, 0, width)) continue;
        int first = first_difference(a, b, 0, width);
        if (first < 0) continue;  // only pad bytes differ
        top = y;
        left = first;
        right = last_difference(a, b, first, width) + 1;
        break;
    }
    if (top < 0) return {};

    // Bottom: the last such row, scanning up; at worst it is `top` itself.
    int bottom = top + 1;
    for (int y = height - 1; y > top; --y) {
        const std::uint8_t* a = previous.row(y);
        const std::uint8_t* b = current.row(y);
        if (bytes_equal(a, b, 0, width)) continue;
        int first = first_difference(a, b, 0, width);
        if (first < 0) continue;
        bottom = y + 1;
        left = std::min(left, first);
        right = std::max(right, last_difference(a, b, first, width) + 1);
        break;
    }

    // Rows in between can only widen the box: look left of it and right of it, nothing else.
    for (int y = top + 1; y < bottom - 1 && (left > 0 || right < width); ++y) {
        const std::uint8_t* a = previous.row(y);
        const std::uint8_t* b = current.row(y);
        if (!bytes_equal(a, b, 0, left)) {
            int first = first_difference(a, b, 0, left);
            if (first >= 0) left = first;
        }
        if (!bytes_equal(a, b, right, width)) {
            int last = last_difference(a, b, right, width);
            if (last >= 0) right = last + 1;
        }
    }
    return Rect{left, top, right - left, bottom - top};
}

Rect align_to_blocks(const Rect& bounds, int width, int height) {
    const int mask = ~(TILE_ALIGNMENT - 1);
    const int left = std::max(bounds.x, 0) & mask;
    const int top = std::max(bounds.y, 0) & mask;
    const int right = std::min((bounds.right() + TILE_ALIGNMENT - 1) & mask, width);
    const int bottom = std::min((bounds.bottom() + TILE_ALIGNMENT - 1) & mask, height);
    return {left, top, right - left, bottom - top};
}

std::optional<Rect> changed_region(ImageView previous, ImageView current) {
    if (previous.empty() || previous.size() != current.size()) {
        return Rect{0, 0, current.width, current.height};
    }
    std::optional<Rect> bounds = difference_bounds(previous, current);
    if (!bounds) return {};
    return align_to_blocks(*bounds, current.width, current.height);
}

bool exceeds_area_share(const Rect& region, int width, int height, double share) {
    return static_cast<double>(region.area()) > share * width * height;
}

}  // namespace ondalume
