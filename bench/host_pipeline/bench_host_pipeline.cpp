// The host's screen round on recorded desktop frames, step by step and whole.
//
// Frames are replayed from memory by a capture that tracks damage like the X11 backend, and
// every frame leaves through a real SecureChannel on a loopback TCP pair (a thread drains the
// other end), so a round here is: damage check, grab, scale, changed region, JPEG, seal, send.
// Compare:
//   BM_TurboJpegEncode          TurboJPEG's own encode of the same frame (the yardstick)
//   BM_KeyFrameRound            a round that sends a key frame     (goal: ≤ 1.15 × the yardstick)
//   BM_KeyFrameRoundRegions     the same for today's controller (`R` and `C`): strips encoded
//                               side by side after a look for a move (goal: ≤ 0.6 × the yardstick)
//   BM_KeyFrameRoundRegionsOnly the same for a controller that reads `R` but not `C` (no move
//                               is looked for)
//   BM_KeyFrameRoundRatio       BM_KeyFrameRoundRegions and the yardstick taken in turns, with
//                               their ratio (the figure the goal is read from)
//   BM_TwoEncodesAtOnce         the frame encoded whole on two threads at once against once
//                               alone: the lowest ratio a round on two cores could show here
//   BM_UnchangedRound           a round on an unchanged screen     (goal: ≤ 2 % of a key frame)
//   BM_KeyStripsDecode          the controller's picture applying such a key picture (its
//                               strips decoded side by side) against
//   BM_TurboJpegDecode          one decode of the whole frame      (goal: ≤ 0.6 × this)
//   BM_KeyStripsDecodeRatio     the two taken in turns, with their ratio
// Every benchmark reports heap allocations per iteration after warm-up (goal: none).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/controller/engine/remote_picture.hpp"
#include "app/core/clock.hpp"
#include "app/host/screen_sender.hpp"
#include "bench/support/allocation_counter.hpp"
#include "bench/support/desktop_frames.hpp"
#include "imaging/changed_region.hpp"
#include "imaging/digest.hpp"
#include "imaging/jpeg.hpp"
#include "imaging/scale.hpp"
#include "imaging/strip_pool.hpp"
#include "protocol/tcp_stream.hpp"
#include "security/base64url.hpp"
#include "security/crypto.hpp"
#include "security/secure_channel.hpp"

