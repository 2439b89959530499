#include "imaging/indexed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/imaging/pixels.hpp"

namespace ondalume {
namespace {

bool same_colours(ImageView a, ImageView b) {
    if (a.width != b.width || a.height != b.height) return false;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            const std::uint8_t* p = a.pixel(x, y);
            const std::uint8_t* q = b.pixel(x, y);
            if (p[0] != q[0] || p[1] != q[1] || p[2] != q[2]) return false;
        }
    }
    return true;
}

// A terminal-like glyph: dark strokes on a light cell.
Bgrx glyph(int x, int y) {
    return ((x * 7 + y * 3) % 5 == 0 || x == y % 6) ? rgb(20, 20, 20) : rgb(250, 250, 245);
}

TEST(IndexedCoding, round_trips_exactly_and_stays_small_for_few_colours) {
    struct Case {
        const char* what;
        int width, height;
        std::function<Bgrx(int, int)> paint;
        std::size_t max_bytes;  // what the coding may take at most for this picture
    };
    const Case cases[] = {
        {"one colour is one run", 300, 200, [](int, int) { return rgb(1, 2, 3); }, 1 + 3 + 4},
        {"a glyph cell, packed a bit to the pixel", 9, 15, glyph, 1 + 6 + 2 * 15},
        {"five colours, packed four bits to the pixel", 7, 3,
         [](int x, int y) { return rgb(std::uint8_t((x + y) % 5 * 50), 0, 0); }, 1 + 15 + 4 * 3},
        {"two colours in stripes", 64, 64,
         [](int x, int) { return x % 2 ? rgb(0, 0, 0) : rgb(255, 255, 255); }, 1 + 6 + 64 * 64},
        {"256 colours, the most the format holds", 256, 4,
         [](int x, int) { return rgb(std::uint8_t(x), std::uint8_t(x), 7); }, 1 + 768 + 1024 * 2},
        {"a single pixel", 1, 1, [](int, int) { return rgb(9, 8, 7); }, 5},
        {"a run longer than a run word holds", 5000, 4000, [](int, int) { return rgb(4, 4, 4); },
         1 + 3 + 2 * 5},
    };
    IndexedScratch scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Image picture = test::painted(c.width, c.height, c.paint);
        std::vector<std::uint8_t> coded{0xEE};  // appended after what is there
        const auto form = encode_indexed(picture, 256, 1 << 30, scratch, coded);
        ASSERT_TRUE(form.has_value());
        EXPECT_EQ(coded.front(), 0xEE);
        EXPECT_LE(coded.size() - 1, c.max_bytes);
        Image back(c.width, c.height);
        if (*form == IndexedForm::runs) {
            decode_indexed(std::span(coded).subspan(1), back.mutable_view());
        } else {
            decode_packed(std::span(coded).subspan(1), back.mutable_view());
        }
        EXPECT_TRUE(same_colours(picture, back));
        EXPECT_EQ(back.view().pixel(c.width - 1, c.height - 1)[3], 0xFF);
    }
}

TEST(IndexedCoding, declines_too_many_colours_or_too_many_bytes_and_leaves_the_buffer_alone) {
    IndexedScratch scratch;
    const Image noisy = test::painted(
        32, 32, [](int x, int y) { return rgb(std::uint8_t(x * 8), std::uint8_t(y * 8), 0); });
    std::vector<std::uint8_t> out{1, 2, 3};
    EXPECT_FALSE(encode_indexed(noisy, 64, 1 << 20, scratch, out));
    EXPECT_FALSE(encode_indexed(test::painted(64, 64, glyph), 64, 20, scratch, out));
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(encode_indexed(noisy, 256, 1 << 20, scratch, out));  // 1024 colours
}

TEST(IndexedCoding, refuses_hostile_data_with_a_clear_error) {
    // A 4 x 2 rectangle; b = 1 bit of colour for a two-colour palette.
    const std::vector<std::uint8_t> good = {1, 0, 0, 0, 255, 255, 255, (3 << 1) | 0, (3 << 1) | 1};
    {
        Image out(4, 2);
        decode_indexed(good, out.mutable_view());
        EXPECT_EQ(out.view().pixel(3, 0)[0], 0);
        EXPECT_EQ(out.view().pixel(0, 1)[0], 255);
    }
    struct Case {
        const char* what;
        std::vector<std::uint8_t> data;
    };
    const Case cases[] = {
        {"nothing", {}},
        {"a palette cut short", {1, 0, 0, 0, 255}},
        {"a colour beyond the palette", {2, 0, 0, 0, 1, 1, 1, 2, 2, 2, (7 << 2) | 3}},
        {"runs stopping short of the last pixel", {1, 0, 0, 0, 255, 255, 255, (3 << 1)}},
        {"a run past the last pixel", {1, 0, 0, 0, 255, 255, 255, (3 << 1), (4 << 1)}},
        {"a run number of six bytes", {0, 1, 2, 3, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
        {"a run of four thousand million pixels", {0, 1, 2, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {"a run number cut off", {0, 1, 2, 3, 0x87}},
        {"a byte after the last run", {0, 1, 2, 3, 7, 0}},
    };
    for (const Case& c : cases) {
        Image out(4, 2);
        try {
            decode_indexed(c.data, out.mutable_view());
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const ImagingError& error) {
            EXPECT_STREQ(error.what(), "Imagem indexada inválida") << c.what;
        }
    }
}

TEST(PackedCoding, refuses_hostile_data_with_a_clear_error) {
    // A 4 x 2 rectangle of three colours: two bits a pixel, one byte a row.
    const std::vector<std::uint8_t> good = {2, 0, 0, 0, 9, 9, 9, 255, 255, 255, 0b00011000,
                                            0b10100101};
    Image decoded(4, 2);
    decode_packed(good, decoded.mutable_view());
    EXPECT_EQ(decoded.view().pixel(0, 0)[0], 0);
    EXPECT_EQ(decoded.view().pixel(1, 0)[0], 9);
    EXPECT_EQ(decoded.view().pixel(2, 0)[0], 255);
    EXPECT_EQ(decoded.view().pixel(0, 1)[0], 255);
    EXPECT_EQ(decoded.view().pixel(3, 1)[0], 9);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> data;
    };
    const Case cases[] = {
        {"nothing", {}},
        {"a row short", {2, 0, 0, 0, 9, 9, 9, 255, 255, 255, 0b00011000}},
        {"a byte too many", {2, 0, 0, 0, 9, 9, 9, 255, 255, 255, 0, 0, 0}},
        {"a colour beyond the palette", {2, 0, 0, 0, 9, 9, 9, 255, 255, 255, 0b11000000, 0}},
        {"a palette cut short", {200, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        Image out(4, 2);
        try {
            decode_packed(c.data, out.mutable_view());
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const ImagingError& error) {
            EXPECT_STREQ(error.what(), "Imagem indexada inválida") << c.what;
        }
    }
}

}  // namespace
}  // namespace ondalume
