#pragma once
// Which part of the screen changed between two frames of the stream.
//
// Pure functions over pixels: no state, no allocation, safe from any thread. They compare blue,
// green and red only; a difference in the pad byte alone is no change.
//
// The split with the screen sender: this file answers "where do the frames differ, as a rectangle
// that encodes cleanly on its own"; whether that rectangle is worth a tile or the frame should go
// out whole (the share-of-area rule, the key-frame interval, the tiles capability) is the sender's
// policy. exceeds_area_share() is here only so that the rule's arithmetic is tested in one place.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "imaging/image.hpp"
#include "imaging/strip_pool.hpp"

namespace ondalume {

// JPEG blocks are 8 x 8 pixels; a tile aligned to them decodes with no seam against the picture.
inline constexpr int TILE_ALIGNMENT = 8;

// The smallest rectangle holding every pixel whose blue, green or red differs between the two
// views, or nothing when none does. Both views must have the same size (any strides).
std::optional<Rect> difference_bounds(ImageView previous, ImageView current);

// `bounds` grown outwards to TILE_ALIGNMENT: left and top rounded down, right and bottom rounded
// up and then capped at width and height.
Rect align_to_blocks(const Rect& bounds, int width, int height);

// The rectangle of `current` to send again after `previous`:
// - the whole frame when there is no previous frame (an empty view) or its size differs;
// - nothing when the frames are identical;
// - otherwise difference_bounds() aligned to 8-pixel blocks.
std::optional<Rect> changed_region(ImageView previous, ImageView current);

// Blocks that changed_rects() compares; a change marks its whole block.
inline constexpr int CHANGE_BLOCK = 32;

// Where the frames differ, as several rectangles instead of one bounding box: the frame is cut
// into CHANGE_BLOCK squares, changed squares next to each other in a row join, rows of the same
// span join downwards, and each result is then shrunk to the exact pixels that differ (no
// alignment). More than `max_rects` results give their one bounding box instead. Both views must
// have the same size; `out` is cleared and reused (no allocation once warm).
void changed_rects(ImageView previous, ImageView current, std::size_t max_rects,
                   std::vector<Rect>& out);

// A vertical move inside one rectangle: rows [top, top + height) of the current frame hold, over
// the rectangle's columns, exactly what rows [top + shift, top + shift + height) of the previous
// frame held (a scrolled text, a dragged window).
struct VerticalMove {
    int top = 0;
    int height = 0;
    int shift = 0;  // where the rows came from, relative to where they are now; never 0
    friend bool operator==(const VerticalMove&, const VerticalMove&) = default;
};

// Scratch that find_vertical_move keeps between calls, so that a stream stops allocating.
struct MoveScratch {
    std::vector<std::uint64_t> previous;  // one digest per row of the area
    std::vector<std::uint64_t> current;
    Rect current_area;  // the area `current` holds the digests of; empty when none
    std::vector<std::pair<std::uint64_t, int>> sorted;  // previous digests with their rows
    std::vector<int> votes;                             // per shift
};

// The largest band of `area` (inside both same-sized frames) whose rows moved vertically
// between the frames, checked pixel by pixel over the area's columns, when it is at least
// `min_rows` high; nothing otherwise. The shift is the one most changed rows point to; rows
// that did not change, and rows whose content was common in the previous area (a blank
// background), point nowhere. With a pool, the frames' rows are digested side by side.
// previous_was_last_current: the caller promises that `previous` is, unchanged, the frame it
// passed as `current` to the last call with this scratch; when the area is the same too, that
// frame's digests are taken from the scratch instead of being computed again.
std::optional<VerticalMove> find_vertical_move(ImageView previous, ImageView current,
                                               const Rect& area, int min_rows, MoveScratch& scratch,
                                               StripPool* pool = nullptr,
                                               bool previous_was_last_current = false);

// True when `region` covers more than `share` (0..1) of a width x height frame, computed as
// region area > share * width * height.
bool exceeds_area_share(const Rect& region, int width, int height, double share);

}  // namespace ondalume