namespace ondalume {
namespace {

using bench::AllocationCounter;

// Two recorded frames of one monitor; a "change" flips to the other. Grabs hand out the
// recorded pixels in place, as a shared-memory grab hands out the server's. Every grab here
// follows a change, so grabs take turns between the two frames as the X11 capture's take turns
// between its two segments (a grab that would hand out the last frame again stops the run),
// and the sender keeps the last one as its reference without a copy. The sender writes into
// that reference only for moves and the owner's panels, which these frames never have.
class ReplayCapture final : public ScreenCapture {
public:
    ReplayCapture(Image first, Image second) : frames_{std::move(first), std::move(second)} {}
    std::vector<MonitorGeometry> monitors() override {
        return {{0, 0, frames_[0].width(), frames_[0].height(), true}};
    }
    const CapturedFrame& grab(const MonitorGeometry&) override {
        if (last_grabbed_ == current_) {
            throw std::logic_error("a replayed grab would hand out the same buffer twice");
        }
        Image& image = frames_[current_];
        frame_ = {image.width(), image.height(), image.stride(), image.data()};
        last_grabbed_ = current_;
        dirty_ = false;
        return frame_;
    }
    bool changed_since_last_grab(const MonitorGeometry&) override { return dirty_; }
    bool tracks_changes() const override { return true; }
    bool alternates_buffers() const override { return true; }
    void change() {
        current_ ^= 1;
        dirty_ = true;
    }

private:
    Image frames_[2];
    CapturedFrame frame_;
    int current_ = 0;
    int last_grabbed_ = -1;
    bool dirty_ = true;
};

// A second frame that differs from the first over a given share of its area: the whole frame,
// or a block of new text in the middle of a window.
Image changed_copy(const Image& original, double share, std::uint32_t seed) {
    if (share >= 1.0) {
        Image other = original;
        MutableImageView view = other.mutable_view();
        for (int y = 0; y < view.height; ++y) {
            for (int x = 0; x < view.width; ++x) {
                view.pixel(x, y)[1] ^= 0x10;  // every pixel a little greener
            }
        }
        return other;
    }
    Image other = original;
    const int width = static_cast<int>(original.width() * share * 2);
    const int height = original.height() / 2;
    bench::Rng rng{seed};
    bench::draw_window(other.mutable_view(),
                       {original.width() / 8, original.height() / 5, width, height}, rng);
    return other;
}

// A sealed channel whose far end is drained by a thread.
struct Link {
    Link() {
        auto pair = tcp_loopback_pair();
        near = std::move(pair.first);
        far = std::move(pair.second);
        Key32 a{}, b{};
        a.fill(1);
        b.fill(2);
        channel = std::make_unique<SecureChannel>(
            *near, a, b, base64url_encode(Ed25519PrivateKey::generate().public_raw()));
        drain = std::thread([this] {
            std::vector<std::uint8_t> sink(1 << 20);
            try {
                while (far->read_some(sink) > 0) {
                }
            } catch (...) {
            }
        });
    }
    ~Link() {
        near->shutdown();
        far->shutdown();
        drain.join();
    }
    std::unique_ptr<TcpStream> near;
    std::unique_ptr<TcpStream> far;
    std::unique_ptr<SecureChannel> channel;
    std::thread drain;
};

struct Pipeline {
    Pipeline(int width, int height, std::set<std::string> caps, double change_share)
        : capture(bench::desktop(width, height, 1),
                  changed_copy(bench::desktop(width, height, 1), change_share, 9)) {
        state.caps = std::move(caps);
        state.monitors = {};
        sender = std::make_unique<ScreenSender>(
            ScreenSender::Deps{capture, nullptr, *link.channel, send_mutex, state,
                               [] { return std::vector<DesktopRect>{}; }, SystemClock::instance()});
    }
    ReplayCapture capture;
    Link link;
    std::mutex send_mutex;
    SessionState state;
    std::unique_ptr<ScreenSender> sender;
};

double median(std::vector<double>& values) {
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(values.size() / 2),
                     values.end());
    return values[values.size() / 2];
}

// Two timings taken in turns, reported as their medians in milliseconds (`measured_name`,
// `yardstick_name`) and the medians' ratio times `scale` (`ratio_name`).
void report_in_turns(benchmark::State& state, std::vector<double>& measured,
                     std::vector<double>& yardsticks, const char* measured_name,
                     const char* yardstick_name, const char* ratio_name, double scale = 1.0) {
    if (measured.empty()) {
        return;
    }
    const double value = median(measured);
    const double yardstick = median(yardsticks);
    state.counters[measured_name] = value * 1e3;
    state.counters[yardstick_name] = yardstick * 1e3;
    state.counters[ratio_name] = value / yardstick * scale;
}

void label(benchmark::State& state) {
    state.SetLabel(std::to_string(state.range(0)) + "x" + std::to_string(state.range(1)));
}

void BM_TurboJpegEncode(benchmark::State& state) {
    Image frame = bench::desktop(int(state.range(0)), int(state.range(1)), 1);
    JpegEncoder encoder;
    encoder.encode(frame.view(), JPEG_QUALITY);
    AllocationCounter allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(encoder.encode(frame.view(), JPEG_QUALITY).data());
    }
    allocations.report(state);
    label(state);
}

// Rounds whose change covers the whole frame, so that each one sends a key frame.
void key_frame_rounds(benchmark::State& state, std::set<std::string> caps) {
    Pipeline pipeline(int(state.range(0)), int(state.range(1)), std::move(caps), 1.0);
    for (int i = 0; i < 3; ++i) {
        pipeline.capture.change();
        pipeline.sender->round();
    }
    AllocationCounter allocations;
    for (auto _ : state) {
        pipeline.capture.change();
        if (pipeline.sender->round() != ScreenSender::Round::key_frame) {
            state.SkipWithError("round did not send a key frame");
            break;
        }
    }
    allocations.report(state);
    label(state);
}

void BM_KeyFrameRound(benchmark::State& state) {
    // Tiles on, as every controller asks.
    key_frame_rounds(state, {"tiles"});
}

void BM_KeyFrameRoundRegions(benchmark::State& state) {
    // Today's controller, which reads `R` and `C`: the key picture goes out as strips encoded
    // side by side, after the changes were looked at for a move.
    key_frame_rounds(state, {"tiles", "regions", "compact"});
}

void BM_KeyFrameRoundRegionsOnly(benchmark::State& state) {
    key_frame_rounds(state, {"tiles", "regions"});  // what a look for a move costs, by difference
}

