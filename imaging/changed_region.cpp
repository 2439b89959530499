#include "imaging/changed_region.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <utility>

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

void changed_rects(ImageView previous, ImageView current, std::size_t max_rects,
                   std::vector<Rect>& out) {
    out.clear();
    const int width = current.width;
    const int height = current.height;
    if (current.empty() || previous.width != width || previous.height != height) return;
    const int columns = (width + CHANGE_BLOCK - 1) / CHANGE_BLOCK;
    bool dirty[1 + 65535 / CHANGE_BLOCK];
    if (columns > static_cast<int>(sizeof dirty)) {
        if (auto bounds = difference_bounds(previous, current)) out.push_back(*bounds);
        return;
    }
    // Rectangles still open at the bottom edge of the previous block row, as indexes into out.
    std::size_t open_from = 0;
    for (int y0 = 0; y0 < height; y0 += CHANGE_BLOCK) {
        const int y1 = std::min(height, y0 + CHANGE_BLOCK);
        std::fill(dirty, dirty + columns, false);
        int left_to_find = columns;
        for (int y = y0; y < y1 && left_to_find > 0; ++y) {
            const std::uint8_t* a = previous.row(y);
            const std::uint8_t* b = current.row(y);
            if (bytes_equal(a, b, 0, width)) continue;
            for (int c = 0; c < columns; ++c) {
                if (dirty[c]) continue;
                const int from = c * CHANGE_BLOCK;
                const int to = std::min(width, from + CHANGE_BLOCK);
                if (!bytes_equal(a, b, from, to) && first_difference(a, b, from, to) >= 0) {
                    dirty[c] = true;
                    --left_to_find;
                }
            }
        }
        // Runs of changed blocks in this row; each extends a rectangle of the row above with
        // the same span, or opens a new one.
        const std::size_t row_start = out.size();
        for (int c = 0; c < columns;) {
            if (!dirty[c]) {
                ++c;
                continue;
            }
            int end = c;
            while (end < columns && dirty[end]) ++end;
            const int x = c * CHANGE_BLOCK;
            const int right = std::min(width, end * CHANGE_BLOCK);
            bool joined = false;
            for (std::size_t i = open_from; i < row_start; ++i) {
                Rect& above = out[i];
                if (above.x == x && above.right() == right && above.bottom() == y0) {
                    above.height = y1 - above.y;
                    joined = true;
                    break;
                }
            }
            if (!joined) out.push_back({x, y0, right - x, y1 - y0});
            c = end;
        }
        // Rectangles that did not grow into this row are closed; keep the open ones together
        // at the end so that the next row looks at them only.
        std::partition(out.begin() + static_cast<std::ptrdiff_t>(open_from), out.end(),
                       [&](const Rect& r) { return r.bottom() != y1; });
        open_from = static_cast<std::size_t>(
            std::find_if(out.begin() + static_cast<std::ptrdiff_t>(open_from), out.end(),
                         [&](const Rect& r) { return r.bottom() == y1; }) -
            out.begin());
    }
    for (Rect& r : out) {
        const auto exact = difference_bounds(previous.sub(r), current.sub(r));
        r = {r.x + exact->x, r.y + exact->y, exact->width, exact->height};
    }
    if (out.size() > max_rects) {
        Rect all = out.front();
        for (const Rect& r : out) {
            const int left = std::min(all.x, r.x);
            const int top = std::min(all.y, r.y);
            all = {left, top, std::max(all.right(), r.right()) - left,
                   std::max(all.bottom(), r.bottom()) - top};
        }
        out.assign(1, all);
    }
}

namespace {

// A digest of one row's colours over `width` pixels (pad bytes left out): four independent
// lanes of two pixels each, so the multiplications overlap, folded together at the end.
std::uint64_t row_digest(const std::uint8_t* p, int width) {
    constexpr std::uint64_t MULTIPLIER = 0x9E3779B97F4A7C15ull;
    const std::uint64_t pair_mask = std::uint64_t{COLOUR_MASK} << 32 | COLOUR_MASK;
    std::uint64_t lane[4] = {1, 2, 3, 4};
    int x = 0;
    for (; x + 8 <= width; x += 8, p += 32) {
        for (int i = 0; i < 4; ++i) {
            std::uint64_t v;
            std::memcpy(&v, p + 8 * i, sizeof v);
            lane[i] = (lane[i] ^ (v & pair_mask)) * MULTIPLIER;
            lane[i] ^= lane[i] >> 29;
        }
    }
    std::uint64_t h = static_cast<std::uint64_t>(width) * MULTIPLIER;
    for (; x < width; ++x, p += 4) {
        h = (h ^ (load(p) & COLOUR_MASK)) * MULTIPLIER;
        h ^= h >> 29;
    }
    for (std::uint64_t l : lane) {
        h = (h ^ l) * MULTIPLIER;
        h ^= h >> 29;
    }
    return h;
}

bool same_row(const std::uint8_t* a, const std::uint8_t* b, int width) {
    for (int x = 0; x < width; ++x, a += 4, b += 4) {
        if (pixel_differs(a, b)) return false;
    }
    return true;
}

// The digests of `count` rows from (x, top), `width` pixels each. Rows lie a stride apart,
// further than the hardware's prefetcher follows: the rows a few ahead are asked for while one
// is digested, so a frame no longer in the cache costs bandwidth, not one trip to memory after
// another.
void digest_rows(const ImageView& frame, int x, int top, int count, int width,
                 std::span<std::uint64_t> out) {
    constexpr int AHEAD = 6;
    const auto ask_for = [&](int y) {
        const std::uint8_t* row = frame.pixel(x, top + y);
        for (int offset = 0; offset < width * 4; offset += 64) {
            __builtin_prefetch(row + offset);
        }
    };
    for (int y = 0; y < std::min(count, AHEAD); ++y) ask_for(y);
    for (int y = 0; y < count; ++y) {
        if (y + AHEAD < count) ask_for(y + AHEAD);
        out[std::size_t(y)] = row_digest(frame.pixel(x, top + y), width);
    }
}

// Columns of a row whose digest stands for the row while a move is looked for.
constexpr int MOVE_PROBE_COLUMNS = 128;

// Rows whose content occurs more often than this in the previous area do not vote.
constexpr std::ptrdiff_t MOVE_MAX_VOTERS = 8;

}  // namespace

