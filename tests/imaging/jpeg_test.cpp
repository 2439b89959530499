/*
 * Tests JpegEncoder and JpegDecoder against pictures from the shared pixel helpers. It checks
 * round-trip error bounds and the chroma subsampling chosen by quality, growth in size with
 * quality, that a window and a copy encode to the same bytes, progressive output, refusal of bad
 * arguments, refusal of damaged or corrupted data, and the decoder's pixel limit. Local helpers
 * walk the marker segments after SOI to find the start-of-frame segment, so tests can check the
 * frame type and rewrite the declared size.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/jpeg.hpp"
#include "tests/imaging/pixels.hpp"

namespace ondalume {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encode_copy(JpegEncoder& encoder, ImageView image, int quality,
                  JpegMode mode = JpegMode::baseline) {
    // Copies the returned range into an owned vector, which the tests keep and compare across
    // later encodes.
    auto jpeg = encoder.encode(image, quality, mode);
    return Bytes(jpeg.begin(), jpeg.end());
}

// The start-of-frame marker of a JPEG (0xC0 baseline, 0xC2 progressive), walking the segments.
int frame_marker(const Bytes& jpeg) {
    // Starts past the two SOI bytes and stops at the first byte that is not 0xFF. The length field
    // counts itself but not the two marker bytes, hence the 2 added on each step. C4 (Huffman
    // tables), C8 and CC (arithmetic conditioning) share the range but are not frames.
    std::size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF) {
        const int marker = jpeg[i + 1];
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            return marker;
        }
        i += 2 + (std::size_t(jpeg[i + 2]) << 8 | jpeg[i + 3]);
    }
    return -1;
}

// Offset of the two-byte height field of the start-of-frame segment.
std::size_t frame_size_offset(const Bytes& jpeg) {
    // Height sits after the marker (2 bytes), length (2) and sample precision (1), so it is at i +
    // 5 and width follows at i + 7. Returning 0 means not found, since offset 0 holds SOI.
    std::size_t i = 2;
    while (i + 4 <= jpeg.size()) {
        const int marker = jpeg[i + 1];
        if (marker == 0xC0 || marker == 0xC2) return i + 5;
        i += 2 + (std::size_t(jpeg[i + 2]) << 8 | jpeg[i + 3]);
    }
    return 0;
}

// Gives the message of the ImagingError thrown, or an empty string when decoding succeeds.
std::string error_of(JpegDecoder& decoder, const Bytes& jpeg) {
    Image out;
    try {
        decoder.decode(jpeg, out);
    } catch (const ImagingError& e) {
        return e.what();
    }
    return "";
}

TEST(Jpeg, round_trip_stays_close_and_subsampling_follows_quality) {
    const Image source = test::gradient(203, 117);  // not a multiple of any block size
    struct Case {
        int quality;
        ChromaSubsampling subsampling;
        double max_mean_error;
    };
    // Subsampling switches between 59 and 60: below 60 chroma is halved both ways (4:2:0), from 60
    // it is kept whole (4:4:4). The allowed mean error tightens as quality rises.
    const Case cases[] = {
        {40, ChromaSubsampling::s420, 3.0}, {59, ChromaSubsampling::s420, 2.5},
        {60, ChromaSubsampling::s444, 2.0}, {72, ChromaSubsampling::s444, 2.0},
        {92, ChromaSubsampling::s444, 1.0},
    };
    JpegEncoder encoder;
    JpegDecoder decoder;
    // One output image is reused across all cases, so each decode must resize it to the new frame.
    Image decoded;
    for (const Case& c : cases) {
        const Bytes jpeg = encode_copy(encoder, source, c.quality);
        EXPECT_EQ(frame_marker(jpeg), 0xC0) << c.quality;
        EXPECT_EQ(decoder.header(jpeg).subsampling, c.subsampling) << c.quality;
        EXPECT_EQ(decoder.decode(jpeg, decoded), (Size{203, 117}));
        EXPECT_LT(test::mean_abs_diff(source, decoded), c.max_mean_error) << c.quality;
        // The decoder writes 0xFF into the pad byte of each pixel.
        EXPECT_EQ(decoded.data()[3], 0xFF);  // opaque pad byte
    }
}

TEST(Jpeg, higher_quality_costs_more_bytes) {
    // Noise leaves the encoder little to discard, so each step up in quality must strictly add
    // bytes.
    const Image source = test::noise(160, 120);
    JpegEncoder encoder;
    std::size_t previous = 0;
    for (int quality : {40, 60, 72, 92}) {
        const std::size_t size = encoder.encode(source, quality).size();
        EXPECT_GT(size, previous) << quality;
        previous = size;
    }
}

TEST(Jpeg, encoding_a_window_equals_encoding_a_copy_of_it) {
    const Image frame = test::noise(320, 200, 7);
    const Rect tile{40, 24, 96, 64};
    Image crop;
    // crop holds the 96 x 64 tile with tight rows, while the window keeps the frame's 1280-byte
    // stride. Identical output shows the encoder reads by stride and is deterministic across
    // calls.
    crop.assign(frame.view().sub(tile));
    JpegEncoder encoder;
    for (int quality : {50, 72}) {
        const Bytes from_window = encode_copy(encoder, frame.view().sub(tile), quality);
        const Bytes from_copy = encode_copy(encoder, crop, quality);
        EXPECT_EQ(from_window, from_copy) << quality;
    }
}

TEST(Jpeg, progressive_mode_writes_a_progressive_frame) {
    const Image source = test::gradient(64, 48);
    JpegEncoder encoder;
    JpegDecoder decoder;
    const Bytes jpeg = encode_copy(encoder, source, 72, JpegMode::progressive);
    EXPECT_EQ(frame_marker(jpeg), 0xC2);
    Image decoded;
    EXPECT_EQ(decoder.decode(jpeg, decoded), (Size{64, 48}));
    EXPECT_LT(test::mean_abs_diff(source, decoded), 2.0);
}

TEST(Jpeg, encoder_refuses_empty_images_and_bad_quality) {
    JpegEncoder encoder;
    const Image source = test::gradient(8, 8);
    EXPECT_THROW(encoder.encode(ImageView{}, 72), ImagingError);
    // Quality must lie in 1..100: 0 and 101 throw and 1 is accepted.
    EXPECT_THROW(encoder.encode(source, 0), ImagingError);
    EXPECT_THROW(encoder.encode(source, 101), ImagingError);
    EXPECT_NO_THROW(encoder.encode(source, 1));
    // The smallest picture fits the encoder's buffer in both modes.
    const Image pixel = test::noise(1, 1);
    for (JpegMode mode : {JpegMode::progressive, JpegMode::baseline}) {
        // A fresh encoder per mode, so each 1 x 1 encode starts without buffers left by larger
        // pictures.
        JpegEncoder fresh;
        EXPECT_NO_THROW(fresh.encode(pixel, 92, mode));
        EXPECT_NO_THROW(fresh.encode(pixel, 40, mode));
    }
}

TEST(Jpeg, decoder_refuses_damaged_data) {
    JpegEncoder encoder;
    const Bytes good = encode_copy(encoder, test::noise(64, 64), 72);
    const std::string text = "certainly not a JPEG";
    // Empty input, text, SOI alone, the headers cut at 200 bytes, and half the stream: all must
    // give the same message.
    const Bytes cases[] = {
        {},
        Bytes(text.begin(), text.end()),
        Bytes(good.begin(), good.begin() + 2),
        Bytes(good.begin(), good.begin() + 200),
        Bytes(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2)),
    };
    JpegDecoder decoder;
    for (const Bytes& bad : cases) {
        EXPECT_EQ(error_of(decoder, bad), "Imagem JPEG inválida") << bad.size() << " bytes";
    }
    // The decoder still works after refusing.
    EXPECT_EQ(error_of(decoder, good), "");
}

TEST(Jpeg, decoder_survives_corruption_anywhere) {
    JpegEncoder encoder;
    const Bytes good = encode_copy(encoder, test::noise(48, 40, 3), 60);
    JpegDecoder decoder;
    Image out;
    std::uint32_t seed = 12345;
    // 400 rounds, each flipping 3 bytes chosen by a linear congruential generator. XOR with 1..255
    // guarantees each chosen byte really changes. A round passes by throwing ImagingError or by
    // succeeding within JPEG_MAX_PIXELS with out resized to match; any other exception fails the
    // test.
    for (int round = 0; round < 400; ++round) {
        Bytes bad = good;
        for (int k = 0; k < 3; ++k) {
            seed = seed * 1664525u + 1013904223u;
            bad[(seed >> 8) % bad.size()] ^= std::uint8_t(1 + (seed >> 24) % 255);
        }
        try {
            Size size = decoder.decode(bad, out);
            EXPECT_LE(std::int64_t{size.width} * size.height, JPEG_MAX_PIXELS);
            EXPECT_EQ(out.size(), size);
        } catch (const ImagingError&) {
        }
    }
}

TEST(Jpeg, decoder_refuses_pictures_over_its_pixel_limit_before_decoding) {
    JpegEncoder encoder;
    const Bytes small = encode_copy(encoder, test::gradient(100, 50), 72);

    // The limit is inclusive: the 5000-pixel picture is refused by a decoder allowing 4999 and
    // accepted by one allowing 5000.
    JpegDecoder strict(100 * 50 - 1);
    EXPECT_EQ(error_of(strict, small), "Imagem JPEG grande demais");
    JpegDecoder exact(100 * 50);
    EXPECT_EQ(error_of(exact, small), "");

    // A header claiming 65000 x 65000 pixels in a few hundred bytes.
    Bytes bomb = small;
    const std::size_t at = frame_size_offset(bomb);
    ASSERT_NE(at, 0u);
    bomb[at] = 0xFD;  // height 0xFDE8 = 65000
    bomb[at + 1] = 0xE8;
    bomb[at + 2] = 0xFD;  // width
    bomb[at + 3] = 0xE8;
    JpegDecoder decoder;
    // The rewritten frame claims 4225 million pixels, and header() alone must reject it.
    EXPECT_THROW(decoder.header(bomb), ImagingError);
    EXPECT_EQ(error_of(decoder, bomb), "Imagem JPEG grande demais");
    Image out;
    EXPECT_THROW(decoder.decode(bomb, out), ImagingError);
    // Capacity 0 shows the refusal came before out was given any pixel memory.
    EXPECT_EQ(out.capacity(), 0u);  // refused before any pixel memory was taken
}

}  // namespace
}  // namespace ondalume