// The key-frame goal as one figure: every iteration times a round for today's controller and,
// right after it, the yardstick's encode of the same frame, so that both see the machine in the
// same state (a shared machine drifts by more than the margin between them). The time shown is
// the round's; the counters give both medians and their ratio.
void BM_KeyFrameRoundRatio(benchmark::State& state) {
    Pipeline pipeline(int(state.range(0)), int(state.range(1)), {"tiles", "regions", "compact"},
                      1.0);
    Image frame = bench::desktop(int(state.range(0)), int(state.range(1)), 1);
    JpegEncoder encoder;
    encoder.encode(frame.view(), JPEG_QUALITY);
    for (int i = 0; i < 3; ++i) {
        pipeline.capture.change();
        pipeline.sender->round();
    }
    std::vector<double> rounds;
    std::vector<double> yardsticks;
    using Seconds = std::chrono::duration<double>;
    for (auto _ : state) {
        pipeline.capture.change();
        const auto start = std::chrono::steady_clock::now();
        if (pipeline.sender->round() != ScreenSender::Round::key_frame) {
            state.SkipWithError("round did not send a key frame");
            break;
        }
        const auto between = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(encoder.encode(frame.view(), JPEG_QUALITY).data());
        const auto end = std::chrono::steady_clock::now();
        rounds.push_back(Seconds(between - start).count());
        yardsticks.push_back(Seconds(end - between).count());
        state.SetIterationTime(rounds.back());
    }
    report_in_turns(state, rounds, yardsticks, "round_ms", "encode_ms", "ratio");
    label(state);
}

// What the machine itself allows a key round on two cores: the same frame encoded whole on
// two threads at once (no strips, nothing else), against one encode alone, taken in turns. Half
// the pair's time over the single encode is the lowest ratio a round split in two could show
// here ("floor"); on a machine whose cores slow each other down it is above 0.5.
void BM_TwoEncodesAtOnce(benchmark::State& state) {
    Image frame = bench::desktop(int(state.range(0)), int(state.range(1)), 1);
    StripPool pool(2);
    JpegEncoder encoders[2];
    for (JpegEncoder& encoder : encoders) {
        encoder.encode(frame.view(), JPEG_QUALITY);
    }
    const auto encode = [&](std::size_t which, unsigned) {
        benchmark::DoNotOptimize(encoders[which].encode(frame.view(), JPEG_QUALITY).data());
    };
    std::vector<double> pairs;
    std::vector<double> singles;
    using Seconds = std::chrono::duration<double>;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        pool.run(2, std::ref(encode));
        const auto between = std::chrono::steady_clock::now();
        encode(0, 0);
        const auto end = std::chrono::steady_clock::now();
        pairs.push_back(Seconds(between - start).count());
        singles.push_back(Seconds(end - between).count());
        state.SetIterationTime(pairs.back());
    }
    report_in_turns(state, pairs, singles, "pair_ms", "encode_ms", "floor", 0.5);
    label(state);
}

void BM_SmallChangeRoundRegions(benchmark::State& state) {
    Pipeline pipeline(int(state.range(0)), int(state.range(1)), {"tiles", "regions"}, 0.05);
    pipeline.sender->round();
    AllocationCounter allocations;
    for (auto _ : state) {
        pipeline.capture.change();
        auto round = pipeline.sender->round();
        if (round != ScreenSender::Round::regions && round != ScreenSender::Round::key_frame) {
            state.SkipWithError("round sent nothing");
            break;
        }
    }
    allocations.report(state);
    label(state);
}

// The controller's side of a key picture: one TurboJPEG decode of the whole frame (the
// yardstick) against the strips of an `R` key picture decoded side by side.
void BM_TurboJpegDecode(benchmark::State& state) {
    Image frame = bench::desktop(int(state.range(0)), int(state.range(1)), 1);
    JpegEncoder encoder;
    auto encoded = encoder.encode(frame.view(), JPEG_QUALITY);
    const Bytes jpeg(encoded.begin(), encoded.end());
    JpegDecoder decoder;
    Image out;
    for (auto _ : state) {
        decoder.decode(jpeg, out);
        benchmark::DoNotOptimize(out.data());
    }
    label(state);
}

// A key picture as the host sends it to a controller that reads `R`: the frame cut into as many
// strips as a round makes, one JPEG each, in one frame.
Frame key_strips_frame(const Image& frame) {
    const auto width = static_cast<std::uint16_t>(frame.width());
    const std::vector<int> rows =
        strip_rows(frame.height(), StripPool().size() * KEY_STRIPS_PER_WORKER, 16);
    Frame out;
    out.kind = 'R';
    start_regions(out.payload,
                  {std::uint32_t(frame.width()), std::uint32_t(frame.height()),
                   std::uint32_t(frame.width()), std::uint32_t(frame.height()), REGIONS_FLAG_KEY});
    JpegEncoder encoder;
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        const int height = rows[i + 1] - rows[i];
        append_region(
            out.payload, 0, static_cast<std::uint16_t>(rows[i]), width,
            static_cast<std::uint16_t>(height), RegionCoding::jpeg,
            encoder.encode(frame.view().sub({0, rows[i], frame.width(), height}), JPEG_QUALITY));
    }
    return out;
}

