/*
 * Tests the indexed codings. encode_indexed chooses between a run form and a packed form and
 * reports which one it used. decode_indexed and decode_packed read those two forms back.
 * pack_with_palette and decode_with_palette code pixels against a palette held by both sides, with
 * the palette sent apart from the bits. Every encoder appends after existing bytes and leaves the
 * buffer unchanged when it declines, and every decoder rejects malformed data with an ImagingError
 * carrying one fixed message.
 */
#include "imaging/indexed.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/imaging/pixels.hpp"

namespace ondalume {
namespace {

// Compares only the first three bytes of each pixel, so the pad byte never matters; differing
// sizes give false.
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
    // Only two colours ever occur, which lets the coding use one bit per pixel.
    return ((x * 7 + y * 3) % 5 == 0 || x == y % 6) ? rgb(20, 20, 20) : rgb(250, 250, 245);
}

TEST(IndexedCoding, round_trips_exactly_and_stays_small_for_few_colours) {
    struct Case {
        const char* what;
        int width, height;
        std::function<Bgrx(int, int)> paint;
        std::size_t max_bytes;  // what the coding may take at most for this picture
    };
    // The budgets follow the layout the hand-written data below shows: one byte holding the colour
    // count minus one, three bytes per colour, then the pixel data. For example, the 9 x 15 glyph
    // has 9 one-bit pixels per row, which rounds up to 2 bytes, so it gets 1 + 6 + 2 * 15. Five
    // colours jump to four bits, so 7 pixels take 4 bytes a row, giving 1 + 15 + 4 * 3.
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
        // The leading 0xEE proves the encoder appends rather than overwriting or clearing the
        // buffer.
        std::vector<std::uint8_t> coded{0xEE};  // appended after what is there
        // Up to 256 colours and a byte limit of 1 << 30, high enough that only the colour count
        // could make it decline; the returned form selects the matching decoder.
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
        // The decoder fills the pad byte with 0xFF right up to the last pixel.
        EXPECT_EQ(back.view().pixel(c.width - 1, c.height - 1)[3], 0xFF);
    }
}

TEST(IndexedCoding, declines_too_many_colours_or_too_many_bytes_and_leaves_the_buffer_alone) {
    IndexedScratch scratch;
    const Image noisy = test::painted(
        32, 32, [](int x, int y) { return rgb(std::uint8_t(x * 8), std::uint8_t(y * 8), 0); });
    std::vector<std::uint8_t> out{1, 2, 3};
    // The 32 x 32 ramp has 32 red levels times 32 green levels, so it exceeds 64 colours. The
    // glyph has two colours but cannot fit in 20 bytes.
    EXPECT_FALSE(encode_indexed(noisy, 64, 1 << 20, scratch, out));
    EXPECT_FALSE(encode_indexed(test::painted(64, 64, glyph), 64, 20, scratch, out));
    // Neither refusal may leave partial output behind.
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(encode_indexed(noisy, 256, 1 << 20, scratch, out));  // 1024 colours
}

