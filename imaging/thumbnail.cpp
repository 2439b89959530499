/*
 * Turns a BGRX picture into a blurred, darkened 480 x 270 JPEG thumbnail. It crops to a centred
 * 16:9 band, resamples separably with Lanczos-3 weights into float samples, and blurs those with a
 * separable Gaussian. It then scales each channel by the brightness factor while converting back
 * to bytes, and encodes the result as progressive JPEG. Intermediate images stay as floats in B,
 * G, R order, so rounding happens only once, in store. lanczos_resize runs just the resampling and
 * rounding steps.
 */
#include "imaging/thumbnail.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "imaging/jpeg.hpp"

namespace ondalume {

namespace {

constexpr double LANCZOS_LOBES = 3.0;

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

// The Lanczos kernel sinc(x) * sinc(x / 3), zero from |x| = 3 outward.
double lanczos(double x) {
    x = std::abs(x);
    return x < LANCZOS_LOBES ? sinc(x) * sinc(x / LANCZOS_LOBES) : 0.0;
}

// The taps of one output sample: source indices [first, first + weights.size()).
struct Taps {
    int first = 0;
    std::vector<float> weights;
};

std::vector<Taps> lanczos_taps(int in_size, int out_size) {
    // scale is the number of source pixels per output pixel; when reducing, the kernel is
    // stretched by it, so 1920 to 480 gives scale 4 and a support of 12 source pixels on each
    // side.
    const double scale = double(in_size) / out_size;
    const double filter_scale = std::max(scale, 1.0);
    const double support = LANCZOS_LOBES * filter_scale;
    std::vector<Taps> all(static_cast<std::size_t>(out_size));
    for (int o = 0; o < out_size; ++o) {
        // The centre of output pixel o in source coordinates. Adding 0.5 to centre plus or minus
        // support rounds the tap range to pixel centres, and the bounds clamp it to the picture,
        // so samples near an edge get fewer taps.
        const double centre = (o + 0.5) * scale;
        const int first = std::max(int(centre - support + 0.5), 0);
        const int last = std::min(int(centre + support + 0.5), in_size);
        Taps& taps = all[std::size_t(o)];
        taps.first = first;
        double sum = 0.0;
        std::vector<double> w;
        for (int i = first; i < last; ++i) {
            w.push_back(lanczos((i - centre + 0.5) / filter_scale));
            sum += w.back();
        }
        // Weights are normalised to sum to 1, so a flat area keeps its value despite the truncated
        // kernel and the clamped edges.
        for (double v : w) taps.weights.push_back(float(sum != 0.0 ? v / sum : 0.0));
        if (taps.weights.empty()) {  // cannot happen for sizes >= 1; keep the sample defined
            taps.first = std::min(int(centre), in_size - 1);
            taps.weights.push_back(1.0f);
        }
    }
    return all;
}

// Three float planes' worth of interleaved B, G, R samples.
struct FloatImage {
    int width = 0;
    int height = 0;
    std::vector<float> samples;  // width * height * 3