std::optional<VerticalMove> find_vertical_move(ImageView previous, ImageView current,
                                               const Rect& area, int min_rows, MoveScratch& scratch,
                                               StripPool* pool, bool previous_was_last_current) {
    const Rect last_area = std::exchange(scratch.current_area, Rect{});
    const Rect whole{0, 0, current.width, current.height};
    if (previous.width != current.width || previous.height != current.height || area.empty() ||
        intersect(area, whole) != area || area.height < std::max(2, min_rows)) {
        return std::nullopt;
    }
    // Rows are compared by a digest of their first columns (where text starts), which keeps a
    // picture that did not move cheap to turn down; a band found is then checked whole.
    const int n = area.height;
    const int probe = std::min(area.width, MOVE_PROBE_COLUMNS);
    auto& before = scratch.previous;
    auto& now = scratch.current;
    // The previous frame's rows were digested as the current ones of the last call when the
    // caller kept that frame as it was and looks at the same area again (a stream of pictures
    // that change all over): only this frame's rows are digested then.
    const bool known = previous_was_last_current && last_area == area;
    if (known) {
        std::swap(before, now);
    }
    before.resize(std::size_t(n));
    now.resize(std::size_t(n));
    auto& sorted = scratch.sorted;
    // Independent jobs, side by side with a pool: the previous rows' digests, sorted to be looked
    // up, and the current rows' digests in parts. The sort is as long as a part or two, so the
    // current rows come in twice as many parts as there are threads: whoever is done with its
    // share takes the next part, and neither thread waits long for the other at the end.
    const bool side_by_side = pool != nullptr && pool->size() > 1;
    const int parts = side_by_side ? static_cast<int>(2 * pool->size()) : 1;
    const auto job = [&](std::size_t which, unsigned) {
        if (which == 0) {
            if (!known) {
                digest_rows(previous, area.x, area.y, n, probe, before);
            }
            sorted.clear();
            for (int y = 0; y < n; ++y) {
                sorted.emplace_back(before[std::size_t(y)], y);
            }
            std::sort(sorted.begin(), sorted.end());
            return;
        }
        const int part = static_cast<int>(which) - 1;
        const int from = n * part / parts;
        const int count = n * (part + 1) / parts - from;
        std::span<std::uint64_t> rows(now.data() + from, std::size_t(count));
        digest_rows(current, area.x, area.y + from, count, probe, rows);
    };
    const std::size_t jobs = 1 + static_cast<std::size_t>(parts);
    if (side_by_side) {
        pool->run(jobs, std::ref(job));  // by reference: no copy on the heap
    } else {
        for (std::size_t which = 0; which < jobs; ++which) job(which, 0);
    }
    scratch.current_area = area;

    // Every changed row votes for each place its content had before, unless that content was
    // common there (a background), which would only add noise.
    auto& votes = scratch.votes;
    votes.assign(std::size_t(2 * n - 1), 0);
    for (int y = 0; y < n; ++y) {
        const std::uint64_t digest = now[std::size_t(y)];
        if (digest == before[std::size_t(y)]) continue;
        const auto first = std::lower_bound(sorted.begin(), sorted.end(),
                                            std::pair<std::uint64_t, int>{digest, -1});
        auto last = first;
        while (last != sorted.end() && last->first == digest && last - first <= MOVE_MAX_VOTERS) {
            ++last;
        }
        if (last - first > MOVE_MAX_VOTERS) continue;
        for (auto at = first; at != last; ++at) {
            ++votes[std::size_t(at->second - y + n - 1)];
        }
    }
    const auto best = std::max_element(votes.begin(), votes.end());
    if (*best < 2) return std::nullopt;
    const int shift = static_cast<int>(best - votes.begin()) - (n - 1);

    // The longest run of rows that match under that shift, checked pixel by pixel.
    std::optional<VerticalMove> found;
    const int from = std::max(0, -shift);
    const int to = std::min(n, n - shift);
    int run_start = from;
    for (int y = from; y <= to; ++y) {
        const bool match = y < to && now[std::size_t(y)] == before[std::size_t(y + shift)] &&
                           same_row(current.pixel(area.x, area.y + y),
                                    previous.pixel(area.x, area.y + y + shift), area.width);
        if (match) continue;
        const int length = y - run_start;
        if (length >= min_rows && (!found || length > found->height)) {
            found = VerticalMove{area.y + run_start, length, shift};
        }
        run_start = y + 1;
    }
    return found;
}

}  // namespace ondalume
