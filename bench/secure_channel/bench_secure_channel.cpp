// Throughput of the sealed channel against the raw cipher it is built on.
//
// BM_RawSeal / BM_RawOpen: ChaCha20-Poly1305 of the same OpenSSL, one context, no I/O.
// BM_ChannelSend: SecureChannel::write_frame over a loopback TCP pair while a thread drains the
//   other end (sealing, framing and the write system call).
// BM_ChannelReceive: recv_frame on a SecureChannel while a thread keeps the socket full of
//   frames sealed in advance (read system calls, checks, opening in place).
// BM_TcpWrite / BM_TcpRead: the same socket traffic without the channel, to show how much of
//   the channel's time is the loopback copy itself.
// BM_ChannelPipe / BM_TlsPipe: the whole way, side by side: one thread seals and writes, another
//   reads and opens, over the same kind of loopback pair. The channel moves frames; TLS 1.3
//   (OpenSSL, TLS_CHACHA20_POLY1305_SHA256, the same cipher) moves the same payloads with
//   SSL_write / SSL_read. Their ratio shows what our framing costs against a standard protocol.
// All figures are bytes of inner payload per second of wall time.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The whole way through our channel: the benchmark thread seals and writes, a reader thread
// reads and opens every frame.
void BM_ChannelPipe(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const Keys keys;
    auto [writer_stream, reader_stream] = tcp_loopback_pair();
    SecureChannel sender(*writer_stream, keys.send, keys.receive, keys.peer);
    std::atomic<std::uint64_t> opened{0};
    std::thread reader([&, stream = reader_stream.get()] {
        SecureChannel receiver(*stream, keys.receive, keys.send, keys.peer);
        Frame frame;
        try {
            for (;;) {
                recv_frame(receiver, frame);
                opened.fetch_add(frame.payload.size(), std::memory_order_relaxed);
            }
        } catch (const std::exception&) {
            // the writer closed: the run is over
        }
    });
    const Bytes payload = payload_of(size);
    for (auto _ : state) {
        sender.write_frame('S', payload, nullptr);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    writer_stream->shutdown();
    reader.join();
    benchmark::DoNotOptimize(opened.load());
}

// A throw-away TLS 1.3 pair over loopback, handshaken, with the channel's cipher.
struct TlsPair {
    SSL_CTX* server_context = nullptr;
    SSL_CTX* client_context = nullptr;
    SSL* server = nullptr;
    SSL* client = nullptr;
    int server_fd = -1;
    int client_fd = -1;

    TlsPair() {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        X509* cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("bench.test"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        server_context = _context(TLS_server_method());
        SSL_CTX_use_certificate(server_context, cert);
        SSL_CTX_use_PrivateKey(server_context, key);
        X509_free(cert);
        EVP_PKEY_free(key);
        client_context = _context(TLS_client_method());
        SSL_CTX_set_verify(client_context, SSL_VERIFY_NONE, nullptr);  // a benchmark's own pair

        auto [a, b] = _socket_pair();
        server_fd = a;
        client_fd = b;
        server = SSL_new(server_context);
        client = SSL_new(client_context);
        SSL_set_fd(server, server_fd);
        SSL_set_fd(client, client_fd);
        std::thread accept([this] { SSL_accept(server); });
        const int connected = SSL_connect(client);
        accept.join();
        const char* suite = SSL_get_cipher_name(client);
        if (connected != 1 || suite == nullptr ||
            std::string(suite) != "TLS_CHACHA20_POLY1305_SHA256") {
            throw std::runtime_error("TLS pair not set up");
        }
    }
    ~TlsPair() {
        SSL_free(server);
        SSL_free(client);
        SSL_CTX_free(server_context);
        SSL_CTX_free(client_context);
        ::close(server_fd);
        ::close(client_fd);
    }
    TlsPair(const TlsPair&) = delete;
    TlsPair& operator=(const TlsPair&) = delete;

private:
    static SSL_CTX* _context(const SSL_METHOD* method) {
        SSL_CTX* context = SSL_CTX_new(method);
        SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
        SSL_CTX_set_ciphersuites(context, "TLS_CHACHA20_POLY1305_SHA256");
        return context;
    }
    // A connected loopback TCP pair, as tcp_loopback_pair() makes for the channel.
    static std::pair<int, int> _socket_pair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(client, reinterpret_cast<sockaddr*>(&address), length);
        const int server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        const int on = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        return {server, client};
    }
};

// The same payloads through TLS 1.3: the benchmark thread writes, a reader thread decrypts.
void BM_TlsPipe(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    TlsPair pair;
    std::atomic<std::uint64_t> opened{0};
    std::thread reader([&] {
        std::vector<std::uint8_t> buffer(size);
        for (;;) {
            std::size_t got = 0;
            if (SSL_read_ex(pair.server, buffer.data(), buffer.size(), &got) != 1) {
                return;  // the writer closed: the run is over
            }
            opened.fetch_add(got, std::memory_order_relaxed);
        }
    });
    const Bytes payload = payload_of(size);
    for (auto _ : state) {
        std::size_t written = 0;
        if (SSL_write_ex(pair.client, payload.data(), payload.size(), &written) != 1 ||
            written != payload.size()) {
            state.SkipWithError("SSL_write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    ::shutdown(pair.client_fd, SHUT_RDWR);
    reader.join();
    benchmark::DoNotOptimize(opened.load());
}

BENCHMARK(BM_RawSeal)->Arg(64 * KIB)->Arg(MIB)->UseRealTime();
BENCHMARK(BM_ChannelSend)->Arg(64 * KIB)->Arg(MIB)->UseRealTime();
BENCHMARK(BM_TcpWrite)->Arg(64 * KIB)->Arg(MIB)->UseRealTime();
BENCHMARK(BM_RawOpen)->Arg(64 * KIB)->Arg(MIB)->UseRealTime();
BENCHMARK(BM_TcpRead)->Arg(64 * KIB)->Arg(MIB)->UseRealTime();
BENCHMARK(BM_ChannelReceive)->Arg(64 * KIB)->Arg(MIB)->UseRealTime();
BENCHMARK(BM_ChannelPipe)->Arg(MIB)->UseRealTime();
BENCHMARK(BM_TlsPipe)->Arg(MIB)->UseRealTime();

}  // namespace
}  // namespace ondalume

BENCHMARK_MAIN();
