// What one screen-sender round pays for the screen: a full-monitor grab (shared memory or copied
// through the socket), and the damage check that lets an unchanged screen skip the grab.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/x11/x11_capture.hpp"
#include "tests/support/xvfb_server.hpp"

namespace {

// Set by main from the Xvfb server before any benchmark runs.
std::string g_display;

ondalume::X11CaptureOptions options(bool shared_memory) {
    ondalume::X11CaptureOptions result;
    result.display_name = g_display;
    result.use_shared_memory = shared_memory;
    return result;
}

void grab_full_monitor(benchmark::State& state) {
    // Arg(1) grabs through shared memory, Arg(0) copies the image through the socket.
    const bool shared_memory = state.range(0) != 0;
    ondalume::X11Capture capture(options(shared_memory));
    // Skipped when the capture is not using the requested path, so a copied grab is never reported
    // as xshm.
    if (capture.uses_shared_memory() != shared_memory) {
        state.SkipWithError("MIT-SHM not available");
        return;
    }
    const ondalume::MonitorGeometry monitor = capture.monitors().front();
    for (auto _ : state) {
        const ondalume::CapturedFrame& frame = capture.grab(monitor);
        // Touching the first byte keeps the grab from being optimised away.
        benchmark::DoNotOptimize(frame.data[0]);
    }
    // Throughput counts one whole monitor per iteration: width × height × CAPTURE_BYTES_PER_PIXEL,
    // e.g. 1920 × 1080 × that constant.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * monitor.width *
                            monitor.height * ondalume::CAPTURE_BYTES_PER_PIXEL);
    state.SetLabel(shared_memory ? "xshm" : "xgetimage");
}
BENCHMARK(grab_full_monitor)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void unchanged_screen_check(benchmark::State& state) {
    ondalume::X11Capture capture(options(true));
    const ondalume::MonitorGeometry monitor = capture.monitors().front();
    // The first grab sets the baseline, so the loop only measures the check on a screen that has
    // not changed.
    capture.grab(monitor);
    for (auto _ : state) {
        benchmark::DoNotOptimize(capture.changed_since_last_grab(monitor));
    }
}
BENCHMARK(unchanged_screen_check)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // Started after argument checking, so bad arguments exit without starting a server; it lives
    // until main returns.
    ondalume::test::XvfbServer server(1920, 1080);
    g_display = server.display_name();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
