#pragma once
// Small pixel helpers shared by the imaging tests.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <vector>

#include "imaging/image.hpp"

namespace ondalume {

// Readable failure messages for the library's value types.
inline void PrintTo(const Rect& r, std::ostream* os) {
    *os << "Rect{" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << "}";
}
inline void PrintTo(const Size& s, std::ostream* os) { *os << s.width << "x" << s.height; }

}  // namespace ondalume

namespace ondalume::test {

// An image whose pixel (x, y) is paint(x, y).
inline Image painted(int width, int height, const std::function<Bgrx(int, int)>& paint) {
    Image image(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            Bgrx c = paint(x, y);
            std::uint8_t* p = image.mutable_view().pixel(x, y);
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
            p[3] = c.pad;
        }
    }
    return image;
}

// Smooth colour ramps: what JPEG reproduces closely.
inline Image gradient(int width, int height) {
    return painted(width, height, [=](int x, int y) {
        return rgb(std::uint8_t(x * 255 / std::max(1, width - 1)),
                   std::uint8_t(y * 255 / std::max(1, height - 1)),
                   std::uint8_t((x + y) * 127 / std::max(1, width + height - 2)));
    });
}

// Deterministic noise: detail that costs JPEG bytes.
inline Image noise(int width, int height, std::uint32_t seed = 1) {
    return painted(width, height, [&seed](int, int) {
        seed = seed * 1664525u + 1013904223u;
        return rgb(std::uint8_t(seed >> 24), std::uint8_t(seed >> 16), std::uint8_t(seed >> 8));
    });
}

// Pixels held in a buffer whose rows are `extra` pixels longer than the picture, the padding
// filled with `pad_value`: for checking that code honours the stride.
struct StridedCopy {
    std::vector<std::uint8_t> bytes;
    ImageView view;
};

inline StridedCopy strided_copy(ImageView source, int extra, std::uint8_t pad_value) {
    StridedCopy copy;
    const int stride = (source.width + extra) * 4;
    copy.bytes.assign(std::size_t(stride) * source.height, pad_value);
    MutableImageView target{copy.bytes.data(), source.width, source.height, stride};
    paste(source, target, 0, 0);
    copy.view = target;
    return copy;
}

// Mean absolute difference per colour channel of two equally sized images.
inline double mean_abs_diff(ImageView a, ImageView b) {
    double sum = 0;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            for (int c = 0; c < 3; ++c) sum += std::abs(int(a.pixel(x, y)[c]) - b.pixel(x, y)[c]);
        }
    }
    return sum / (double(a.width) * a.height * 3);
}

inline double mean_level(ImageView a) {
    double sum = 0;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            for (int c = 0; c < 3; ++c) sum += a.pixel(x, y)[c];
        }
    }
    return sum / (double(a.width) * a.height * 3);
}

}  // namespace ondalume::test
