// Throughput of the sealed channel against the raw cipher it is built on.
//
// BM_RawSeal / BM_RawOpen: ChaCha20-Poly1305 of the same OpenSSL, one context, no I/O.
// BM_ChannelSend: SecureChannel::write_frame over a loopback TCP pair while a thread drains the
//   other end (sealing, framing and the write system call).
// BM_ChannelReceive: recv_frame on a SecureChannel while a thread keeps the socket full of
//   frames sealed in advance (read system calls, checks, opening in place).
// BM_TcpWrite / BM_TcpRead: the same socket traffic without the channel, to show how much of
//   the channel's time is the loopback copy itself.
// All figures are bytes of inner payload per second of wall time.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "protocol/errors.hpp"
#include "protocol/frame.hpp"
#include "protocol/memory_stream.hpp"
#include "protocol/tcp_stream.hpp"
#include "security/base64url.hpp"
#include "security/crypto.hpp"
#include "security/secure_channel.hpp"

namespace ondalume {
namespace {

constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;

struct Keys {
    Bytes send = random_bytes(32);
    Bytes receive = random_bytes(32);
    std::string peer = base64url_encode(random_bytes(32));
};

Bytes payload_of(std::size_t size) {
    Bytes payload(size);
    random_fill(payload);
    return payload;
}

void BM_RawSeal(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    ChaCha20Poly1305 aead(random_bytes(32));
    const Bytes payload = payload_of(size);
    Bytes out(size + 1 + ChaCha20Poly1305::TAG_SIZE);
    std::uint8_t nonce[12] = {};
    const std::uint8_t aad[23] = {};
    const std::uint8_t kind = 'S';
    std::uint64_t counter = 0;
    for (auto _ : state) {
        nonce[11] = static_cast<std::uint8_t>(++counter);
        const ByteView parts[] = {ByteView(&kind, 1), payload};
        aead.seal_into(nonce, aad, parts, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_RawOpen(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    ChaCha20Poly1305 aead(random_bytes(32));
    const std::uint8_t nonce[12] = {};
    const std::uint8_t aad[23] = {};
    const Bytes sealed = aead.seal(nonce, aad, payload_of(size + 1));
    Bytes out(size + 1);
    for (auto _ : state) {
        if (!aead.open_into(nonce, aad, sealed, out)) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_ChannelSend(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const Keys keys;
    auto [writer_stream, reader_stream] = tcp_loopback_pair();
    SecureChannel channel(*writer_stream, keys.send, keys.receive, keys.peer);
    std::thread drain([stream = reader_stream.get()] {
        std::vector<std::uint8_t> sink(4 * MIB);
        try {
            while (stream->read_some(sink) > 0) {
            }
        } catch (const ConnectionError&) {
        }
    });
    const Bytes payload = payload_of(size);
    std::mutex send_mutex;
    for (auto _ : state) {
        send_frame(channel, 'S', payload, &send_mutex);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    writer_stream->shutdown();
    drain.join();
}

// The same loopback write without any sealing: what the socket alone costs.
void BM_TcpWrite(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    auto [writer_stream, reader_stream] = tcp_loopback_pair();
    std::thread drain([stream = reader_stream.get()] {
        std::vector<std::uint8_t> sink(4 * MIB);
        try {
            while (stream->read_some(sink) > 0) {
            }
        } catch (const ConnectionError&) {
        }
    });
    const Bytes payload = payload_of(size + FRAME_HEADER_SIZE + MIN_SECURE_PAYLOAD);
    for (auto _ : state) {
        writer_stream->write_all(payload);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    writer_stream->shutdown();
    drain.join();
}

// The same loopback reads without any opening: what the socket alone costs the reader.
void BM_TcpRead(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const Bytes batch = payload_of(16 * MIB);
    auto [writer_stream, reader_stream] = tcp_loopback_pair();
    std::atomic<bool> stop{false};
    std::thread feeder([&, stream = writer_stream.get()] {
        try {
            while (!stop.load()) stream->write_all(batch);
        } catch (const ConnectionError&) {
        }
    });
    Bytes buffer(size + FRAME_HEADER_SIZE + MIN_SECURE_PAYLOAD);
    for (auto _ : state) {
        recv_exact(*reader_stream, std::span<std::uint8_t>(buffer));
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    stop.store(true);
    reader_stream->shutdown();
    writer_stream->shutdown();
    feeder.join();
}

void BM_ChannelReceive(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const Keys keys;
    // A batch of frames sealed in advance with counters 0..N-1, sent again and again; the
    // receiving side starts a fresh channel (counter 0) at every batch boundary.
    const std::size_t batch_frames = std::max<std::size_t>(4, 16 * MIB / size);
    MemoryStream recorder;
    {
        SecureChannel sealer(recorder, keys.send, keys.receive, keys.peer);
        const Bytes payload = payload_of(size);
        for (std::size_t i = 0; i < batch_frames; ++i) sealer.write_frame('S', payload, nullptr);
    }
    const Bytes batch = recorder.written();

    auto [writer_stream, reader_stream] = tcp_loopback_pair();
    std::atomic<bool> stop{false};
    std::thread feeder([&, stream = writer_stream.get()] {
        try {
            while (!stop.load()) stream->write_all(batch);
        } catch (const ConnectionError&) {
        }
    });
    auto channel =
        std::make_unique<SecureChannel>(*reader_stream, keys.receive, keys.send, keys.peer);
    Frame frame;
    std::size_t in_batch = 0;
    for (auto _ : state) {
        if (in_batch == batch_frames) {
            channel =
                std::make_unique<SecureChannel>(*reader_stream, keys.receive, keys.send, keys.peer);
            in_batch = 0;
        }
        recv_frame(*channel, frame);
        ++in_batch;
        benchmark::DoNotOptimize(frame.payload.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    stop.store(true);
    reader_stream->shutdown();
    writer_stream->shutdown();
    feeder.join();
}

BENCHMARK(BM_RawSeal)->Arg(64 * KIB)->Arg(MIB)->UseRealTime();
BENCHMARK(BM_ChannelSend)->Arg(64 * KIB)->Arg(MIB)->UseRealTime();
BENCHMARK(BM_TcpWrite)->Arg(64 * KIB)->Arg(MIB)->UseRealTime();
BENCHMARK(BM_RawOpen)->Arg(64 * KIB)->Arg(MIB)->UseRealTime();
BENCHMARK(BM_TcpRead)->Arg(64 * KIB)->Arg(MIB)->UseRealTime();
BENCHMARK(BM_ChannelReceive)->Arg(64 * KIB)->Arg(MIB)->UseRealTime();

}  // namespace
}  // namespace ondalume

BENCHMARK_MAIN();
