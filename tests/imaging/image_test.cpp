/*
 * Exercises Image and its views: buffer reuse on resize, clipping in sub, fill_rect and paste,
 * move_within with overlapping rectangles, deep copies, same_pixels, and bgrx_to_rgb. Each drawing
 * test starts from a fresh picture, runs one operation, and then checks every pixel against what
 * the local inside predicate says the operation should have touched. Several cases read through a
 * strided_copy so that code ignoring the stride would pick up padding bytes.
 */
#include <gtest/gtest.h>

#include "imaging/image.hpp"
#include "tests/imaging/pixels.hpp"

namespace ondalume {
namespace {

using test::painted;

// Half-open test: a pixel at x == right() or y == bottom() lies outside, which matches the clipped
// widths the cases expect.
bool inside(const Rect& r, int x, int y) {
    return x >= r.x && x < r.right() && y >= r.y && y < r.bottom();
}

TEST(Image, resize_reuses_its_buffer_until_it_must_grow) {
    // 64 x 48 and 48 x 64 are both 3072 pixels, so the second resize fits the first allocation and
    // the pointer must not change; 65 x 48 is 3120 pixels and forces growth.
    Image image(64, 48);
    const std::uint8_t* buffer = image.data();
    image.resize(10, 10);
    image.resize(48, 64);
    EXPECT_EQ(image.data(), buffer);
    EXPECT_EQ(image.size(), (Size{48, 64}));
    // After a resize the rows are tight: the stride is exactly width times four bytes.
    EXPECT_EQ(image.stride(), 48 * 4);
    image.resize(65, 48);
    EXPECT_GE(image.capacity(), 65u * 48u * 4u);
}

TEST(Image, sub_view_is_clipped_and_points_into_the_same_pixels) {
    Image image = test::gradient(40, 30);
    struct Case {
        Rect asked;
        Rect expected;
    };
    // The cases are inside, hanging off the top-left, and hanging off the bottom-right, plus one
    // starting exactly at the right edge. For example, {-4, -3, 10, 10} keeps x in 0..5 and y in
    // 0..6, giving {0, 0, 6, 7}; {35, 25, 10, 10} on 40 x 30 keeps a 5 x 5 corner.
    const Case cases[] = {
        {{5, 6, 10, 7}, {5, 6, 10, 7}},
        {{-4, -3, 10, 10}, {0, 0, 6, 7}},
        {{35, 25, 10, 10}, {35, 25, 5, 5}},
        {{40, 0, 5, 5}, {}},
    };
    for (const Case& c : cases) {
        ImageView sub = image.view().sub(c.asked);
        if (c.expected.empty()) {
            EXPECT_TRUE(sub.empty());
            continue;
        }
        EXPECT_EQ(sub.size(), (Size{c.expected.width, c.expected.height}));
        // A sub-view is a window, not a copy: it keeps the parent stride and its data points at
        // the clipped origin pixel inside the parent.
        EXPECT_EQ(sub.stride, image.stride());
        EXPECT_EQ(sub.data, image.view().pixel(c.expected.x, c.expected.y));
    }
}

TEST(Image, fill_rect_paints_exactly_the_clipped_area) {
    const Bgrx base = rgb(10, 20, 30);
    const Bgrx neutral = rgb(128, 128, 128);
    // The cases are inside, clipped at the top-left, clipped at the bottom-right, wholly outside
    // the 20 x 16 picture, and empty; the last two must leave every pixel at base.
    const Rect cases[] = {{3, 4, 5, 6}, {-2, -2, 5, 4}, {15, 10, 20, 20}, {30, 30, 4, 4}, {}};
    for (const Rect& area : cases) {
        Image image = painted(20, 16, [&](int, int) { return base; });
        fill_rect(image.mutable_view(), area, neutral);
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 20; ++x) {
                const Bgrx want = inside(area, x, y) ? neutral : base;
                const std::uint8_t* p = image.view().pixel(x, y);
                // Only red is compared, which is enough because base red 10 and neutral red 128
                // differ.
                ASSERT_EQ(p[2], want.r)
                    << "area " << area.x << "," << area.y << " at " << x << "," << y;
            }
        }
    }
}

