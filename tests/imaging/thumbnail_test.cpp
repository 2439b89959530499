/*
 * Checks the thumbnail pipeline. thumbnail_crop picks the centred 16:9 rectangle of a screen
 * image, and lanczos_resize scales an image to a target size. make_thumbnail and render_thumbnail
 * produce a darkened, blurred 480 by 270 picture, and make_thumbnail returns it as JPEG bytes. The
 * JPEG is decoded back with JpegDecoder so its levels can be compared with the source.
 */
#include <gtest/gtest.h>

#include "imaging/jpeg.hpp"
#include "imaging/thumbnail.hpp"
#include "tests/imaging/pixels.hpp"

namespace ondalume {
namespace {

TEST(Thumbnail, crop_keeps_the_centred_16_by_9_band) {
    struct Case {
        Size source;
        Rect band;
    };
    // Traced examples: 1920x1200 keeps full width with height 1920*9/16 = 1080 and top
    // (1200-1080)/2 = 60. 2560x1080 gets width 1920 and left 320. 1000x1000 gets height 562 (562.5
    // rounded down) and top 219. The 1-pixel cases still yield a 1x1 band, and zero width yields
    // an empty Rect.
    const Case cases[] = {
        {{1920, 1200}, {0, 60, 1920, 1080}},
        {{1280, 720}, {0, 0, 1280, 720}},
        {{2560, 1080}, {320, 0, 1920, 1080}},
        {{1000, 1000}, {0, 219, 1000, 562}},
        {{17, 9}, {0, 0, 16, 9}},
        {{100, 1}, {49, 0, 1, 1}},
        {{1, 100}, {0, 49, 1, 1}},
        {{0, 100}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thumbnail_crop(c.source), c.band) << c.source.width << "x" << c.source.height;
    }
}

TEST(Thumbnail, lanczos_keeps_flat_areas_flat_and_edges_in_place) {
    // The left half is one flat colour and the right half another, so the source edge sits at x =
    // 480, half the width.
    const Image source = test::painted(
        960, 540, [](int x, int) { return x < 480 ? rgb(40, 80, 120) : rgb(220, 200, 180); });
    for (Size target : {Size{480, 270}, Size{1200, 675}, Size{333, 187}}) {
        Image out;
        lanczos_resize(source, target, out);
        ASSERT_EQ(out.size(), target);
        // The edge stays at half the width after scaling, whatever the target size.
        const int edge = target.width / 2;
        for (int y : {0, target.height - 1}) {
            const std::uint8_t* left = out.view().pixel(0, y);
            const std::uint8_t* right = out.view().pixel(target.width - 1, y);
            // Byte 2 of a pixel holds the first rgb argument and byte 0 the third, as these checks
            // read them.
            EXPECT_EQ(left[2], 40);
            EXPECT_EQ(left[0], 120);
            EXPECT_EQ(right[2], 220);
            EXPECT_EQ(right[0], 180);
            // Six pixels from the edge, green must be within one level of the flat value. Any
            // spreading of the edge by the resize has to stay narrower than that.
            EXPECT_NEAR(out.view().pixel(edge - 6, y)[1], 80, 1);
            EXPECT_NEAR(out.view().pixel(edge + 6, y)[1], 200, 1);
        }
    }
}

TEST(Thumbnail, is_a_darkened_blurred_480_by_270_progressive_jpeg) {
    const Image screen = test::noise(1920, 1080, 4);
    const auto jpeg = make_thumbnail(screen);
    ASSERT_TRUE(jpeg.has_value());
    // Progressive: a start-of-frame 2 marker right in the header area.
    bool progressive = false;
    // Only the first 2048 bytes are scanned, and the i + 1 bound keeps the two-byte read inside
    // the buffer.
    for (std::size_t i = 0; i + 1 < std::min<std::size_t>(jpeg->size(), 2048); ++i) {
        progressive |= (*jpeg)[i] == 0xFF && (*jpeg)[i + 1] == 0xC2;
    }
    EXPECT_TRUE(progressive);

    JpegDecoder decoder;
    Image thumb;
    ASSERT_EQ(decoder.decode(*jpeg, thumb), (Size{480, 270}));
    const double source_mean = test::mean_level(screen);
    // The thumbnail's mean level should be 0.68 of the source's, within 3 levels.
    EXPECT_NEAR(test::mean_level(thumb), source_mean * 0.68, 3.0);
    // Blurred: neighbouring pixels of pure noise end up nearly equal.
    double neighbour_gap = 0;
    // Row 135 is the middle row of 270. Without blur, neighbouring noise pixels would differ far
    // more than 3 levels on average.
    for (int x = 0; x + 1 < 480; ++x) {
        neighbour_gap +=
            std::abs(int(thumb.view().pixel(x, 135)[1]) - thumb.view().pixel(x + 1, 135)[1]);
    }
    EXPECT_LT(neighbour_gap / 479, 3.0);
}

TEST(Thumbnail, leaves_out_what_the_crop_removes_and_scales_brightness) {
    // 1920 x 1200: the 60-row red bands at top and bottom fall outside the 16:9 band.
    const Image screen = test::painted(1920, 1200, [](int, int y) {
        return (y < 60 || y >= 1140) ? rgb(255, 0, 0) : rgb(100, 200, 50);
    });
    Image thumb;
    ASSERT_TRUE(render_thumbnail(screen, thumb));
    ASSERT_EQ(thumb.size(), (Size{480, 270}));
    // Rows 0 and 269 lie next to where the red bands were cut off. Exact values there show that no
    // red leaked into the resize or the blur.
    for (int y : {0, 135, 269}) {
        for (int x : {0, 240, 479}) {
            const std::uint8_t* p = thumb.view().pixel(x, y);
            EXPECT_EQ(p[2], 68);   // 100 * 0.68
            EXPECT_EQ(p[1], 136);  // 200 * 0.68
            EXPECT_EQ(p[0], 34);   // 50 * 0.68
        }
    }
}

TEST(Thumbnail, nothing_for_an_empty_picture) {
    // A default ImageView and a zero-width image both give no thumbnail, not an empty one.
    EXPECT_FALSE(make_thumbnail(ImageView{}).has_value());
    Image zero(0, 10);
    EXPECT_FALSE(make_thumbnail(zero).has_value());
}

}  // namespace
}  // namespace ondalume
