// Costs of the screen pipeline's pixel work on desktop-like frames, and proof that the steady
// state takes no heap memory.
//
// Every benchmark warms its objects up, then counts heap allocations while it runs:
//   new_per_iter    C++ operator new calls (this code and everything it calls in C++);
//   malloc_per_iter every malloc/calloc/realloc in the process, C libraries included
//                   (libjpeg keeps small per-image work areas of its own, libyuv a row buffer).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "imaging/changed_region.hpp"
#include "imaging/digest.hpp"
#include "imaging/image.hpp"
#include "imaging/jpeg.hpp"
#include "imaging/scale.hpp"
#include "imaging/thumbnail.hpp"

// ---- allocation counting -------------------------------------------------------------------

namespace {
std::atomic<std::uint64_t> g_mallocs{0};
std::atomic<std::uint64_t> g_news{0};
}  // namespace

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);

// Interposed over the C library's allocator for the whole process; they only count and forward.
void* malloc(std::size_t size) noexcept {
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) noexcept {
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, size);
}
}

// Kept out of line: inlined into new-expressions, the pairing with free() would look mismatched.
[[gnu::noinline]] void* operator new(std::size_t size) {
    g_news.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t size) {
    return operator new(size);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace ondalume {
namespace {

class AllocationCounter {
public:
    AllocationCounter()
        : mallocs_(g_mallocs.load(std::memory_order_relaxed)),
          news_(g_news.load(std::memory_order_relaxed)) {}

    void report(benchmark::State& state) const {
        const double mallocs = double(g_mallocs.load(std::memory_order_relaxed) - mallocs_);
        const double news = double(g_news.load(std::memory_order_relaxed) - news_);
        state.counters["malloc_per_iter"] =
            benchmark::Counter(mallocs, benchmark::Counter::kAvgIterations);
        state.counters["new_per_iter"] =
            benchmark::Counter(news, benchmark::Counter::kAvgIterations);
    }

private:
    std::uint64_t mallocs_;
    std::uint64_t news_;
};

// ---- synthetic desktop frames --------------------------------------------------------------

struct Rng {
    std::uint32_t state;
    std::uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    int below(int n) { return int(next() % std::uint32_t(n)); }
};

void put(MutableImageView v, int x, int y, Bgrx c) {
    std::uint8_t* p = v.pixel(x, y);
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
    p[3] = c.pad;
}

// Lines of "words": dark glyph-like speckles on a light window, like text at 8-12 px.
void draw_text(MutableImageView v, const Rect& area, Rng& rng) {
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
void draw_window(MutableImageView v, const Rect& area, Rng& rng) {
    fill_rect(v, area, rgb(250, 250, 250));
    fill_rect(v, {area.x, area.y, area.width, 32}, rgb(54, 84, 140));
    draw_text(v, {area.x, area.y + 32, area.width, area.height - 32}, rng);
}

// A photo: smooth colour fields plus fine grain.
void draw_photo(MutableImageView v, const Rect& area, Rng& rng) {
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

Image desktop(int width, int height, std::uint32_t seed) {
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

const Image& frame_for(int height) {
    static const Image fhd = desktop(1920, 1080, 1);
    static const Image qhd = desktop(2560, 1440, 2);
    return height == 1440 ? qhd : fhd;
}

void label_size(benchmark::State& state, const Image& frame) {
    state.SetLabel(std::to_string(frame.width()) + "x" + std::to_string(frame.height()));
}

// ---- benchmarks ----------------------------------------------------------------------------

void BM_Digest(benchmark::State& state) {
    const Image& frame = frame_for(int(state.range(0)));
    benchmark::DoNotOptimize(frame_digest(frame));
    AllocationCounter counter;
    for (auto _ : state) benchmark::DoNotOptimize(frame_digest(frame));
    counter.report(state);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(frame.byte_size()));
    label_size(state, frame);
}
BENCHMARK(BM_Digest)->Arg(1080)->Arg(1440)->Unit(benchmark::kMicrosecond);

void BM_Scale(benchmark::State& state) {
    const Image& frame = frame_for(int(state.range(0)));
    const Size target = scaled_size(frame.size(), int(state.range(1)));
    Image out;
    scale(frame, target, out);
    AllocationCounter counter;
    for (auto _ : state) {
        scale(frame, target, out);
        benchmark::ClobberMemory();
    }
    counter.report(state);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(frame.byte_size()));
    state.SetLabel(std::to_string(frame.width()) + "x" + std::to_string(frame.height()) + "->" +
                   std::to_string(target.width) + "x" + std::to_string(target.height));
}
BENCHMARK(BM_Scale)
    ->Args({1440, 1920})
    ->Args({1440, 1280})
    ->Args({1080, 1280})
    ->Args({1080, 1840})
    ->Unit(benchmark::kMicrosecond);

enum Change { NO_CHANGE, SMALL_CHANGE, FULL_CHANGE };

// The frame after a change: a 300 x 200 patch of text redrawn, or every pixel shifted in colour.
Image changed_copy(const Image& frame, Change change) {
    Image next = frame;
    if (change == SMALL_CHANGE) {
        Rng rng{77};
        const Rect patch{frame.width() / 3, frame.height() / 3, 300, 200};
        fill_rect(next.mutable_view(), patch, rgb(250, 250, 250));
        draw_text(next.mutable_view(), patch, rng);
    } else if (change == FULL_CHANGE) {
        for (std::size_t i = 0; i < next.byte_size(); i += 4) next.data()[i + 1] ^= 0x08;
    }
    return next;
}

void BM_ChangedRegion(benchmark::State& state) {
    const Image& frame = frame_for(int(state.range(0)));
    const auto change = Change(state.range(1));
    const Image next = changed_copy(frame, change);
    benchmark::DoNotOptimize(changed_region(frame, next));
    AllocationCounter counter;
    for (auto _ : state) benchmark::DoNotOptimize(changed_region(frame, next));
    counter.report(state);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(frame.byte_size()));
    static const char* const NAMES[] = {"none", "small", "full"};
    state.SetLabel(std::to_string(frame.width()) + "x" + std::to_string(frame.height()) + " " +
                   NAMES[change]);
}
BENCHMARK(BM_ChangedRegion)
    ->ArgsProduct({{1080, 1440}, {NO_CHANGE, SMALL_CHANGE, FULL_CHANGE}})
    ->Unit(benchmark::kMicrosecond);

void BM_KeyFrameEncode(benchmark::State& state) {
    const Image& frame = frame_for(int(state.range(0)));
    const int quality = int(state.range(1));
    JpegEncoder encoder;
    std::size_t bytes = encoder.encode(frame, quality).size();
    AllocationCounter counter;
    for (auto _ : state) bytes = encoder.encode(frame, quality).size();
    counter.report(state);
    state.counters["jpeg_kib"] = double(bytes) / 1024.0;
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(frame.width()) + "x" + std::to_string(frame.height()) + " q" +
                   std::to_string(quality));
}
BENCHMARK(BM_KeyFrameEncode)
    ->Args({1080, 72})
    ->Args({1080, 40})
    ->Args({1440, 82})
    ->Unit(benchmark::kMillisecond);

void BM_TileEncode(benchmark::State& state) {
    const Image& frame = frame_for(1080);
    const ImageView tile = frame.view().sub({600, 300, 300, 200});  // in place, no copy
    JpegEncoder encoder;
    encoder.encode(frame, 72);  // warm with the largest picture, as the stream does
    std::size_t bytes = 0;
    AllocationCounter counter;
    for (auto _ : state) bytes = encoder.encode(tile, 72).size();
    counter.report(state);
    state.counters["jpeg_kib"] = double(bytes) / 1024.0;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TileEncode)->Unit(benchmark::kMicrosecond);

// The host's work for one round with new content, from grabbed pixels to JPEG bytes: digest,
// scale to the width limit, changed region against the previous frame, then a key frame (or a
// tile for the small change). Compare with BM_KeyFrameEncode at 1080 / q72.
void BM_HostRound(benchmark::State& state) {
    const Image& grabbed = frame_for(int(state.range(0)));
    const auto change = Change(state.range(1));
    const Image previous_grab = changed_copy(grabbed, change);
    const Size target = scaled_size(grabbed.size(), 1920);
    JpegEncoder encoder;
    Image previous, current;
    scale(previous_grab, target, previous);
    scale(grabbed, target, current);
    encoder.encode(current, 72);
    std::size_t bytes = 0;
    AllocationCounter counter;
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame_digest(grabbed));
        scale(grabbed, target, current);
        std::optional<Rect> region = changed_region(previous, current);
        if (region && exceeds_area_share(*region, current.width(), current.height(), 0.6)) {
            region.reset();
        }
        const ImageView picture = region ? current.view().sub(*region) : current.view();
        bytes = encoder.encode(picture, 72).size();
    }
    counter.report(state);
    state.counters["jpeg_kib"] = double(bytes) / 1024.0;
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(grabbed.width()) + "x" + std::to_string(grabbed.height()) +
                   (change == SMALL_CHANGE ? " tile" : " key frame"));
}
BENCHMARK(BM_HostRound)
    ->Args({1080, FULL_CHANGE})
    ->Args({1080, SMALL_CHANGE})
    ->Args({1440, FULL_CHANGE})
    ->Args({1440, SMALL_CHANGE})
    ->Unit(benchmark::kMillisecond);

// The controller's side: decode a key frame, or decode a tile and paste it into the canvas.
void BM_Decode(benchmark::State& state) {
    const Image& frame = frame_for(1080);
    const bool tile = state.range(0) != 0;
    JpegEncoder encoder;
    const auto encoded = encoder.encode(tile ? frame.view().sub({600, 300, 300, 200}) : frame, 72);
    const std::vector<std::uint8_t> jpeg(encoded.begin(), encoded.end());
    JpegDecoder decoder;
    Image decoded;
    Image canvas = frame;
    decoder.decode(jpeg, decoded);
    AllocationCounter counter;
    for (auto _ : state) {
        decoder.decode(jpeg, decoded);
        if (tile) paste(decoded, canvas.mutable_view(), 600, 300);
    }
    counter.report(state);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(tile ? "300x200 tile + paste" : "1920x1080 key frame");
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Thumbnail(benchmark::State& state) {
    const Image& frame = frame_for(1080);
    for (auto _ : state) benchmark::DoNotOptimize(make_thumbnail(frame));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Thumbnail)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ondalume

BENCHMARK_MAIN();