TEST(IndexedCoding, refuses_hostile_data_with_a_clear_error) {
    // A 4 x 2 rectangle; b = 1 bit of colour for a two-colour palette.
    const std::vector<std::uint8_t> good = {1, 0, 0, 0, 255, 255, 255, (3 << 1) | 0, (3 << 1) | 1};
    {
        Image out(4, 2);
        // Two runs of four pixels each: pixel (3, 0) is the last one with colour 0 and (0, 1) is
        // the first with colour 1. This shows that a run word holds the length minus one above b
        // bits of colour index.
        decode_indexed(good, out.mutable_view());
        EXPECT_EQ(out.view().pixel(3, 0)[0], 0);
        EXPECT_EQ(out.view().pixel(0, 1)[0], 255);
    }
    struct Case {
        const char* what;
        std::vector<std::uint8_t> data;
    };
    // Each case breaks one rule: the palette length, an index at or past the palette size, run
    // lengths that do not add up to exactly 8 pixels, a run word that is too long, too large or
    // cut off, or bytes left after the last pixel. With a one-colour palette the index takes no
    // bits, so a run word of 7 alone covers all 8 pixels.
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
        // Accepting is a failure; any other exception type propagates out of the test.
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
    // Fields are read from the most significant bit first. 0b00011000 is 00, 01, 10, 00, giving 0,
    // 9, 255, 0, and 0b10100101 gives 255, 255, 9, 9. Each row starts on a fresh byte.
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
    // Two bytes of pixels are exactly right here, so one or three bytes are refused. A first field
    // of 0b11 names a fourth colour. A count byte of 200 promises 201 colours, which would need
    // 603 palette bytes.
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

TEST(PaletteCoding, packs_against_a_palette_both_sides_hold_without_padding) {
    // The palette in the order it was sent: light first, as the first glyph began with it.
    const std::vector<std::uint32_t> palette = {0xFAFAF5, 0x141414};
    const std::vector<std::uint8_t> head = {1, 0xFA, 0xFA, 0xF5, 0x14, 0x14, 0x14};
    const Image cell = test::painted(12, 13, glyph);
    std::vector<std::uint8_t> coded{0xEE};
    ASSERT_TRUE(pack_with_palette(cell, palette, coded));
    EXPECT_EQ(coded.front(), 0xEE);
    // 156 bits round up to 20 bytes; padding each 12-bit row to whole bytes would take 26.
    EXPECT_EQ(coded.size() - 1, 20u) << "12 x 13 pixels at a bit each, rows not padded";
    Image back(12, 13);
    decode_with_palette(head, std::span(coded).subspan(1), back.mutable_view());
    EXPECT_TRUE(same_colours(cell, back));

    // Four colours take two bits a pixel.
    const std::vector<std::uint32_t> four = {0x000000, 0x0000FF, 0x00FF00, 0xFF0000};
    const std::vector<std::uint8_t> four_head = {3, 0, 0, 0, 0, 0, 0xFF, 0, 0xFF, 0, 0xFF, 0, 0};
    const Image stripes = test::painted(5, 3, [](int x, int y) {
        const std::uint8_t level = (x + y) % 2 ? 0xFF : 0;
        // The pixels use only black, full blue and full red, so the palette's green entry stays
        // unused while the count still calls for two bits.
        return (x + y) % 4 == 3 ? rgb(level, 0, 0) : rgb(0, 0, (x + y) % 4 == 1 ? level : 0);
    });
    std::vector<std::uint8_t> packed;
    ASSERT_TRUE(pack_with_palette(stripes, four, packed));
    EXPECT_EQ(packed.size(), 4u);  // 15 pixels x 2 bits
    Image stripes_back(5, 3);
    decode_with_palette(four_head, packed, stripes_back.mutable_view());
    EXPECT_TRUE(same_colours(stripes, stripes_back));

    // A colour the palette lacks: nothing is appended.
    const Image other = test::painted(4, 4, [](int x, int) { return x ? rgb(250, 250, 245) : rgb(1, 2, 3); });
    std::vector<std::uint8_t> untouched{7};
    EXPECT_FALSE(pack_with_palette(other, palette, untouched));
    EXPECT_EQ(untouched, std::vector<std::uint8_t>{7});

    // Hostile data: a wrong length, a number past the palette, a cut-short head.
    Image out(12, 13);
    // One byte short of the 20 the 12 x 13 cell needs.
    const std::vector<std::uint8_t> short_bits(19, 0);
    EXPECT_THROW(decode_with_palette(head, short_bits, out.mutable_view()), ImagingError);
    const std::vector<std::uint8_t> three_head = {2, 1, 1, 1, 2, 2, 2, 3, 3, 3};
    // Three colours take two bits, so 39 bytes is the right length; all ones make every index 3,
    // one past the palette.
    const std::vector<std::uint8_t> index_three(std::size_t((12 * 13 * 2 + 7) / 8), 0xFF);
    EXPECT_THROW(decode_with_palette(three_head, index_three, out.mutable_view()), ImagingError);
    // The head declares two colours but holds only one, so decoding fails even though the bits are
    // valid.
    const std::vector<std::uint8_t> cut_head = {1, 0xFA, 0xFA, 0xF5};
    EXPECT_THROW(decode_with_palette(cut_head, std::span(coded).subspan(1), out.mutable_view()),
                 ImagingError);
}

}  // namespace
}  // namespace ondalume
