/*
 * Computes the size a frame is streamed at and resamples BGRX pixels to that size with libyuv.
 * scaled_size picks the target, and scale fills an Image, copying the pixels when no resize is
 * needed.
 */
#include "imaging/scale.hpp"

#include <algorithm>

#include <libyuv/scale_argb.h>

namespace ondalume {

Size scaled_size(Size source, int max_width) {
    if (max_width <= 0 || source.width <= max_width) return source;
    // Widening to 64 bits keeps height * max_width from overflowing int; e.g. 1920 x 1080 under a
    // limit of 1280 gives 1080 * 1280 / 1920 = 720.
    const std::int64_t height = std::int64_t{source.height} * max_width / source.width;
    return {max_width, static_cast<int>(std::max<std::int64_t>(1, height))};
}

void scale(ImageView source, Size target, Image& out) {
    if (source.empty() || target.width <= 0 || target.height <= 0) {
        throw ImagingError("Tamanho de imagem inválido");
    }
    if (target == source.size()) {
        out.assign(source);
        return;
    }
    out.resize(target.width, target.height);
    if (libyuv::ARGBScale(source.data, source.stride, source.width, source.height, out.data(),
                          out.stride(), target.width, target.height, libyuv::kFilterBox) != 0) {
        throw ImagingError("Falha ao redimensionar a imagem");
    }
}

}  // namespace ondalume
