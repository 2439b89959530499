#pragma once
// JPEG encoding and decoding of BGRX pixels with TurboJPEG.
//
// Both classes keep one TurboJPEG handle and their buffers for their whole life, so a stream that
// reuses one encoder (host) or one decoder (controller) stops allocating once warm. TurboJPEG's
// library itself still takes a few small blocks per image for its own bookkeeping; none of them
// scale with the picture. An instance is used by one thread at a time.
//
// Errors: ImagingError (image.hpp) with a Portuguese message that the caller may show as the reason
// a connection ended.

#include <cstddef>
#include <cstdint>
#include <span>

#include "imaging/image.hpp"

namespace ondalume {

enum class ChromaSubsampling { s444, s420, other };

// The screen stream keeps full colour resolution from quality 60 up (text stays crisp) and halves
// it in both directions below, where the stream is already trading detail for speed.
inline constexpr int FULL_CHROMA_MIN_QUALITY = 60;
inline ChromaSubsampling subsampling_for_quality(int quality) {
    return quality >= FULL_CHROMA_MIN_QUALITY ? ChromaSubsampling::s444 : ChromaSubsampling::s420;
}

enum class JpegMode {
    // Sequential JPEG with the standard Huffman tables: no optimisation pass, the fastest encode.
    baseline,
    // Progressive JPEG. libjpeg always builds optimal Huffman tables for progressive output, so
    // this is also the "optimised" form (used for stored thumbnails, never for the live stream).
    progressive,
};

class JpegEncoder {
public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // Encodes the pixels at `image` (any stride, so a window onto a larger frame is encoded in
    // place, without a copy) at `quality` 1..100 with subsampling_for_quality(quality).
    // The returned bytes live in the encoder and stay valid until the next encode or destruction.
    // Throws ImagingError for an empty image, a quality out of range or an encoder failure.
    std::span<const std::uint8_t> encode(ImageView image, int quality,
                                         JpegMode mode = JpegMode::baseline);

private:
    void* handle_ = nullptr;           // tjhandle
    unsigned char* buffer_ = nullptr;  // tjAlloc'd, sized by tjBufSize for the largest image
    unsigned long capacity_ = 0;
};

// The largest picture a decoder accepts unless told otherwise: 8K UHD (7680 x 4320) with room to
// spare. A JPEG header can claim 65535 x 65535 in a few bytes; the limit is checked before any
// pixel memory is allocated.
inline constexpr std::int64_t JPEG_MAX_PIXELS = 40'000'000;

struct JpegInfo {
    int width = 0;
    int height = 0;
    ChromaSubsampling subsampling = ChromaSubsampling::other;
};

class JpegDecoder {
public:
    explicit JpegDecoder(std::int64_t max_pixels = JPEG_MAX_PIXELS);
    ~JpegDecoder();
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    // Reads the header only. Throws ImagingError "Imagem JPEG inválida" for data that is not a
    // JPEG and "Imagem JPEG grande demais" for more than max_pixels.
    JpegInfo header(std::span<const std::uint8_t> jpeg);

    // Decodes into `out` (resized, buffer reused) as BGRX with the pad byte 0xFF and returns the
    // size. Any damage, including a truncated stream or an absurd number of progressive scans,
    // throws ImagingError "Imagem JPEG inválida"; `out` may then hold partial pixels.
    Size decode(std::span<const std::uint8_t> jpeg, Image& out);

    // Decodes straight into `out` (a part of a larger picture, say), which the JPEG must fill
    // exactly: another size throws ImagingError "Imagem JPEG inválida" before a pixel is
    // written. Damage throws as decode() does, and `out` may then hold partial pixels.
    void decode_into(std::span<const std::uint8_t> jpeg, MutableImageView out);

private:
    // `out` has the JPEG's size (checked by the callers).
    void _decompress(std::span<const std::uint8_t> jpeg, MutableImageView out);

    void* handle_ = nullptr;  // tjhandle
    std::int64_t max_pixels_;
};

}  // namespace ondalume
