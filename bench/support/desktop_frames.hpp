#pragma once
// Desktop-like BGRX frames for benchmarks: wallpaper, taskbar, windows full of text-like
// speckles and a photo-like gradient, generated deterministically from a seed.

#include <algorithm>
#include <cstdint>

#include "imaging/image.hpp"

namespace ondalume::bench {

struct Rng {
    std::uint32_t state;
    std::uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    int below(int n) { return int(next() % std::uint32_t(n)); }
};

inline void put(MutableImageView v, int x, int y, Bgrx c) {
    std::uint8_t* p = v.pixel(x, y);
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
    p[3] = c.pad;
}

// Lines of "words": dark glyph-like speckles on a light window, like text at 8-12 px.
inline void draw_text(MutableImageView v, const Rect& area, Rng& rng) {
    for (int line = area.y + 6; line + 12 < area.bottom(); line += 18) {
        int x = area.x + 8;
        const int end = area.right() - 8 - rng.below(area.width / 3 + 1);
        while (x < end) {
            const int word = 12 + rng.below(50);
            for (int gx = x; gx < std::min(x + word, end); ++gx) {
                for (int gy = line; gy < line + 11; ++gy) {
                    if (rng.below(100) < 38) put(v, gx, gy, rgb(30, 30, 40));
                }
            }
            x += word + 6;
        }
    }
}

// A window: title bar, white body with text.
inline void draw_window(MutableImageView v, const Rect& area, Rng& rng) {
    fill_rect(v, area, rgb(250, 250, 250));
    fill_rect(v, {area.x, area.y, area.width, 32}, rgb(54, 84, 140));
    draw_text(v, {area.x, area.y + 32, area.width, area.height - 32}, rng);
}

// A photo: smooth colour fields plus fine grain.
inline void draw_photo(MutableImageView v, const Rect& area, Rng& rng) {
    for (int y = area.y; y < area.bottom(); ++y) {
        for (int x = area.x; x < area.right(); ++x) {
            const int u = (x - area.x) * 255 / area.width;
            const int w = (y - area.y) * 255 / area.height;
            const int grain = rng.below(9) - 4;
            put(v, x, y,
                rgb(std::uint8_t(std::clamp(u / 2 + w / 3 + 40 + grain, 0, 255)),
                    std::uint8_t(std::clamp(120 + (u - w) / 3 + grain, 0, 255)),
                    std::uint8_t(std::clamp(200 - w / 2 + grain, 0, 255))));
        }
    }
}

inline Image desktop(int width, int height, std::uint32_t seed) {
    Image image(width, height);
    MutableImageView v = image.mutable_view();
    Rng rng{seed};
    fill_rect(v, {0, 0, width, height}, rgb(32, 96, 112));       // wallpaper
    fill_rect(v, {0, height - 40, width, 40}, rgb(28, 28, 32));  // taskbar
    for (int i = 0; i < 12; ++i) fill_rect(v, {8 + 48 * i, height - 34, 32, 28}, rgb(90, 90, 100));
    draw_window(v, {width / 20, height / 12, width * 11 / 20, height * 3 / 4}, rng);
    draw_window(v, {width * 13 / 20, height / 10, width * 3 / 10, height / 2}, rng);
    draw_photo(v, {width * 13 / 20 + 16, height * 2 / 3, width * 3 / 10 - 32, height / 4}, rng);
    return image;
}

}  // namespace ondalume::bench
