/*
 * Tests how changes between two frames are found: one bounding box (`difference_bounds` exact,
 * `changed_region` grown to 8-pixel blocks and clipped at the frame edge), separate exact
 * rectangles (`changed_rects`, falling back to one box past a cap), a share-of-frame limit
 * (`exceeds_area_share`) and a vertical scroll (`find_vertical_move`). Each test builds a seeded
 * frame, copies it and alters known pixels, so the expected answers follow from those coordinates.
 * Differences in byte 3 of a pixel are expected to count as no change. The move search keeps row
 * digests in a `MoveScratch`, which a later call may reuse when its previous frame is the earlier
 * call's current one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "imaging/changed_region.hpp"
#include "imaging/image.hpp"
#include "imaging/strip_pool.hpp"
#include "tests/imaging/pixels.hpp"

namespace ondalume {
namespace {

struct Point {
    int x, y;
};

// Flips one bit of byte 1, so the pixel always differs from the original, and the pad byte stays
// untouched.
void touch(Image& image, Point p) {
    image.mutable_view().pixel(p.x, p.y)[1] ^= 0x40;
}

TEST(ChangedRegion, bounding_box_of_changed_pixels_aligned_to_blocks) {
    struct Case {
        const char* name;
        Size size;
        std::vector<Point> changed;
        std::optional<Rect> bounds;  // unaligned
        std::optional<Rect> region;  // what the stream sends
    };
    // Worked example, "two distant pixels": x spans 20…150 and y spans 10…100, giving bounds
    // 131×91. Block alignment moves the start down to 16 and 8, and the end up to the block ends
    // 152 and 104, giving 136×96. The odd-size case shows that blocks are clipped at the frame: 56
    // + 5 = 61.
    const Case cases[] = {
        {"identical", {64, 48}, {}, std::nullopt, std::nullopt},
        {"one pixel", {1920, 1080}, {{13, 21}}, Rect{13, 21, 1, 1}, Rect{8, 16, 8, 8}},
        {"two distant pixels",
         {200, 120},
         {{150, 10}, {20, 100}},
         Rect{20, 10, 131, 91},
         Rect{16, 8, 136, 96}},
        {"top-left corner", {50, 30}, {{0, 0}}, Rect{0, 0, 1, 1}, Rect{0, 0, 8, 8}},
        {"bottom-right corner, odd size",
         {61, 37},
         {{60, 36}},
         Rect{60, 36, 1, 1},
         Rect{56, 32, 5, 5}},
        {"first row and last column",
         {61, 37},
         {{5, 0}, {60, 20}},
         Rect{5, 0, 56, 21},
         Rect{0, 0, 61, 24}},
        {"middle rows widen the box",
         {96, 64},
         {{40, 8}, {3, 30}, {90, 31}, {41, 50}},
         Rect{3, 8, 88, 43},
         Rect{0, 8, 96, 48}},
        {"one row", {96, 64}, {{17, 40}, {70, 40}}, Rect{17, 40, 54, 1}, Rect{16, 40, 56, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The seed fixes the noise, so `previous` is the same on each run and `current` differs
        // only at the touched pixels.
        const Image previous = test::noise(c.size.width, c.size.height, 99);
        Image current = previous;
        for (Point p : c.changed) touch(current, p);
        EXPECT_EQ(difference_bounds(previous, current), c.bounds);
        EXPECT_EQ(changed_region(previous, current), c.region);
        // Same answer whatever the rows' padding on either side.
        test::StridedCopy a = test::strided_copy(previous, 5, 0x11);
        test::StridedCopy b = test::strided_copy(current, 9, 0x77);
        // Padding of 5 and 9 bytes filled with different values must not count, so the comparison
        // has to follow each view's own stride rather than compare whole buffers.
        EXPECT_EQ(changed_region(a.view, b.view), c.region);
    }
}

TEST(ChangedRegion, whole_frame_without_a_comparable_previous_frame) {
    const Image current = test::gradient(1920, 1080);
    const Image other_size = test::gradient(1840, 1035);
    const Rect whole{0, 0, 1920, 1080};
    // An empty view or a frame of another size cannot be compared, so the whole of `current`
    // counts as changed.
    EXPECT_EQ(changed_region(ImageView{}, current), whole);
    EXPECT_EQ(changed_region(other_size, current), whole);
}

TEST(ChangedRegion, pad_byte_differences_are_no_change) {
    const Image previous = test::noise(40, 30, 5);
    Image current = previous;
    // Bytes 3 of two pixels change, including the last pixel, yet no region is reported. Only the
    // later touch of byte 1 yields a block.
    current.mutable_view().pixel(7, 9)[3] ^= 0xFF;
    current.mutable_view().pixel(39, 29)[3] ^= 0x01;
    EXPECT_EQ(changed_region(previous, current), std::nullopt);
    touch(current, {20, 15});
    EXPECT_EQ(changed_region(previous, current), (Rect{16, 8, 8, 8}));
}

TEST(ChangedRegion, area_share_rule_is_inclusive_at_the_limit) {
    struct Case {
        Rect region;
        bool exceeds;
    };
    // 1920 × 648 = 1,244,160, exactly 60 % of 2,073,600, and is not an excess. Eight more rows,
    // 656, tip it over.
    const Case cases[] = {
        {{0, 0, 1920, 648}, false},  // exactly 60 %
        {{0, 0, 1920, 656}, true},
        {{0, 0, 8, 8}, false},
        {{0, 0, 1920, 1080}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exceeds_area_share(c.region, 1920, 1080, 0.6), c.exceeds) << c.region.height;
    }
}

TEST(ChangedRects, separate_changes_come_out_as_separate_exact_rectangles) {
    struct Case {
        const char* name;
        Size size;
        std::vector<Point> changed;
        std::size_t max_rects;
        std::vector<Rect> rects;  // in any order
    };
    // These expectations merge changes at y 10 and y 40 of nearly the same column into one
    // rectangle but keep y 10 and y 100 apart. With `max_rects` at 2, three changes become their
    // bounding box: 1000 − 10 + 1 = 991 wide and 700 − 10 + 1 = 691 high.
    const Case cases[] = {
        {"identical", {200, 100}, {}, 64, {}},
        {"one pixel", {1280, 800}, {{13, 21}}, 64, {{13, 21, 1, 1}}},
        {"two far apart, not one box over both",
         {1280, 800},
         {{10, 10}, {1200, 700}},
         64,
         {{10, 10, 1, 1}, {1200, 700, 1, 1}}},
        {"neighbouring blocks of one row join",
         {200, 100},
         {{30, 5}, {33, 6}},
         64,
         {{30, 5, 4, 2}}},
        {"a column of blocks joins downwards",
         {200, 200},
         {{40, 10}, {41, 40}},
         64,
         {{40, 10, 2, 31}}},
        {"blocks a row apart stay apart",
         {200, 200},
         {{40, 10}, {41, 100}},
         64,
         {{40, 10, 1, 1}, {41, 100, 1, 1}}},
        {"the last partial block", {61, 37}, {{60, 36}}, 64, {{60, 36, 1, 1}}},
        {"too many give their bounding box",
         {1280, 800},
         {{10, 10}, {500, 300}, {1000, 700}},
         2,
         {{10, 10, 991, 691}}},
    };
    // Reused across cases; the pad-byte test shows `changed_rects` replaces the contents of `out`
    // rather than appending.
    std::vector<Rect> out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Image previous = test::noise(c.size.width, c.size.height, 7);
        Image current = previous;
        for (Point p : c.changed) touch(current, p);
        changed_rects(previous, current, c.max_rects, out);
        // Sorted by row, then column, because the rectangles may come back in any order.
        std::vector<Rect> got = out;
        auto order = [](const Rect& a, const Rect& b) {
            return std::pair(a.y, a.x) < std::pair(b.y, b.x);
        };
        std::sort(got.begin(), got.end(), order);
        std::vector<Rect> want = c.rects;
        std::sort(want.begin(), want.end(), order);
        EXPECT_EQ(got, want);
    }
}

TEST(ChangedRects, a_change_in_the_pad_byte_alone_is_no_change) {
    const Image previous = test::noise(100, 100, 3);
    Image current = previous;
    current.mutable_view().pixel(50, 50)[3] ^= 0xFF;
    // Starts non-empty to prove a no-change result clears the vector.
    std::vector<Rect> out{{1, 1, 1, 1}};
    changed_rects(previous, current, 64, out);
    EXPECT_TRUE(out.empty());
}

// A page of "text": lines of dark strokes 13 rows apart on a light background, each line
// different; `first` is the number of the line at the top.
Image text_page(int width, int height, int first) {
    // Each line is 13 rows high, so a page with `first` raised by n is the old page shifted up by
    // 13·n rows. The line-dependent length and stroke pattern keep different lines from matching
    // each other.
    return test::painted(width, height, [&](int x, int y) {
        const int line = first + y / 13;
        const int row = y % 13;
        const bool ink = row >= 2 && row < 11 && x >= 4 && x < 4 + (line * 53) % (width - 8) &&
                         (x * (line % 7 + 2) + row * 3) % 5 == 0;
        return ink ? rgb(20, 20, 20) : rgb(250, 250, 245);
    });
}

TEST(VerticalMove, finds_scrolled_text_and_nothing_where_nothing_moved) {
    MoveScratch scratch;
    const Image before = text_page(320, 260, 0);
    const Rect whole{0, 0, 320, 260};
    struct Case {
        const char* what;
        Image after;
        Rect area;
        std::optional<VerticalMove> move;
    };
    Image redrawn = before;
    fill_rect(redrawn.mutable_view(), {0, 100, 320, 30}, rgb(0, 90, 200));
    // `VerticalMove` reads as {top, height, shift}: rows top … top+height−1 now hold what rows
    // top+shift … top+shift+height−1 held. For two lines up, 260 − 26 = 234 rows remain.
    const Case cases[] = {
        // Two lines up: rows 0 … 233 now hold what rows 26 … 259 held.
        {"scrolled up by two lines", text_page(320, 260, 2), whole, VerticalMove{0, 234, 26}},
        {"scrolled down by one line",
         [&] {
             Image down = text_page(320, 260, 0);
             // Shifts rows 0…246 down by 13, then blanks the top line, as a one-line scroll down
             // would.
             move_within(down.mutable_view(), {0, 0, 320, 247}, 0, 13);
             fill_rect(down.mutable_view(), {0, 0, 320, 13}, rgb(250, 250, 245));
             return down;
         }(),
         whole, VerticalMove{13, 247, -13}},
        // The source must lie in the area too: rows 26 … 129 from rows 52 … 155.
        {"within a part of the frame", text_page(320, 260, 2), Rect{0, 26, 320, 130},
         VerticalMove{26, 104, 26}},
        {"a band painted over, nothing moved", redrawn, whole, std::nullopt},
        {"the same picture", before, whole, std::nullopt},
        {"an area lower than the least band", text_page(320, 260, 2), Rect{0, 0, 320, 15},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto found = find_vertical_move(before, c.after, c.area, 16, scratch);
        ASSERT_EQ(found.has_value(), c.move.has_value());
        if (!found) continue;
        EXPECT_EQ(*found, *c.move);
        // What the move claims holds pixel for pixel.
        Image moved = before;
        // Replays the reported move on `before` by copying rows from top+shift to top, then checks
        // that band against `after` exactly.
        move_within(moved.mutable_view(),
                    {c.area.x, found->top + found->shift, c.area.width, found->height}, c.area.x,
                    found->top);
        EXPECT_TRUE(
            same_pixels(moved.view().sub({c.area.x, found->top, c.area.width, found->height}),
                        c.after.view().sub({c.area.x, found->top, c.area.width, found->height})));
    }
}

TEST(VerticalMove, a_stream_of_scrolls_takes_the_last_frames_digests_and_finds_the_same_moves) {
    // Each frame is the last one's `current`, unchanged, as a host's stream promises; the search
    // then digests only the new frame's rows. Side by side on a pool and alone, over the whole
    // frame and, for one step, over another area (where nothing can be taken).
    StripPool pool(2);
    // Runs the same steps once spread over a pool of two and once with no pool; both must agree
    // with a fresh search.
    for (StripPool* with : {&pool, static_cast<StripPool*>(nullptr)}) {
        MoveScratch streamed;
        const Rect whole{0, 0, 320, 260};
        const Rect part{0, 26, 320, 130};
        struct Step {
            int first;  // the new frame's top line
            Rect area;
        };
        const Step steps[] = {{2, whole}, {3, whole}, {5, part},
                              {6, whole}, {8, whole}, {8, whole}};
        Image previous = text_page(320, 260, 0);
        int previous_first = 0;
        find_vertical_move(text_page(320, 260, 1), previous, whole, 16, streamed, with);
        for (const Step& step : steps) {
            SCOPED_TRACE("line " + std::to_string(step.first));
            const Image current = text_page(320, 260, step.first);
            MoveScratch fresh;
            const auto expected = find_vertical_move(previous, current, step.area, 16, fresh);
            EXPECT_EQ(expected.has_value(), step.first != previous_first);
            // The final `true` lets the search take the stored digests of `previous`. On the
            // `part` step the area differs, so nothing can be taken.
            const auto found =
                find_vertical_move(previous, current, step.area, 16, streamed, with, true);
            EXPECT_EQ(found, expected);
            previous = current;
            previous_first = step.first;
        }
    }
}

TEST(VerticalMove, a_line_drawn_on_a_blank_page_or_frames_that_do_not_fit_are_no_move) {
    MoveScratch scratch;
    // A blank page gets one line drawn: blank rows occur everywhere and vote for nothing.
    const Image blank = test::painted(200, 200, [](int, int) { return rgb(255, 255, 255); });
    Image one_line = blank;
    fill_rect(one_line.mutable_view(), {10, 90, 120, 9}, rgb(0, 0, 0));
    // White rows match at every distance, so they cannot pick a shift, and the single drawn line
    // has no source to have moved from.
    EXPECT_FALSE(find_vertical_move(blank, one_line, {0, 0, 200, 200}, 16, scratch).has_value());
    // Frames of different sizes or an area outside the frame are no move either.
    const Image small = test::painted(100, 100, [](int, int) { return rgb(1, 1, 1); });
    EXPECT_FALSE(find_vertical_move(blank, small, {0, 0, 100, 100}, 16, scratch).has_value());
    // The area reaches x 250 on a 200-wide frame, so no move is reported.
    EXPECT_FALSE(find_vertical_move(blank, one_line, {150, 0, 100, 200}, 16, scratch).has_value());
}

}  // namespace
}  // namespace ondalume
