/*
 * Checks that frame_digest hashes only the visible bytes of each row, so buffers with the same
 * pixels but different strides or padding contents agree. It also checks that flipping one bit in
 * any of the four bytes of a single pixel changes the result. The expected 16-byte value is pinned
 * for a tiny hand-built frame, and every other case is compared against a digest computed here.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "imaging/digest.hpp"
#include "tests/imaging/pixels.hpp"

namespace ondalume {
namespace {

TEST(FrameDigest, is_blake2b_128_of_the_visible_bytes_row_by_row) {
    // 3 x 2 pixels holding the bytes 0..23, rows padded with 16 bytes of junk.
    std::vector<std::uint8_t> buffer(2 * 28, 0xAB);
    // Row 0 gets the bytes 0..11 at offsets 0..11 and row 1 gets 12..23 at offsets 28..39, so
    // reading the visible bytes row by row yields 0..23 in order.
    for (int i = 0; i < 12; ++i) {
        buffer[std::size_t(i)] = std::uint8_t(i);
        buffer[std::size_t(28 + i)] = std::uint8_t(12 + i);
    }
    const FrameDigest expected = {0x3c, 0x89, 0x71, 0x47, 0x08, 0x7a, 0x43, 0xcc,
                                  0x37, 0x20, 0x58, 0x2d, 0xf1, 0x83, 0xa4, 0xff};
    EXPECT_EQ(frame_digest({buffer.data(), 3, 2, 28}), expected);

    // The same 24 bytes with a stride of 12, meaning no padding at all, must give the pinned
    // value, so the 0xAB junk cannot enter the hash.
    std::vector<std::uint8_t> tight(24);
    std::iota(tight.begin(), tight.end(), 0);
    EXPECT_EQ(frame_digest({tight.data(), 3, 2, 12}), expected);
}

TEST(FrameDigest, changes_with_one_pixel_and_ignores_row_padding) {
    const Image frame = test::noise(1920, 108, 8);
    const FrameDigest digest = frame_digest(frame);
    test::StridedCopy padded_a = test::strided_copy(frame, 7, 0x00);
    test::StridedCopy padded_b = test::strided_copy(frame, 7, 0xFF);
    EXPECT_EQ(frame_digest(padded_a.view), digest);
    EXPECT_EQ(frame_digest(padded_b.view), digest);

    // Channel 3 is the pad byte, and the digest must change for it too, unlike same_pixels; (1919,
    // 107) is the frame's last pixel, so the hash has to reach its final byte.
    for (int channel = 0; channel < 4; ++channel) {
        Image changed = frame;
        changed.mutable_view().pixel(1919, 107)[channel] ^= 1;
        EXPECT_NE(frame_digest(changed), digest) << channel;
    }
}

}  // namespace
}  // namespace ondalume
