// Controller session benchmarks over 127.0.0.1 against a real HostService with a virtual desktop:
//
//   BM_Sha256, BM_ChaCha20Poly1305: the two primitives every transferred byte goes through,
//       measured in this process on 256 KiB pieces (the transfer chunk).
//   BM_Upload, BM_Download: one 1 GiB file from a tmpfs folder to another, from the call to
//       the moment the receiving side verified the digest and published the file. The counter
//       "goal_fraction" relates the rate to what the primitives allow:
//           sending side: hash pass over the file (1/sha), then sealing (1/chacha);
//           receiving side: opening (1/chacha) and hashing (1/sha), running on the other core
//           in parallel with the sender's sealing.
//       Seconds per byte = 1/sha + max(1/chacha, 1/chacha + 1/sha) = 2/sha + 1/chacha, so
//           rate_goal = 1 / (2/sha + 1/chacha)
//       with sha and chacha in bytes per CPU-second of one core, measured right after the
//       transfer. That goal needs two idle cores; on a shared machine "cpu_efficiency" (the
//       CPU time both hashes and both AEAD passes need, over the CPU time the process took)
//       tells how much of the cost is the pipeline's own.
//   BM_PictureLatency/<area>: from a change drawn in the virtual desktop to the composed
//       picture that shows it on the controller; median and 95th percentile in milliseconds.
//
// Set ONDALUME_BENCH_DIR to put the files elsewhere than /dev/shm.

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/controller/engine/session_engine.hpp"
#include "app/host/host_events.hpp"
#include "app/host/host_service.hpp"
#include "bench/support/session_events.hpp"
#include "platform/virtual/virtual_desktop.hpp"
#include "security/crypto.hpp"
#include "security/known_peers.hpp"

namespace ondalume {
namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t CHUNK = 262144;
constexpr std::uint64_t FILE_SIZE = 1ULL << 30;

// Rates measured by the primitive benchmarks, in bytes per second.
double g_sha_rate = 0;
double g_chacha_rate = 0;

fs::path bench_root() {
    const char* dir = std::getenv("ONDALUME_BENCH_DIR");
    return fs::path(dir != nullptr && *dir != '\0' ? dir : "/dev/shm") / "ondalume-bench";
}

void BM_Sha256(benchmark::State& state) {
    Bytes data(CHUNK, 0x5a);
    Sha256 digest;
    for (auto _ : state) {
        digest.update(data);
        benchmark::DoNotOptimize(digest.finish());
        digest.reset();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * CHUNK));
}

void BM_ChaCha20Poly1305(benchmark::State& state) {
    Bytes key(32, 7), nonce(12, 1), data(CHUNK + 1, 0x33), out(CHUNK + 1 + 16);
    ChaCha20Poly1305 aead(key);
    const ByteView parts[] = {data};
    for (auto _ : state) {
        aead.seal_into(nonce, nonce, parts, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * CHUNK));
}

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Bytes per second of CPU time this thread spends on a primitive, over about 0.3 s of CPU
// time: on a loaded machine a wall-clock rate would measure the other programs as well.
template <typename Fn>
double measure_rate(Fn&& step) {
    const double start = thread_cpu_seconds();
    std::uint64_t bytes = 0;
    while (thread_cpu_seconds() - start < 0.3) {
        step();
        bytes += CHUNK;
    }
    return static_cast<double>(bytes) / (thread_cpu_seconds() - start);
}

void measure_primitives() {
    Bytes data(CHUNK, 0x5a), key(32, 7), nonce(12, 1), out(CHUNK + 16);
    Sha256 digest;
    g_sha_rate = measure_rate([&] {
        digest.update(data);
        benchmark::DoNotOptimize(digest.finish());
        digest.reset();
    });
    ChaCha20Poly1305 aead(key);
    const ByteView parts[] = {data};
    g_chacha_rate = measure_rate([&] { aead.seal_into(nonce, nonce, parts, out); });
}

