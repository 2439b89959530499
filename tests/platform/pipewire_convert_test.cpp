// The conversion of every 32-bit layout a PipeWire producer may choose into the capture's BGRX.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/wayland/pipewire_stream.hpp"

namespace ondalume {
namespace {

using pipewire::PixelLayout;

struct LayoutCase {
    PixelLayout layout;
    // One pixel of R=0x11, G=0x22, B=0x33 (alpha or padding 0x44) as the layout lays it.
    std::array<std::uint8_t, 4> pixel;
};

TEST(PipeWireConversion, every_layout_becomes_bgrx_row_by_row_within_the_stride) {
    const LayoutCase cases[] = {
        {PixelLayout::bgrx, {0x33, 0x22, 0x11, 0x44}},
        {PixelLayout::bgra, {0x33, 0x22, 0x11, 0x44}},
        {PixelLayout::rgbx, {0x11, 0x22, 0x33, 0x44}},
        {PixelLayout::rgba, {0x11, 0x22, 0x33, 0x44}},
        {PixelLayout::xrgb, {0x44, 0x11, 0x22, 0x33}},
        {PixelLayout::argb, {0x44, 0x11, 0x22, 0x33}},
        {PixelLayout::xbgr, {0x44, 0x33, 0x22, 0x11}},
        {PixelLayout::abgr, {0x44, 0x33, 0x22, 0x11}},
    };
    constexpr int width = 3;
    constexpr int height = 2;
    constexpr int source_stride = width * 4 + 8;  // padding the conversion must skip
    constexpr int target_stride = width * 4 + 4;
    for (const LayoutCase& c : cases) {
        std::vector<std::uint8_t> source(source_stride * height, 0xEE);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                std::uint8_t* p = &source[y * source_stride + x * 4];
                for (int i = 0; i < 4; ++i) p[i] = c.pixel[i];
                // Each pixel's own red, so that a row or column mixed up shows.
                const int red_at = c.pixel[0] == 0x11   ? 0
                                   : c.pixel[1] == 0x11 ? 1
                                   : c.pixel[2] == 0x11 ? 2
                                                        : 3;
                p[red_at] = static_cast<std::uint8_t>(0x10 * y + x);
            }
        }
        std::vector<std::uint8_t> target(target_stride * height, 0x77);
        pipewire::convert_to_bgrx(c.layout, source.data(), source_stride, width, height,
                                  target.data(), target_stride);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const CapturedFrame frame{width, height, target_stride, target.data()};
                EXPECT_EQ(pixel_at(frame, x, y),
                          (Color{static_cast<std::uint8_t>(0x10 * y + x), 0x22, 0x33}))
                    << static_cast<int>(c.layout) << " at " << x << "," << y;
            }
            // The target's padding is left alone.
            for (int i = width * 4; i < target_stride; ++i) {
                EXPECT_EQ(target[y * target_stride + i], 0x77);
            }
        }
    }
}

}  // namespace
}  // namespace ondalume
