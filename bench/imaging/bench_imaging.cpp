// Costs of the screen pipeline's pixel work on desktop-like frames, and proof that the steady
// state takes no heap memory.
//
// Every benchmark warms its objects up, then counts heap allocations while it runs:
//   new_per_iter    C++ operator new calls (this code and everything it calls in C++);
//   malloc_per_iter every malloc/calloc/realloc in the process, C libraries included
//                   (libjpeg keeps small per-image work areas of its own, libyuv a row buffer).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/changed_region.hpp"
#include "imaging/digest.hpp"
#include "imaging/image.hpp"
#include "imaging/jpeg.hpp"
#include "imaging/scale.hpp"
#include "imaging/strip_pool.hpp"
#include "imaging/thumbnail.hpp"

#include "bench/support/allocation_counter.hpp"
#include "bench/support/desktop_frames.hpp"

namespace ondalume {
namespace {

using bench::AllocationCounter;
using bench::desktop;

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
        bench::Rng rng{77};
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

// The move search over a whole changed frame: a frame that did not move (every pixel shifted in
// colour, as a key-picture round sees it) must be turned down in a small share of a key round.
void BM_MoveSearch(benchmark::State& state) {
    const Image& frame = frame_for(int(state.range(0)));
    const Image next = changed_copy(frame, FULL_CHANGE);
    const Rect whole{0, 0, frame.width(), frame.height()};
    MoveScratch scratch;
    std::unique_ptr<StripPool> pool;
    if (state.range(1) != 0) {
        pool = std::make_unique<StripPool>();  // one thread per core, as the host has
    }
    benchmark::DoNotOptimize(find_vertical_move(frame, next, whole, 16, scratch, pool.get()));
    AllocationCounter counter;
    for (auto _ : state) {
        benchmark::DoNotOptimize(find_vertical_move(frame, next, whole, 16, scratch, pool.get()));
    }
    counter.report(state);
    state.SetLabel(std::to_string(frame.width()) + "x" + std::to_string(frame.height()) +
                   (pool ? " pool" : " alone"));
}
BENCHMARK(BM_MoveSearch)
    ->ArgsProduct({{1080, 1440}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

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