// The controller's own picture applying that frame: unpacking, the strips decoded side by side,
// and the new picture in place.
void BM_KeyStripsDecode(benchmark::State& state) {
    Image frame = bench::desktop(int(state.range(0)), int(state.range(1)), 1);
    const Frame strips = key_strips_frame(frame);
    RemotePicture picture;
    picture.apply(strips);
    AllocationCounter allocations;
    for (auto _ : state) {
        if (picture.apply(strips) != RemotePicture::Outcome::changed) {
            state.SkipWithError("the key picture was not applied");
            break;
        }
        benchmark::DoNotOptimize(picture.canvas());
    }
    allocations.report(state);
    label(state);
}

// The decode goal as one figure, taken in turns as BM_KeyFrameRoundRatio takes the encode's.
void BM_KeyStripsDecodeRatio(benchmark::State& state) {
    Image frame = bench::desktop(int(state.range(0)), int(state.range(1)), 1);
    const Frame strips = key_strips_frame(frame);
    JpegEncoder encoder;
    auto encoded = encoder.encode(frame.view(), JPEG_QUALITY);
    const Bytes jpeg(encoded.begin(), encoded.end());
    JpegDecoder decoder;
    Image out;
    decoder.decode(jpeg, out);
    RemotePicture picture;
    picture.apply(strips);
    std::vector<double> applies;
    std::vector<double> yardsticks;
    using Seconds = std::chrono::duration<double>;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (picture.apply(strips) != RemotePicture::Outcome::changed) {
            state.SkipWithError("the key picture was not applied");
            break;
        }
        const auto between = std::chrono::steady_clock::now();
        decoder.decode(jpeg, out);
        benchmark::DoNotOptimize(out.data());
        const auto end = std::chrono::steady_clock::now();
        applies.push_back(Seconds(between - start).count());
        yardsticks.push_back(Seconds(end - between).count());
        state.SetIterationTime(applies.back());
    }
    report_in_turns(state, applies, yardsticks, "apply_ms", "decode_ms", "ratio");
    label(state);
}

void BM_TileRound(benchmark::State& state) {
    Pipeline pipeline(int(state.range(0)), int(state.range(1)), {"tiles"}, 0.05);
    pipeline.sender->round();
    AllocationCounter allocations;
    for (auto _ : state) {
        pipeline.capture.change();
        auto round = pipeline.sender->round();
        if (round != ScreenSender::Round::tile && round != ScreenSender::Round::key_frame) {
            state.SkipWithError("round sent nothing");
            break;
        }
    }
    allocations.report(state);
    label(state);
}

void BM_UnchangedRound(benchmark::State& state) {
    Pipeline pipeline(int(state.range(0)), int(state.range(1)), {"tiles"}, 1.0);
    pipeline.sender->round();
    pipeline.sender->round();
    AllocationCounter allocations;
    for (auto _ : state) {
        if (pipeline.sender->round() != ScreenSender::Round::unchanged) {
            state.SkipWithError("unchanged screen was not recognised");
            break;
        }
    }
    allocations.report(state);
    label(state);
}

void BM_Digest(benchmark::State& state) {
    Image frame = bench::desktop(int(state.range(0)), int(state.range(1)), 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(frame_digest(frame.view()));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(frame.byte_size()));
    label(state);
}

void BM_ScaleToAutoWidth(benchmark::State& state) {
    Image frame = bench::desktop(int(state.range(0)), int(state.range(1)), 1);
    Image out;
    Size target = scaled_size(frame.size(), 1840);
    for (auto _ : state) {
        scale(frame.view(), target, out);
        benchmark::DoNotOptimize(out.data());
    }
    label(state);
}

void BM_ChangedRegionSmall(benchmark::State& state) {
    Image a = bench::desktop(int(state.range(0)), int(state.range(1)), 1);
    Image b = a;
    fill_rect(b.mutable_view(), {700, 500, 40, 20}, rgb(255, 0, 0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(changed_region(a.view(), b.view()));
    }
    label(state);
}

void BM_Seal(benchmark::State& state) {
    Link link;
    Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5A);
    std::mutex mutex;
    for (auto _ : state) {
        send_frame(*link.channel, 'S', payload, &mutex);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

#define SIZES Args({1920, 1080})->Args({2560, 1440})
BENCHMARK(BM_TurboJpegEncode)->SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyFrameRound)->SIZES->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeyFrameRoundRegions)->SIZES->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeyFrameRoundRatio)->SIZES->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_TwoEncodesAtOnce)->SIZES->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_KeyFrameRoundRegionsOnly)->SIZES->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TileRound)->SIZES->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallChangeRoundRegions)->SIZES->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TurboJpegDecode)->SIZES->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeyStripsDecode)->SIZES->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KeyStripsDecodeRatio)->SIZES->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_UnchangedRound)->SIZES->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Digest)->SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleToAutoWidth)->SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChangedRegionSmall)->SIZES->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Seal)->Arg(400 * 1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace ondalume

BENCHMARK_MAIN();
