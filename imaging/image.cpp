/*
 * Clips rectangles, cuts sub-windows out of BGRX views, and fills, copies, compares and converts
 * their pixels. The routines that write either clip their area first or refuse it. fill_rect and
 * paste clip through sub, which rests on intersect; move_within refuses any rectangle not wholly
 * inside. Copying an Image goes through assign, which resizes the grow-only buffer and then pastes
 * the source into it.
 */
#include "imaging/image.hpp"

#include <algorithm>
#include <cstring>

#include <libyuv/convert_from_argb.h>

namespace ondalume {

// Right and bottom are exclusive, so rectangles that only touch give an empty result. For example,
// {0,0,10,10} and {5,5,10,10} give {5,5,5,5}.
Rect intersect(const Rect& a, const Rect& b) {
    if (a.empty() || b.empty()) return {};
    int left = std::max(a.x, b.x);
    int top = std::max(a.y, b.y);
    int right = std::min(a.right(), b.right());
    int bottom = std::min(a.bottom(), b.bottom());
    if (right <= left || bottom <= top) return {};
    return {left, top, right - left, bottom - top};
}

// The area is in this view's own coordinates. For example, on a 100×50 view, {90,40,20,20} clips
// to {90,40,10,10}: data starts at pixel(90,40) and the stride stays the parent's.
ImageView ImageView::sub(const Rect& area) const {
    Rect r = intersect(area, {0, 0, width, height});
    if (r.empty() || data == nullptr) return {};
    return {pixel(r.x, r.y), r.width, r.height, stride};
}

MutableImageView MutableImageView::sub(const Rect& area) const {
    Rect r = intersect(area, {0, 0, width, height});
    if (r.empty() || data == nullptr) return {};
    return {pixel(r.x, r.y), r.width, r.height, stride};
}

Image::Image(const Image& other) {
    assign(other.view());
}

// Self-assignment is skipped because it would only copy each byte onto itself.
Image& Image::operator=(const Image& other) {
    if (this != &other) assign(other.view());
    return *this;
}

void Image::resize(int width, int height) {
    width = std::max(width, 0);
    height = std::max(height, 0);
    // The product is computed in size_t because width × height × 4 can pass INT_MAX, e.g. 40000 ×
    // 40000 × 4 = 6.4e9.
    std::size_t needed = std::size_t(width) * std::size_t(height) * BYTES_PER_PIXEL;
    // The buffer only ever grows. A smaller size keeps the old allocation, and the stride stays
    // tight at width × 4.
    if (needed > capacity_) {
        // Default-initialised: every producer overwrites the whole image anyway.
        pixels_ = std::make_unique_for_overwrite<std::uint8_t[]>(needed);
        capacity_ = needed;
    }
    width_ = width;
    height_ = height;
}

void Image::assign(ImageView source) {
    // An empty source gives a 0×0 image but keeps the buffer and its capacity.
    if (source.empty()) {
        resize(0, 0);
        return;
    }
    resize(source.width, source.height);
    // The target now has exactly the source's size, so the whole source is copied from its own
    // stride into the tight one.
    paste(source, mutable_view(), 0, 0);
}

void fill_rect(MutableImageView image, const Rect& area, Bgrx colour) {
    MutableImageView target = image.sub(area);
    if (target.empty()) return;
    // The colour is laid out in BGRX memory order, so each pixel is a single 4-byte copy.
    const std::uint8_t bytes[4] = {colour.b, colour.g, colour.r, colour.pad};
    // Build the first row once, then copy it down.
    std::uint8_t* first = target.row(0);
    for (int x = 0; x < target.width; ++x) std::memcpy(first + std::size_t(x) * 4, bytes, 4);
    const std::size_t row_bytes = std::size_t(target.width) * 4;
    for (int y = 1; y < target.height; ++y) std::memcpy(target.row(y), first, row_bytes);
}

void paste(ImageView source, MutableImageView target, int x, int y) {
    if (source.empty() || target.empty()) return;
    // placed is the overlap in target coordinates, and from starts at placed minus (x, y) in the
    // source. For example, a 10×10 source at (-3,2) on an 8×8 target gives placed {0,2,7,6} and a
    // source window {3,0,7,6}.
    Rect placed =
        intersect({x, y, source.width, source.height}, {0, 0, target.width, target.height});
    if (placed.empty()) return;
    ImageView from = source.sub({placed.x - x, placed.y - y, placed.width, placed.height});
    MutableImageView to = target.sub(placed);
    const std::size_t row_bytes = std::size_t(placed.width) * 4;
    // When both strides equal the copied row length, the rows are contiguous, and one move covers
    // all of them.
    if (from.stride == to.stride && std::size_t(from.stride) == row_bytes) {
        std::memmove(to.data, from.data, row_bytes * std::size_t(placed.height));
        return;
    }
    for (int row = 0; row < placed.height; ++row)
        std::memmove(to.row(row), from.row(row), row_bytes);
}

void move_within(MutableImageView image, const Rect& source, int x, int y) {
    const Rect whole{0, 0, image.width, image.height};
    const Rect target{x, y, source.width, source.height};
    // A rectangle lies inside the image exactly when clipping leaves it unchanged. Partial moves
    // are refused rather than clipped.
    if (source.empty() || intersect(source, whole) != source || intersect(target, whole) != target) {
        return;
    }
    const std::size_t row_bytes = std::size_t(source.width) * 4;
    // Rows in the order that reads each source row before it is overwritten; memmove takes care
    // of an overlap within a row.
    if (y <= source.y) {
        for (int row = 0; row < source.height; ++row)
            std::memmove(image.pixel(x, y + row), image.pixel(source.x, source.y + row), row_bytes);
    } else {
        // When moving down, the bottom row is copied first. Top-down, moving from y 0 to y 1 would
        // overwrite source row 1 with row 0 before it was read.
        for (int row = source.height - 1; row >= 0; --row)
            std::memmove(image.pixel(x, y + row), image.pixel(source.x, source.y + row), row_bytes);
    }
}

bool same_pixels(ImageView a, ImageView b) {
    // The pad byte is never compared. Two 0×0 views count as equal.
    if (a.width != b.width || a.height != b.height) return false;
    for (int y = 0; y < a.height; ++y) {
        const std::uint8_t* pa = a.row(y);
        const std::uint8_t* pb = b.row(y);
        for (int x = 0; x < a.width; ++x, pa += 4, pb += 4) {
            if (pa[0] != pb[0] || pa[1] != pb[1] || pa[2] != pb[2]) return false;
        }
    }
    return true;
}

void bgrx_to_rgb(ImageView source, std::vector<std::uint8_t>& out) {
    if (source.empty()) {
        out.clear();
        return;
    }
    // The output holds tightly packed rows of width × 3 bytes, whatever the source stride.
    out.resize(std::size_t(source.width) * 3 * std::size_t(source.height));
    // libyuv names formats by the order of a little-endian word: its "RAW" is R, G, B in memory.
    libyuv::ARGBToRAW(source.data, source.stride, out.data(), source.width * 3, source.width,
                      source.height);
}

}  // namespace ondalume