// A host with a virtual desktop and one connected controller session.
struct Loopback {
    fs::path root;
    std::shared_ptr<VirtualDesktop> desktop;
    AllowingHostEvents host_events;
    std::unique_ptr<HostService> host;
    WaitingEvents events;
    std::unique_ptr<SessionEngine> engine;

    Loopback(const std::string& name, MonitorGeometry monitor) : root(bench_root() / name) {
        fs::remove_all(root);
        fs::create_directories(root / "host-home");
        fs::create_directories(root / "controller-home");
        fs::create_directories(root / "data");
        fs::create_directories(root / "source");
        desktop = VirtualDesktop::create({monitor}, {20, 30, 40});
        HostOptions options;
        options.bind_address = "127.0.0.1";
        options.port = 0;
        options.display_name = "bench";
        options.home = root / "host-home";
        auto desk = desktop;
        options.capture_factory = [desk] { return desk->make_capture(); };
        options.input = desktop;
        host = std::make_unique<HostService>("123456789", "024680", Ed25519PrivateKey::generate(),
                                             load_known_peers(root / "data"), host_events, options);
        host->start();
        PeerRecord peer;
        peer.name = "bench";
        peer.ip = "127.0.0.1";
        peer.port = host->port();
        DeviceIdentity identity;
        identity.device_id = "987654321";
        identity.private_key = Ed25519PrivateKey::generate();
        SessionOptions session_options;
        session_options.home = root / "controller-home";
        session_options.progress_linger = std::chrono::milliseconds(0);
        engine =
            std::make_unique<SessionEngine>(std::move(peer), "123456789", "024680", identity,
                                            "Bench", &events, SessionCallbacks{}, session_options);
        engine->start();
        if (!events.wait_frames(1, std::chrono::seconds(30))) {
            throw std::runtime_error("no session: " + events.failure());
        }
    }
    ~Loopback() {
        engine->disconnect();
        engine.reset();
        host->stop();
        fs::remove_all(root);
    }
};

