/*
 * Tests scaled_size, which derives a streamed size from a width limit, and scale, which resamples
 * a view into an Image. The cases cover truncated height arithmetic, a black/white edge that must
 * stay sharp, reading through a padded stride, exact copy at equal size, reuse of the destination
 * buffer, and refusal of empty sizes.
 */
#include <gtest/gtest.h>

#include "imaging/scale.hpp"
#include "tests/imaging/pixels.hpp"

namespace ondalume {
namespace {

TEST(Scale, streamed_size_follows_the_width_limit) {
    struct Case {
        Size source;
        int max_width;
        Size expected;
    };
    // Height is scaled by the same ratio as width and truncated: 1440 * 1920 / 2560 = 1080, 1080 *
    // 1840 / 1920 = 1035, 1600 * 2480 / 2560 = 1550. For 3001 x 1, 1 * 1280 / 3001 truncates to 0
    // and is raised to 1.
    const Case cases[] = {
        {{2560, 1440}, 1920, {1920, 1080}},  // "auto" on a QHD monitor
        {{1280, 720}, 1920, {1280, 720}},    // narrower than the limit: untouched
        {{1920, 1080}, 1920, {1920, 1080}},  // exactly the limit: untouched
        {{3840, 2160}, 0, {3840, 2160}},     // limit 0 never scales
        {{1920, 1080}, 1840, {1840, 1035}},  // after one slow send
        {{1366, 768}, 1280, {1280, 719}},    // 768 * 1280 / 1366 = 719.6, truncated
        {{3001, 1}, 1280, {1280, 1}},        // never below one row
        {{2560, 1600}, 2480, {2480, 1550}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scaled_size(c.source, c.max_width), c.expected)
            << c.source.width << "x" << c.source.height << " limit " << c.max_width;
    }
}

TEST(Scale, half_black_half_white_stays_so_after_scaling) {
    const Image source = test::painted(
        2560, 1440, [](int x, int) { return x < 1280 ? rgb(0, 0, 0) : rgb(255, 255, 255); });
    // Read through a padded copy as well: the scaler must honour the stride.
    test::StridedCopy padded = test::strided_copy(source, 16, 0x80);
    for (ImageView view : {source.view(), padded.view}) {
        // 1841 x 1035 gives a non-integer ratio, so source pixels do not line up with target
        // pixels.
        for (Size target : {Size{1920, 1080}, Size{1280, 720}, Size{1841, 1035}}) {
            Image out;
            scale(view, target, out);
            ASSERT_EQ(out.size(), target);
            const int middle = target.width / 2;
            for (int y : {0, target.height / 2, target.height - 1}) {
                for (int x = 0; x < target.width; ++x) {
                    const int level = out.view().pixel(x, y)[1];
                    // Two pixels on each side of the middle may blend; beyond them green must stay
                    // within 2 of pure black or white, in the first, middle and last rows.
                    if (x < middle - 2) {
                        ASSERT_LE(level, 2) << x << "," << y;
                    }
                    if (x > middle + 2) {
                        ASSERT_GE(level, 253) << x << "," << y;
                    }
                }
            }
        }
    }
}

TEST(Scale, same_size_copies_and_the_destination_buffer_is_reused) {
    const Image source = test::noise(300, 200);
    Image out;
    scale(source, {300, 200}, out);
    // At the source size the output is an exact copy of every pixel.
    EXPECT_TRUE(same_pixels(out, source));
    const std::uint8_t* buffer = out.data();
    scale(source, {150, 100}, out);
    // 150 x 100 fits in the 300 x 200 allocation, so out keeps its buffer; the mean level stays
    // within 2 of the source.
    EXPECT_EQ(out.data(), buffer);
    EXPECT_NEAR(test::mean_level(out), test::mean_level(source), 2.0);
}

TEST(Scale, refuses_empty_source_or_target) {
    const Image source = test::noise(30, 20);
    Image out;
    EXPECT_THROW(scale(ImageView{}, {10, 10}, out), ImagingError);
    // An empty source view or a target of zero width both throw ImagingError.
    EXPECT_THROW(scale(source, {0, 10}, out), ImagingError);
}

}  // namespace
}  // namespace ondalume