TEST(Image, paste_places_a_tile_and_clips_it_to_the_canvas) {
    Image tile = test::gradient(6, 5);
    // The tile held with padded rows, as a decoder or a frame window might hand it over.
    test::StridedCopy padded = test::strided_copy(tile, 3, 0xEE);
    struct Case {
        int x, y;
    };
    // The cases are inside, clipped at the top-left, clipped at the bottom-right (12 + 6 = 18 >
    // 16), and wholly outside; uncovered canvas pixels must stay black.
    const Case cases[] = {{2, 3}, {-2, -1}, {12, 8}, {20, 20}};
    for (const Case& c : cases) {
        Image canvas = painted(16, 12, [](int, int) { return rgb(0, 0, 0); });
        paste(padded.view, canvas.mutable_view(), c.x, c.y);
        for (int y = 0; y < 12; ++y) {
            for (int x = 0; x < 16; ++x) {
                const bool covered = inside({c.x, c.y, 6, 5}, x, y);
                const std::uint8_t* got = canvas.view().pixel(x, y);
                // want stays null for uncovered pixels and is only dereferenced when covered is
                // true.
                const std::uint8_t* want = covered ? tile.view().pixel(x - c.x, y - c.y) : nullptr;
                for (int ch = 0; ch < 3; ++ch) {
                    ASSERT_EQ(got[ch], covered ? want[ch] : 0)
                        << "tile at " << c.x << "," << c.y << " pixel " << x << "," << y;
                }
            }
        }
    }
}

TEST(Image, move_within_copies_from_the_picture_as_it_stood_even_when_the_two_overlap) {
    const Image original = test::gradient(16, 12);
    struct Case {
        const char* what;
        Rect source;
        int x, y;
        bool moves;
    };
    const Case cases[] = {
        {"down by one, overlapping", {2, 2, 10, 6}, 2, 3, true},
        {"up by one, overlapping", {2, 3, 10, 6}, 2, 2, true},
        {"right by two in the same rows", {1, 4, 9, 3}, 3, 4, true},
        {"left by three, apart", {10, 0, 6, 5}, 0, 6, true},
        {"a source past the edge moves nothing", {10, 8, 7, 2}, 0, 0, false},
        {"a target past the edge moves nothing", {0, 0, 4, 4}, 13, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image image = original;
        move_within(image.mutable_view(), c.source, c.x, c.y);
        for (int y = 0; y < 12; ++y) {
            for (int x = 0; x < 16; ++x) {
                // Covered pixels must equal the source pixel from the untouched original, even
                // where source and target overlap. A move that read pixels it had already
                // overwritten would fail the one-row and two-column cases. The last two cases
                // expect the picture unchanged: a source running to x 17 or a target running to x
                // 17 on a 16-wide picture is refused whole, not clipped.
                const bool covered = c.moves && inside({c.x, c.y, c.source.width, c.source.height}, x, y);
                const std::uint8_t* want = covered ? original.view().pixel(c.source.x + x - c.x, c.source.y + y - c.y)
                                                   : original.view().pixel(x, y);
                const std::uint8_t* got = image.view().pixel(x, y);
                ASSERT_TRUE(got[0] == want[0] && got[1] == want[1] && got[2] == want[2])
                    << "pixel " << x << "," << y;
            }
        }
    }
}

TEST(Image, copies_are_independent_and_compare_by_colour_only) {
    Image original = test::gradient(9, 7);
    Image copy = original;
    // Copying duplicates the pixel buffer rather than sharing it.
    ASSERT_NE(copy.data(), original.data());
    EXPECT_TRUE(same_pixels(copy, original));
    // same_pixels ignores byte 3 of each pixel but sees byte 2, which is red in BGRX order.
    copy.data()[3] ^= 0xFF;  // the pad byte of the first pixel
    EXPECT_TRUE(same_pixels(copy, original));
    copy.data()[2] ^= 0x01;  // its red
    EXPECT_FALSE(same_pixels(copy, original));
}

TEST(Image, bgrx_to_rgb_writes_red_green_blue_in_that_order) {
    Image image = painted(3, 2, [](int x, int y) {
        return rgb(std::uint8_t(10 * x + y), std::uint8_t(100 + x), std::uint8_t(200 + y));
    });
    test::StridedCopy padded = test::strided_copy(image, 2, 0x55);
    std::vector<std::uint8_t> out;
    // Reads through 2 padding pixels per row of 0x55, yet the output is tight: 3 bytes per pixel
    // and no row padding, 18 bytes for 3 x 2.
    bgrx_to_rgb(padded.view, out);
    ASSERT_EQ(out.size(), 3u * 2u * 3u);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            const std::uint8_t* p = out.data() + (y * 3 + x) * 3;
            // Each pixel has distinct values; pixel (2, 1), for example, must come out as 21, 102,
            // 201.
            EXPECT_EQ(p[0], 10 * x + y);
            EXPECT_EQ(p[1], 100 + x);
            EXPECT_EQ(p[2], 200 + y);
        }
    }
}

}  // namespace
}  // namespace ondalume