void write_big_file(const fs::path& path) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::mt19937_64 generator(42);
    for (std::uint64_t written = 0; written < FILE_SIZE; written += block.size()) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
            const std::uint64_t word = generator();
            std::memcpy(block.data() + i, &word, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

// seconds_total: wall time of all iterations; cpu_total: CPU time of the whole process (host
// and controller threads) over them.
void report_goal(benchmark::State& state, double seconds_total, double cpu_total) {
    measure_primitives();
    const double bytes = static_cast<double>(FILE_SIZE) * static_cast<double>(state.iterations());
    const double rate = bytes / seconds_total;
    const double goal = 1.0 / (2.0 / g_sha_rate + 1.0 / g_chacha_rate);
    // The least CPU the transfer can take: both hashes and both AEAD passes.
    const double cpu_ideal = 2.0 / g_sha_rate + 2.0 / g_chacha_rate;
    state.counters["cpu_s_per_GiB"] = cpu_total / bytes * static_cast<double>(FILE_SIZE);
    state.counters["cpu_ideal_s_per_GiB"] = cpu_ideal * static_cast<double>(FILE_SIZE);
    state.counters["cpu_efficiency"] = cpu_ideal * bytes / cpu_total;
    state.counters["MB_per_s"] = rate / 1e6;
    state.counters["sha256_MB_per_s"] = g_sha_rate / 1e6;
    state.counters["chacha_MB_per_s"] = g_chacha_rate / 1e6;
    state.counters["goal_MB_per_s"] = goal / 1e6;
    state.counters["goal_fraction"] = rate / goal;
}

void BM_Upload(benchmark::State& state) {
    Loopback loop("upload", {0, 0, 64, 64, true});
    const fs::path source = loop.root / "source" / "grande.bin";
    write_big_file(source);
    const fs::path arrived = loop.root / "host-home" / "Downloads" / "Ondalume Recebidos";
    double total = 0;
    double cpu = 0;
    for (auto _ : state) {
        loop.events.clear_statuses();
        const double cpu_start = process_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        if (loop.engine->send_files({source}) != SendFilesResult::started ||
            !loop.events.wait_status("Arquivo enviado: grande.bin", std::chrono::seconds(300))) {
            state.SkipWithError("upload did not finish");
            break;
        }
        const double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
        cpu += process_cpu_seconds() - cpu_start;
        loop.events.wait_status("1 arquivo(s) enviado(s).", std::chrono::seconds(10));
        fs::remove_all(arrived);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
    report_goal(state, total, cpu);
}

void BM_Download(benchmark::State& state) {
    Loopback loop("download", {0, 0, 64, 64, true});
    const fs::path source = loop.root / "host-home" / "grande.bin";
    write_big_file(source);
    const fs::path arrived = loop.root / "controller-home" / "Downloads" / "Ondalume Recebidos";
    double total = 0;
    double cpu = 0;
    std::size_t done = 0;
    for (auto _ : state) {
        const double cpu_start = process_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        if (!loop.engine->request_download(source.string()) ||
            !loop.events.wait_notes(++done, std::chrono::seconds(300))) {
            state.SkipWithError("download did not finish");
            break;
        }
        const double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
        cpu += process_cpu_seconds() - cpu_start;
        fs::remove_all(arrived);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_SIZE));
    report_goal(state, total, cpu);
}

// state.range(0): side of the changed square in pixels, 0 for the whole monitor.
void BM_PictureLatency(benchmark::State& state) {
    const MonitorGeometry monitor{0, 0, 1920, 1080, true};
    Loopback loop("latency", monitor);
    const int side = static_cast<int>(state.range(0));
    const DesktopRect area = side == 0 ? DesktopRect{0, 0, monitor.width, monitor.height}
                                       : DesktopRect{900, 500, side, side};
    const int probe_x = area.left + area.width / 2;
    const int probe_y = area.top + area.height / 2;

    std::mutex mutex;
    std::condition_variable seen_cv;
    Color wanted{};
    bool seen = false;
    loop.events.on_frame = [&](const Image& picture) {
        if (probe_x >= picture.width() || probe_y >= picture.height()) {
            return;
        }
        const std::uint8_t* p = picture.view().pixel(probe_x, probe_y);
        std::lock_guard lock(mutex);
        if (std::abs(p[2] - wanted.r) <= 12 && std::abs(p[1] - wanted.g) <= 12 &&
            std::abs(p[0] - wanted.b) <= 12) {
            seen = true;
            seen_cv.notify_all();
        }
    };

    std::vector<double> samples;
    std::mt19937 jitter(7);
    int round = 0;
    for (auto _ : state) {
        const Color colour = (++round % 2 == 0) ? Color{230, 40, 40} : Color{40, 40, 230};
        {
            std::lock_guard lock(mutex);
            wanted = colour;
            seen = false;
        }
        const auto start = std::chrono::steady_clock::now();
        loop.desktop->fill(area, colour);
        std::unique_lock lock(mutex);
        if (!seen_cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen; })) {
            state.SkipWithError("the change never arrived");
            break;
        }
        const double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
        lock.unlock();
        state.SetIterationTime(seconds);
        samples.push_back(seconds * 1e3);
        // Changes land at random moments of the host's capture cycle, as a person's would.
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + jitter() % 100));
    }
    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        state.counters["median_ms"] = samples[samples.size() / 2];
        state.counters["p95_ms"] = samples[std::min(samples.size() - 1, samples.size() * 95 / 100)];
        state.counters["max_ms"] = samples.back();
    }
}

BENCHMARK(BM_Sha256);
BENCHMARK(BM_ChaCha20Poly1305);
BENCHMARK(BM_Upload)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PictureLatency)
    ->Arg(64)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ondalume

BENCHMARK_MAIN();
