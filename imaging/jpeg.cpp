#include "imaging/jpeg.hpp"

#include <climits>
#include <string>

#include <turbojpeg.h>

namespace ondalume {

namespace {

const char* const INVALID_JPEG = "Imagem JPEG inválida";
const char* const JPEG_TOO_LARGE = "Imagem JPEG grande demais";

int tj_subsampling(ChromaSubsampling s) {
    return s == ChromaSubsampling::s444 ? TJSAMP_444 : TJSAMP_420;
}

ChromaSubsampling from_tj(int s) {
    switch (s) {
        case TJSAMP_444:
            return ChromaSubsampling::s444;
        case TJSAMP_420:
            return ChromaSubsampling::s420;
        default:
            return ChromaSubsampling::other;
    }
}

}  // namespace

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {
    if (handle_ == nullptr) throw ImagingError("Falha ao iniciar o codificador JPEG");
}

JpegEncoder::~JpegEncoder() {
    tjFree(buffer_);
    tjDestroy(static_cast<tjhandle>(handle_));
}

std::span<const std::uint8_t> JpegEncoder::encode(ImageView image, int quality, JpegMode mode) {
    if (image.empty()) throw ImagingError("Imagem vazia não pode ser codificada");
    if (quality < 1 || quality > 100) throw ImagingError("Qualidade JPEG fora do intervalo");
    const int subsampling = tj_subsampling(subsampling_for_quality(quality));

    // TurboJPEG's worst-case size for these dimensions: with a buffer that large the library
    // never has to grow it, so TJFLAG_NOREALLOC holds and the buffer is only replaced when a
    // larger picture than any before arrives. Untouched pages of the big buffer cost nothing.
    const unsigned long needed = tjBufSize(image.width, image.height, subsampling);
    if (needed == static_cast<unsigned long>(-1) || needed > static_cast<unsigned long>(INT_MAX)) {
        throw ImagingError("Imagem grande demais");
    }
    if (needed > capacity_) {
        tjFree(buffer_);
        buffer_ = tjAlloc(static_cast<int>(needed));
        capacity_ = buffer_ != nullptr ? needed : 0;
        if (buffer_ == nullptr) throw ImagingError("Memória insuficiente para a imagem JPEG");
    }

    int flags = TJFLAG_NOREALLOC;
    if (mode == JpegMode::progressive) flags |= TJFLAG_PROGRESSIVE;
    unsigned long size = capacity_;
    unsigned char* out = buffer_;
    if (tjCompress2(static_cast<tjhandle>(handle_), image.data, image.width, image.stride,
                    image.height, TJPF_BGRX, &out, &size, subsampling, quality, flags) != 0) {
        throw ImagingError(std::string("Falha ao codificar JPEG: ") +
                           tjGetErrorStr2(static_cast<tjhandle>(handle_)));
    }
    return {buffer_, size};
}

JpegDecoder::JpegDecoder(std::int64_t max_pixels)
    : handle_(tjInitDecompress()), max_pixels_(max_pixels) {
    if (handle_ == nullptr) throw ImagingError("Falha ao iniciar o decodificador JPEG");
}

JpegDecoder::~JpegDecoder() {
    tjDestroy(static_cast<tjhandle>(handle_));
}

JpegInfo JpegDecoder::header(std::span<const std::uint8_t> jpeg) {
    if (jpeg.empty() || jpeg.size() > static_cast<std::size_t>(0xFFFFFFFFu)) {
        throw ImagingError(INVALID_JPEG);
    }
    int width = 0, height = 0, subsampling = -1, colorspace = -1;
    if (tjDecompressHeader3(static_cast<tjhandle>(handle_), jpeg.data(),
                            static_cast<unsigned long>(jpeg.size()), &width, &height, &subsampling,
                            &colorspace) != 0 ||
        width <= 0 || height <= 0) {
        throw ImagingError(INVALID_JPEG);
    }
    if (std::int64_t{width} * height > max_pixels_) throw ImagingError(JPEG_TOO_LARGE);
    return {width, height, from_tj(subsampling)};
}

Size JpegDecoder::decode(std::span<const std::uint8_t> jpeg, Image& out) {
    const JpegInfo info = header(jpeg);
    out.resize(info.width, info.height);
    _decompress(jpeg, out.mutable_view());
    return {info.width, info.height};
}

void JpegDecoder::decode_into(std::span<const std::uint8_t> jpeg, MutableImageView out) {
    const JpegInfo info = header(jpeg);
    if (info.width != out.width || info.height != out.height) {
        throw ImagingError(INVALID_JPEG);
    }
    _decompress(jpeg, out);
}

void JpegDecoder::_decompress(std::span<const std::uint8_t> jpeg, MutableImageView out) {
    // BGRA rather than BGRX: same layout, but the fourth byte is guaranteed to be 0xFF, so the
    // result is also a valid opaque RGB32 picture for the GUI. Warnings (a truncated or damaged
    // stream) are errors here: a tile with grey blocks must not reach the picture.
    const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
    if (tjDecompress2(static_cast<tjhandle>(handle_), jpeg.data(),
                      static_cast<unsigned long>(jpeg.size()), out.data, out.width, out.stride,
                      out.height, TJPF_BGRA, flags) != 0) {
        throw ImagingError(INVALID_JPEG);
    }
}

}  // namespace ondalume