    FloatImage(int w, int h) : width(w), height(h), samples(std::size_t(w) * h * 3, 0.0f) {}
    float* at(int x, int y) { return samples.data() + (std::size_t(y) * width + x) * 3; }
    const float* at(int x, int y) const {
        return samples.data() + (std::size_t(y) * width + x) * 3;
    }
};

FloatImage lanczos_float(ImageView source, Size target) {
    const std::vector<Taps> columns = lanczos_taps(source.width, target.width);
    const std::vector<Taps> rows = lanczos_taps(source.height, target.height);

    // The first pass resamples only across and keeps every source row; the second combines those
    // rows, so each pass costs one set of taps per output sample rather than taps squared.
    FloatImage horizontal(target.width, source.height);
    for (int y = 0; y < source.height; ++y) {
        const std::uint8_t* in = source.row(y);
        for (int x = 0; x < target.width; ++x) {
            const Taps& t = columns[std::size_t(x)];
            float b = 0, g = 0, r = 0;
            const std::uint8_t* p = in + std::size_t(t.first) * 4;
            for (float w : t.weights) {
                b += w * p[0];
                g += w * p[1];
                r += w * p[2];
                p += 4;
            }
            float* o = horizontal.at(x, y);
            o[0] = b;
            o[1] = g;
            o[2] = r;
        }
    }

    FloatImage result(target.width, target.height);
    for (int y = 0; y < target.height; ++y) {
        const Taps& t = rows[std::size_t(y)];
        // result starts zeroed, so the weighted source rows accumulate straight into it.
        float* o = result.at(0, y);
        for (std::size_t k = 0; k < t.weights.size(); ++k) {
            const float w = t.weights[k];
            const float* in = horizontal.at(0, t.first + int(k));
            for (std::size_t i = 0; i < std::size_t(target.width) * 3; ++i) o[i] += w * in[i];
        }
    }
    return result;
}

std::vector<float> gaussian_kernel(double sigma) {
    // The kernel reaches ceil(3 sigma) on each side: sigma 2.4 gives radius 8 and 17 weights,
    // normalised to sum to 1.
    const int radius = int(std::ceil(3.0 * sigma));
    std::vector<float> kernel(std::size_t(2 * radius + 1));
    double sum = 0.0;
    for (int i = -radius; i <= radius; ++i) {
        const double v = std::exp(-(i * i) / (2.0 * sigma * sigma));
        kernel[std::size_t(i + radius)] = float(v);
        sum += v;
    }
    for (float& v : kernel) v = float(v / sum);
    return kernel;
}

// Separable Gaussian; samples past an edge repeat the edge pixel.
void gaussian_blur(FloatImage& image, double sigma) {
    const std::vector<float> kernel = gaussian_kernel(sigma);
    const int radius = int(kernel.size() / 2);
    // pass starts zeroed and receives the horizontal blur; image is then cleared and refilled with
    // the vertical blur of pass.
    FloatImage pass(image.width, image.height);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            float* o = pass.at(x, y);
            for (int k = -radius; k <= radius; ++k) {
                const float w = kernel[std::size_t(k + radius)];
                // Clamping the index repeats the edge pixel, so the picture's borders neither
                // darken nor wrap around.
                const float* in = image.at(std::clamp(x + k, 0, image.width - 1), y);
                o[0] += w * in[0];
                o[1] += w * in[1];
                o[2] += w * in[2];
            }
        }
    }
    std::fill(image.samples.begin(), image.samples.end(), 0.0f);
    for (int y = 0; y < image.height; ++y) {
        float* o = image.at(0, y);
        for (int k = -radius; k <= radius; ++k) {
            const float w = kernel[std::size_t(k + radius)];
            const float* in = pass.at(0, std::clamp(y + k, 0, image.height - 1));
            for (std::size_t i = 0; i < std::size_t(image.width) * 3; ++i) o[i] += w * in[i];
        }
    }
}

std::uint8_t to_byte(float v) {
    // Rounds to nearest and clamps, because the negative lobes of the Lanczos kernel can push
    // values below 0 or above 255.
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

void store(const FloatImage& image, float factor, Image& out) {
    out.resize(image.width, image.height);
    for (int y = 0; y < image.height; ++y) {
        std::uint8_t* o = out.data() + std::size_t(y) * std::size_t(out.stride());
        const float* in = image.at(0, y);
        for (int x = 0; x < image.width; ++x, o += 4, in += 3) {
            o[0] = to_byte(in[0] * factor);
            o[1] = to_byte(in[1] * factor);
            o[2] = to_byte(in[2] * factor);
            o[3] = 0xFF;
        }
    }
}

}  // namespace

Rect thumbnail_crop(Size source) {
    const std::int64_t w = source.width;
    const std::int64_t h = source.height;
    if (w <= 0 || h <= 0) return {};
    // Comparing 9w with 16h in 64 bits avoids division; e.g. for 2560 x 1080, 23040 > 17280, so
    // the band is 1920 wide and starts at x 320.
    if (9 * w > 16 * h) {  // wider than 16:9
        const int band = int(std::max<std::int64_t>(1, h * 16 / 9));
        return {int((w - band) / 2), 0, band, int(h)};
    }
    if (9 * w < 16 * h) {  // taller than 16:9
        const int band = int(std::max<std::int64_t>(1, w * 9 / 16));
        return {0, int((h - band) / 2), int(w), band};
    }
    return {0, 0, int(w), int(h)};
}

void lanczos_resize(ImageView source, Size target, Image& out) {
    if (source.empty() || target.width <= 0 || target.height <= 0) {
        throw ImagingError("Tamanho de imagem inválido");
    }
    store(lanczos_float(source, target), 1.0f, out);
}

bool render_thumbnail(ImageView source, Image& out) {
    if (source.empty()) return false;
    // The band always has 16:9 shape, so the resize to 480 x 270 does not distort; the brightness
    // factor is applied in store, after the blur.
    const ImageView band = source.sub(thumbnail_crop(source.size()));
    FloatImage image = lanczos_float(band, {THUMBNAIL_WIDTH, THUMBNAIL_HEIGHT});
    gaussian_blur(image, THUMBNAIL_BLUR_SIGMA);
    store(image, float(THUMBNAIL_BRIGHTNESS), out);
    return true;
}

std::optional<std::vector<std::uint8_t>> make_thumbnail(ImageView source) {
    Image pixels;
    if (!render_thumbnail(source, pixels)) return std::nullopt;
    // The span points into the encoder's buffer, which is destroyed on return, so the bytes are
    // copied into the returned vector.
    JpegEncoder encoder;
    std::span<const std::uint8_t> jpeg =
        encoder.encode(pixels, THUMBNAIL_QUALITY, JpegMode::progressive);
    return std::vector<std::uint8_t>(jpeg.begin(), jpeg.end());
}

}  // namespace ondalume
