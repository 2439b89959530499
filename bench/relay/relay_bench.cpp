// Relay benchmarks against the real ondalume-relay program on 127.0.0.1 with real TLS.
//
//   BM_DirectLoopbackTcp        the same bytes over a plain loopback TCP connection (baseline)
//   BM_DirectLoopbackTls        the same bytes over one TLS connection (the cost of one hop)
//   BM_TunnelThroughRelay       bytes from a requester to a host through a relay tunnel; the
//                               counters vs_direct and vs_direct_tls are its rate divided by the
//                               baselines'; relay_MiB_per_cpu_s is what one relay core forwards
//   BM_TunnelThroughNginx       the same bytes through Debian's nginx as a TLS-terminating
//                               `stream` proxy (TLS on both legs, started here on a free port
//                               with the relay's certificate): what an operator could run
//                               instead; BM_TunnelThroughRelay then shows vs_nginx (its rate
//                               divided by nginx's) and cpu_vs_nginx (relay CPU per forwarded
//                               byte divided by nginx's). Needs nginx and libnginx-mod-stream.
//   BM_SessionDirect            an end-to-end encrypted session (the real handshake and sealed
//                               frames of 1 MiB, as file chunks travel) over a direct loopback
//                               TCP connection: what a session gets on the LAN
//   BM_SessionThroughRelay      the same session through a relay tunnel; vs_direct_session is
//                               the ratio with all three parties on this machine's cores,
//                               vs_direct_session_per_party the ratio when each has its own
//                               computer (the busiest party's CPU per byte sets the pace)
//   BM_IdleControlConnections   the server's resident memory per idle registered control
//                               connection, with 2000 of them open (counter KiB_per_connection)
//   BM_PingFloodWithoutReading  the server's memory growth while a computer sends 32 MiB of
//                               pings and reads no pong (counter rss_growth_KiB)
//
// Goals: vs_direct_session >= 0.8 (a session through the relay against the same session on a
// direct connection); KiB_per_connection < 64. The raw-byte ratios (vs_direct, vs_direct_tls)
// show the relay's cost without the session's own work.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sqlite3.h>

#include "internet/control_line.hpp"
#include "internet/tls_stream.hpp"
#include "protocol/frame.hpp"
#include "protocol/tcp_stream.hpp"
#include "security/crypto.hpp"
#include "security/handshake.hpp"
#include "security/secure_channel.hpp"

namespace ondalume {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t CHUNK = 64 * 1024;
constexpr std::size_t BYTES_PER_ITERATION = 32 * 1024 * 1024;
constexpr int IDLE_CONNECTIONS = 2000;

// --- processes -------------------------------------------------------------------------------

int spawn(const std::vector<std::string>& arguments, int& out_fd) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe");
    }
    std::vector<char*> argv;
    for (const auto& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    const int pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    out_fd = pipe_fds[0];
    return pid;
}

// CPU time (user + system) a process has used so far, in seconds.
double process_cpu_seconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) {
            ticks += std::stol(field);
        }
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string run(const std::vector<std::string>& arguments) {
    int out_fd = -1;
    const int pid = spawn(arguments, out_fd);
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(out_fd, buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out_fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("command failed: " + arguments.front() + " " + arguments[1]);
    }
    return out;
}

std::string value_after(const std::string& text, const std::string& prefix) {
    const auto at = text.find(prefix);
    if (at == std::string::npos) {
        return {};
    }
    const auto start = at + prefix.size();
    return text.substr(start, text.find('\n', start) - start);
}

std::string random_key() {
    unsigned char raw[32];
    RAND_bytes(raw, sizeof raw);
    static const char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char byte : raw) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 6) {
            out.push_back(ALPHABET[(buffer >> (bits - 6)) & 63U]);
            bits -= 6;
        }
    }
    if (bits > 0) {
        out.push_back(ALPHABET[(buffer << (6 - bits)) & 63U]);
    }
    return out;
}

// One relay process with its own folder, certificate and database.
class Relay {
public:
    Relay() {
        char pattern[] = "/tmp/ondalume-relay-bench-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        const auto path = [this](const char* name) { return (dir_ / name).string(); };
        std::ofstream(dir_ / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj",
             "/CN=bench CA"});
        run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", path("server.key"), "-out", path("server.csr"), "-subj", "/CN=localhost"});
        run({"openssl", "x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey",
             path("ca.key"), "-CAcreateserial", "-out", path("server.pem"), "-days", "2",
             "-extfile", path("ext.cnf")});
        const json config = {{"listen_address", "127.0.0.1"},
                             {"port", 0},
                             {"cert_file", path("server.pem")},
                             {"key_file", path("server.key")},
                             {"db_path", path("relay.db")},
                             // Every benchmark client comes from 127.0.0.1: the per-address limits
                             // that guard a relay on the internet are lifted here.
                             {"limits",
                              {{"control_idle_timeout", 3600},
                               {"max_connections_per_address", 1000000},
                               {"max_opening_per_address", 100000},
                               {"registrations_per_address", 100000},
                               {"requests_per_technician", 100000},
                               {"requests_per_target", 100000}}}};
        std::ofstream(dir_ / "relay.json") << config.dump();
        pid_ = spawn({ONDALUME_RELAY_BINARY, "serve", "--config", path("relay.json")}, out_fd_);
        std::string line;
        char c = 0;
        while (line.find('\n') == std::string::npos && ::read(out_fd_, &c, 1) == 1) {
            line.push_back(c);
        }
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    }

    ~Relay() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(out_fd_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::unique_ptr<TlsStream> connect() const {
        return TlsStream::connect("127.0.0.1", port_, dir_ / "ca.pem", std::chrono::seconds(30),
                                  "localhost");
    }

    json exchange(const json& line) const {
        auto stream = connect();
        send_control(*stream, line);
        return recv_control(*stream);
    }

    // A registered computer; the control connection stays open when returned.
    std::unique_ptr<TlsStream> register_computer(const std::string& id, const std::string& key,
                                                 std::string* token = nullptr) const {
        auto stream = connect();
        send_control(*stream, {{"mode", "control"},
                               {"id", id},
                               {"name", "PC " + id},
                               {"role", "client"},
                               {"version", "bench"},
                               {"public_key", key},
                               {"device_token", ""},
                               {"enrollment_token", ""}});
        const json reply = recv_control(*stream);
        if (!reply.value("ok", false)) {
            throw std::runtime_error("registration refused: " + reply.dump());
        }
        if (token != nullptr) {
            *token = reply.value("device_token", "");
        }
        return stream;
    }

    // Signs a new technician in on `console` and returns the access token.
    std::string sign_in(const std::string& console) const {
        const std::string db = (dir_ / "relay.db").string();
        const std::string created = run({ONDALUME_RELAY_BINARY, "add-technician", "--db", db,
                                         "--username", "bench", "--display-name", "Bench"});
        const std::string provisional = value_after(created, "Senha provisória: ");
        const std::string password = "bench-password-long";
        exchange({{"mode", "change_password"},
                  {"controller_id", console},
                  {"username", "bench"},
                  {"password", provisional},
                  {"otp", ""},
                  {"new_password", password}});
        const json login = exchange({{"mode", "login"},
                                     {"controller_id", console},
                                     {"username", "bench"},
                                     {"password", password},
                                     {"otp", ""}});
        return login.value("access_token", "");
    }

    // CPU time (user + system) the server process has used so far, in seconds.
    double cpu_seconds() const { return process_cpu_seconds(pid_); }

    const fs::path& dir() const { return dir_; }

    // Resident memory of the server process, in KiB.
    long rss_kib() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) {
                return std::stol(line.substr(6));
            }
        }
        return -1;
    }

private:
    fs::path dir_;
    int pid_ = -1;
    int out_fd_ = -1;
    std::uint16_t port_ = 0;
};

// --- throughput ------------------------------------------------------------------------------

// Reads everything a stream delivers on its own thread and counts it.
class Sink {
public:
    explicit Sink(Stream& stream)
        : thread_([this, &stream] {
              std::vector<std::uint8_t> buffer(CHUNK);
              try {
                  for (;;) {
                      const std::size_t n = stream.read_some(buffer);
                      if (n == 0) {
                          break;
                      }
                      received_.fetch_add(n, std::memory_order_release);
                  }
              } catch (const std::exception&) {
              }
          }) {}
    ~Sink() { thread_.join(); }

    void wait_for(std::size_t total) const {
        while (received_.load(std::memory_order_acquire) < total) {
            std::this_thread::yield();
        }
    }

private:
    std::atomic<std::size_t> received_{0};
    std::thread thread_;
};

void send_iteration(Stream& out, const std::vector<std::uint8_t>& chunk) {
    for (std::size_t sent = 0; sent < BYTES_PER_ITERATION; sent += chunk.size()) {
        out.write_all(chunk);
    }
}

std::vector<std::uint8_t> random_chunk() {
    std::vector<std::uint8_t> chunk(CHUNK);
    RAND_bytes(chunk.data(), static_cast<int>(chunk.size()));
    return chunk;
}

double direct_rate = 0;      // bytes per second of the plain TCP baseline, for vs_direct
double direct_tls_rate = 0;  // bytes per second of the one-hop TLS baseline, for vs_direct_tls

void BM_DirectLoopbackTcp(benchmark::State& state) {
    auto [sender, receiver] = tcp_loopback_pair();
    const auto chunk = random_chunk();
    std::size_t total = 0;
    const auto start = std::chrono::steady_clock::now();
    {
        Sink sink(*receiver);
        for (auto _ : state) {
            send_iteration(*sender, chunk);
            total += BYTES_PER_ITERATION;
            sink.wait_for(total);
        }
        sender->shutdown();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    direct_rate = static_cast<double>(total) / seconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_DirectLoopbackTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// A TLS listener on 127.0.0.1 with the relay's certificate that counts what it receives: the
// cost of one TLS hop, for comparison with the relay's two.
class TlsSinkServer {
public:
    explicit TlsSinkServer(const fs::path& dir) {
        context_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(context_, (dir / "server.pem").c_str());
        SSL_CTX_use_PrivateKey_file(context_, (dir / "server.key").c_str(), SSL_FILETYPE_PEM);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            SSL* ssl = SSL_new(context_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                std::vector<std::uint8_t> buffer(CHUNK);
                std::size_t n = 0;
                while (SSL_read_ex(ssl, buffer.data(), buffer.size(), &n) == 1) {
                    received_.fetch_add(n, std::memory_order_release);
                }
            }
            SSL_free(ssl);
            ::close(fd);
        });
    }
    ~TlsSinkServer() {
        thread_.join();
        ::close(listener_);
        SSL_CTX_free(context_);
    }
    std::uint16_t port() const { return port_; }
    void wait_for(std::size_t total) const {
        while (received_.load(std::memory_order_acquire) < total) {
            std::this_thread::yield();
        }
    }

private:
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<std::size_t> received_{0};
    std::thread thread_;
};

void BM_DirectLoopbackTls(benchmark::State& state) {
    Relay relay;  // only for its certificate
    std::unique_ptr<TlsStream> sender;
    std::size_t total = 0;
    const auto chunk = random_chunk();
    const auto start = std::chrono::steady_clock::now();
    {
        TlsSinkServer sink(relay.dir());
        sender = TlsStream::connect("127.0.0.1", sink.port(), relay.dir() / "ca.pem",
                                    std::chrono::seconds(30), "localhost");
        sender->set_timeout(std::nullopt);
        for (auto _ : state) {
            send_iteration(*sender, chunk);
            total += BYTES_PER_ITERATION;
            sink.wait_for(total);
        }
        sender->close();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    direct_tls_rate = static_cast<double>(total) / seconds;
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_DirectLoopbackTls)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

double nginx_rate = 0;          // bytes per second through nginx, for vs_nginx
double nginx_cpu_per_byte = 0;  // nginx's CPU seconds per forwarded byte, for cpu_vs_nginx

std::uint16_t free_port() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

// nginx as a single process with a TLS-terminating stream proxy to `upstream`, itself TLS.
class NginxProxy {
public:
    static constexpr const char* MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so";

    NginxProxy(const fs::path& dir, std::uint16_t upstream) : dir_(dir), port_(free_port()) {
        const auto path = [this](const char* name) { return (dir_ / name).string(); };
        std::ofstream(dir_ / "nginx.conf")
            << "load_module " << MODULE << ";\n"
            << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            << "pid " << path("nginx.pid") << ";\nerror_log " << path("nginx.err") << ";\n"
            << "events { worker_connections 64; }\n"
            << "stream {\n  server {\n"
            << "    listen 127.0.0.1:" << port_ << " ssl;\n"
            << "    ssl_certificate " << path("server.pem") << ";\n"
            << "    ssl_certificate_key " << path("server.key") << ";\n"
            << "    ssl_protocols TLSv1.3;\n"
            << "    proxy_pass 127.0.0.1:" << upstream << ";\n"
            << "    proxy_ssl on;\n    proxy_ssl_protocols TLSv1.3;\n"
            << "  }\n}\n";
        pid_ = spawn({"nginx", "-p", dir_.string(), "-e", path("nginx.err"), "-c",
                      path("nginx.conf")},
                     out_fd_);
        // Listening once a connection is taken.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            try {
                TcpStream::connect("127.0.0.1", port_, std::chrono::seconds(1))->close();
                return;
            } catch (const std::exception&) {
                if (std::chrono::steady_clock::now() > deadline) {
                    throw std::runtime_error("nginx did not start");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
    ~NginxProxy() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        ::close(out_fd_);
    }
    NginxProxy(const NginxProxy&) = delete;
    NginxProxy& operator=(const NginxProxy&) = delete;

    std::uint16_t port() const { return port_; }
    double cpu_seconds() const { return process_cpu_seconds(pid_); }

private:
    fs::path dir_;
    std::uint16_t port_;
    int pid_ = -1;
    int out_fd_ = -1;
};

void BM_TunnelThroughNginx(benchmark::State& state) {
    if (::access(NginxProxy::MODULE, R_OK) != 0 || ::system("command -v nginx >/dev/null") != 0) {
        state.SkipWithError("nginx or libnginx-mod-stream is not installed");
        return;
    }
    Relay relay;  // only for its certificate
    // nginx opens its upstream connection once a client's handshake is done, so the sink
    // serves the benchmark's one connection (the proxy's readiness probe never shakes hands).
    TlsSinkServer sink(relay.dir());
    std::unique_ptr<NginxProxy> proxy;
    std::unique_ptr<TlsStream> sender;
    try {
        proxy = std::make_unique<NginxProxy>(relay.dir(), sink.port());
    } catch (const std::exception& error) {
        TcpStream::connect("127.0.0.1", sink.port(), std::chrono::seconds(1))->close();  // frees it
        state.SkipWithError(error.what());
        return;
    }
    std::size_t total = 0;
    const auto chunk = random_chunk();
    const double cpu_start = proxy->cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    sender = TlsStream::connect("127.0.0.1", proxy->port(), relay.dir() / "ca.pem",
                                std::chrono::seconds(30), "localhost");
    sender->set_timeout(std::nullopt);
    for (auto _ : state) {
        send_iteration(*sender, chunk);
        total += BYTES_PER_ITERATION;
        sink.wait_for(total);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = proxy->cpu_seconds() - cpu_start;
    sender->close();
    nginx_rate = static_cast<double>(total) / seconds;
    nginx_cpu_per_byte = cpu / static_cast<double>(total);
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    if (cpu > 0) {
        state.counters["nginx_MiB_per_cpu_s"] = static_cast<double>(total) / (1024.0 * 1024.0) / cpu;
    }
}
BENCHMARK(BM_TunnelThroughNginx)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_TunnelThroughRelay(benchmark::State& state) {
    Relay relay;
    relay.register_computer("900000001", random_key())->close();
    const std::string access = relay.sign_in("900000001");
    const std::string host_key = random_key();
    std::string host_token;
    auto host_control = relay.register_computer("900000002", host_key, &host_token);

    std::unique_ptr<TlsStream> host_tunnel;
    std::thread host([&] {
        const json incoming = recv_control(*host_control);
        host_tunnel = relay.connect();
        send_control(*host_tunnel, {{"mode", "host_tunnel"},
                                    {"session", incoming["session"]},
                                    {"id", "900000002"},
                                    {"public_key", host_key},
                                    {"device_token", host_token}});
        recv_control(*host_tunnel);
        host_tunnel->set_timeout(std::nullopt);
    });
    auto requester = relay.connect();
    send_control(*requester, {{"mode", "request"},
                              {"target", "900000002"},
                              {"controller_id", "900000001"},
                              {"access_token", access},
                              {"version", "bench"}});
    const json reply = recv_control(*requester);
    host.join();
    if (!reply.value("ok", false) || !host_tunnel) {
        state.SkipWithError("tunnel refused");
        return;
    }
    requester->set_timeout(std::nullopt);

    const auto chunk = random_chunk();
    std::size_t total = 0;
    const double relay_cpu_start = relay.cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    {
        Sink sink(*host_tunnel);
        for (auto _ : state) {
            send_iteration(*requester, chunk);
            total += BYTES_PER_ITERATION;
            sink.wait_for(total);
        }
        requester->close();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double relay_cpu = relay.cpu_seconds() - relay_cpu_start;
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    if (direct_rate > 0) {
        state.counters["vs_direct"] = static_cast<double>(total) / seconds / direct_rate;
    }
    if (direct_tls_rate > 0) {
        state.counters["vs_direct_tls"] = static_cast<double>(total) / seconds / direct_tls_rate;
    }
    // What one core of the relay forwards per second (decrypt + encrypt + 2 socket copies):
    // the relay's own cost, independent of how busy the machine is.
    if (relay_cpu > 0) {
        state.counters["relay_MiB_per_cpu_s"] =
            static_cast<double>(total) / (1024.0 * 1024.0) / relay_cpu;
    }
    if (nginx_rate > 0) {
        state.counters["vs_nginx"] = static_cast<double>(total) / seconds / nginx_rate;
    }
    if (nginx_cpu_per_byte > 0 && relay_cpu > 0) {
        state.counters["cpu_vs_nginx"] =
            relay_cpu / static_cast<double>(total) / nginx_cpu_per_byte;
    }
}
BENCHMARK(BM_TunnelThroughRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// --- whole sessions ----------------------------------------------------------------------------

constexpr std::size_t SESSION_FRAME = 1024 * 1024;
constexpr std::size_t SESSION_BYTES_PER_ITERATION = 64 * 1024 * 1024;

// The two ends of a tunnel through the relay, as a requester and a host see them.
struct Tunnel {
    std::unique_ptr<TlsStream> requester;
    std::unique_ptr<TlsStream> host;
    std::unique_ptr<TlsStream> host_control;
};

// A new computer `id` registers and a technician signed in on `console` asks for it.
Tunnel open_tunnel_to(const Relay& relay, const std::string& console, const std::string& access,
                      const std::string& id) {
    const std::string host_key = random_key();
    std::string host_token;
    Tunnel tunnel;
    tunnel.host_control = relay.register_computer(id, host_key, &host_token);
    std::thread host([&] {
        const json incoming = recv_control(*tunnel.host_control);
        tunnel.host = relay.connect();
        send_control(*tunnel.host, {{"mode", "host_tunnel"},
                                    {"session", incoming["session"]},
                                    {"id", id},
                                    {"public_key", host_key},
                                    {"device_token", host_token}});
        recv_control(*tunnel.host);
        tunnel.host->set_timeout(std::nullopt);
    });
    tunnel.requester = relay.connect();
    send_control(*tunnel.requester, {{"mode", "request"},
                                     {"target", id},
                                     {"controller_id", console},
                                     {"access_token", access},
                                     {"version", "bench"}});
    const json reply = recv_control(*tunnel.requester);
    host.join();
    if (!reply.value("ok", false) || !tunnel.host) {
        throw std::runtime_error("tunnel refused: " + reply.dump());
    }
    tunnel.requester->set_timeout(std::nullopt);
    return tunnel;
}

Tunnel open_tunnel(const Relay& relay) {
    relay.register_computer("900000001", random_key())->close();
    return open_tunnel_to(relay, "900000001", relay.sign_in("900000001"), "900000002");
}

double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct SessionRun {
    double rate = 0;          // payload bytes per second of wall time
    double sender_cpu = 0;    // CPU seconds of the sealing thread
    double receiver_cpu = 0;  // CPU seconds of the opening thread
    double bytes = 0;
};

// Runs the session handshake on both streams and sends sealed 1 MiB frames from the
// controller to the host while the host opens them.
SessionRun session_run(benchmark::State& state, Stream& controller_stream, Stream& host_stream) {
    const auto controller_key = Ed25519PrivateKey::generate();
    const auto host_key = Ed25519PrivateKey::generate();
    std::unique_ptr<SecureChannel> host_channel;
    std::thread host([&] { host_channel = open_secure_host(host_stream, host_key, std::nullopt); });
    auto controller = open_secure_controller(controller_stream, controller_key, std::nullopt);
    host.join();

    SessionRun run;
    std::atomic<std::size_t> received{0};
    std::thread sink([&] {
        const double cpu_start = thread_cpu_seconds();
        Frame frame;
        try {
            for (;;) {
                recv_frame(*host_channel, frame);
                received.fetch_add(frame.payload.size(), std::memory_order_release);
            }
        } catch (const std::exception&) {
        }
        run.receiver_cpu = thread_cpu_seconds() - cpu_start;
    });
    Bytes chunk(SESSION_FRAME);
    RAND_bytes(chunk.data(), static_cast<int>(chunk.size()));
    std::size_t total = 0;
    const auto start = std::chrono::steady_clock::now();
    double sending_cpu = 0;
    for (auto _ : state) {
        const double cpu_start = thread_cpu_seconds();
        for (std::size_t sent = 0; sent < SESSION_BYTES_PER_ITERATION; sent += chunk.size()) {
            send_frame(*controller, 'U', chunk);
        }
        sending_cpu += thread_cpu_seconds() - cpu_start;
        total += SESSION_BYTES_PER_ITERATION;
        while (received.load(std::memory_order_acquire) < total) {
            std::this_thread::yield();
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    controller_stream.shutdown();
    sink.join();
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
    run.rate = static_cast<double>(total) / seconds;
    run.sender_cpu = sending_cpu;
    run.bytes = static_cast<double>(total);
    return run;
}

// Per-byte CPU cost of the busiest party: what bounds a session when every party has a
// computer of its own (the technician's, the relay, the client's), as in real use.
double busiest_party_ns_per_byte(std::initializer_list<double> cpu_seconds, double bytes) {
    return std::max(cpu_seconds) / bytes * 1e9;
}

SessionRun direct_session;  // BM_SessionDirect's run

void BM_SessionDirect(benchmark::State& state) {
    auto [controller, host] = tcp_loopback_pair();
    direct_session = session_run(state, *controller, *host);
    state.counters["sender_ns_per_byte"] = direct_session.sender_cpu / direct_session.bytes * 1e9;
    state.counters["receiver_ns_per_byte"] =
        direct_session.receiver_cpu / direct_session.bytes * 1e9;
}
BENCHMARK(BM_SessionDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_SessionThroughRelay(benchmark::State& state) {
    Relay relay;
    Tunnel tunnel;
    try {
        tunnel = open_tunnel(relay);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
        return;
    }
    const double relay_cpu_start = relay.cpu_seconds();
    const SessionRun run = session_run(state, *tunnel.requester, *tunnel.host);
    const double relay_cpu = relay.cpu_seconds() - relay_cpu_start;
    state.counters["sender_ns_per_byte"] = run.sender_cpu / run.bytes * 1e9;
    state.counters["receiver_ns_per_byte"] = run.receiver_cpu / run.bytes * 1e9;
    state.counters["relay_ns_per_byte"] = relay_cpu / run.bytes * 1e9;
    if (direct_session.rate > 0) {
        // Everything on this machine's cores at once: the relay's work competes with both ends.
        state.counters["vs_direct_session"] = run.rate / direct_session.rate;
        // Each party on its own computer: the busiest party's cost per byte sets the pace.
        state.counters["vs_direct_session_per_party"] =
            busiest_party_ns_per_byte({direct_session.sender_cpu, direct_session.receiver_cpu},
                                      direct_session.bytes) /
            busiest_party_ns_per_byte({run.sender_cpu, run.receiver_cpu, relay_cpu}, run.bytes);
    }
}
BENCHMARK(BM_SessionThroughRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// --- memory per idle control connection ------------------------------------------------------

constexpr int LOADED_IDLE_CONNECTIONS = 10000;
constexpr int LOADED_TUNNELS = 50;
constexpr auto LOADED_WINDOW = std::chrono::seconds(6);

// Raises this process's descriptor limit to its hard limit; the relay started afterwards
// inherits it.
void raise_descriptor_limit() {
    rlimit limits{};
    ::getrlimit(RLIMIT_NOFILE, &limits);
    limits.rlim_cur = limits.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limits);
}

// Registers `count` computers from ID `first_id` on that keep their control connections open
// and idle (after a warm-up of 20 that leave again: the server's first registrations grow its
// database cache and thread arenas); returns the relay's resident KiB before and after.
std::pair<long, long> register_idle_computers(const Relay& relay,
                                              std::vector<std::unique_ptr<TlsStream>>& open,
                                              int count, int first_id) {
    open.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < 20; ++i) {
        open.push_back(relay.register_computer(std::to_string(first_id + 100000 + i), random_key()));
    }
    open.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long before = relay.rss_kib();
    for (int i = 0; i < count; ++i) {
        open.push_back(relay.register_computer(std::to_string(first_id + i), random_key()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return {before, relay.rss_kib()};
}

void BM_IdleControlConnections(benchmark::State& state) {
    raise_descriptor_limit();
    Relay relay;
    for (auto _ : state) {
        std::vector<std::unique_ptr<TlsStream>> open;
        const auto [before, after] =
            register_idle_computers(relay, open, IDLE_CONNECTIONS, 700000000);
        state.counters["connections"] = static_cast<double>(open.size());
        state.counters["rss_before_KiB"] = static_cast<double>(before);
        state.counters["rss_after_KiB"] = static_cast<double>(after);
        state.counters["KiB_per_connection"] =
            static_cast<double>(after - before) / static_cast<double>(IDLE_CONNECTIONS);
    }
}
BENCHMARK(BM_IdleControlConnections)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// --- a computer that pings without reading ---------------------------------------------------

// 32 MiB of pings from a computer that never reads a pong: the relay drops it once 64 KiB of
// answers wait, so its memory stays where it was (counter rss_growth_KiB).
void BM_PingFloodWithoutReading(benchmark::State& state) {
    Relay relay;
    for (auto _ : state) {
        relay.register_computer("900000009", random_key())->close();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const long before = relay.rss_kib();
        auto flooder = relay.register_computer("900000010", random_key());
        std::string pings;
        for (int i = 0; i < 4096; ++i) {
            pings += "{\"type\":\"ping\"}\n";
        }
        std::size_t sent = 0;
        try {
            for (int i = 0; i < 512; ++i) {
                flooder->write_all(
                    std::span(reinterpret_cast<const std::uint8_t*>(pings.data()), pings.size()));
                sent += pings.size();
            }
        } catch (const std::exception&) {
            // dropped by the relay
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const long after = relay.rss_kib();
        state.counters["sent_MiB_before_drop"] = static_cast<double>(sent) / (1024.0 * 1024.0);
        state.counters["rss_growth_KiB"] = static_cast<double>(after - before);
    }
}
BENCHMARK(BM_PingFloodWithoutReading)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// --- idle computers and busy tunnels at once ---------------------------------------------------

// 10 000 registered computers holding an idle control connection each, while 50 tunnels carry
// data from their technicians' side to their computers' side as fast as the relay forwards it.
// Counters: the relay's resident memory per idle connection, the tunnels' total throughput and
// the relay process's CPU time (user + system, from /proc) per forwarded byte during the window.
void BM_IdleConnectionsWithBusyTunnels(benchmark::State& state) {
    raise_descriptor_limit();
    Relay relay;
    for (auto _ : state) {
        std::vector<std::unique_ptr<TlsStream>> idle;
        const auto [before, with_idle] =
            register_idle_computers(relay, idle, LOADED_IDLE_CONNECTIONS, 710000000);

        // The tunnels: one technician console, one computer per tunnel.
        relay.register_computer("910000000", random_key())->close();
        const std::string access = relay.sign_in("910000000");
        std::vector<Tunnel> tunnels;
        try {
            for (int t = 0; t < LOADED_TUNNELS; ++t) {
                tunnels.push_back(
                    open_tunnel_to(relay, "910000000", access, std::to_string(910000001 + t)));
            }
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }

        std::atomic<bool> sending{true};
        std::atomic<std::uint64_t> received{0};
        std::vector<std::thread> parties;
        const std::vector<std::uint8_t> chunk = random_chunk();
        for (Tunnel& tunnel : tunnels) {
            parties.emplace_back([&] {
                try {
                    while (sending.load(std::memory_order_relaxed)) {
                        tunnel.requester->write_all(chunk);
                    }
                } catch (const std::exception&) {
                }
                tunnel.requester->shutdown();
            });
            parties.emplace_back([&] {
                std::vector<std::uint8_t> buffer(CHUNK);
                try {
                    for (;;) {
                        const std::size_t n = tunnel.host->read_some(buffer);
                        if (n == 0) {
                            break;
                        }
                        received.fetch_add(n, std::memory_order_relaxed);
                    }
                } catch (const std::exception&) {
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));  // every tunnel under way
        const std::uint64_t bytes_start = received.load();
        const double cpu_start = relay.cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(LOADED_WINDOW);
        const std::uint64_t bytes = received.load() - bytes_start;
        const double relay_cpu = relay.cpu_seconds() - cpu_start;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const long during = relay.rss_kib();
        const std::size_t still_registered = idle.size();
        sending = false;
        for (std::thread& party : parties) {
            party.join();
        }

        state.counters["idle_connections"] = static_cast<double>(still_registered);
        state.counters["tunnels"] = LOADED_TUNNELS;
        state.counters["KiB_per_idle_connection"] =
            static_cast<double>(with_idle - before) / LOADED_IDLE_CONNECTIONS;
        state.counters["rss_with_tunnels_KiB"] = static_cast<double>(during);
        state.counters["tunnel_MiB_per_s"] = static_cast<double>(bytes) / seconds / (1024.0 * 1024.0);
        state.counters["relay_cpu_ns_per_byte"] = relay_cpu / static_cast<double>(bytes) * 1e9;
        state.counters["relay_cpu_cores"] = relay_cpu / seconds;
    }
}
BENCHMARK(BM_IdleConnectionsWithBusyTunnels)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// --- durability of an acknowledged access-log event ---------------------------------------------

// The relay acknowledges an audit line only after its row is committed, in WAL mode with
// synchronous=FULL, so that an acknowledged event survives a power cut. This measures what one
// acknowledged event costs with FULL (argument 2) against NORMAL (argument 1, where a commit
// may be lost at a power cut though the database stays consistent), on a file in the system's
// temporary folder: one transaction per event, as the relay commits them.
void BM_AcknowledgedAuditEvent(benchmark::State& state) {
    char pattern[] = "/var/tmp/ondalume-audit-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    sqlite3* db = nullptr;
    sqlite3_open((dir / "audit.db").c_str(), &db);
    const std::string synchronous = state.range(0) == 2 ? "FULL" : "NORMAL";
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, ("PRAGMA synchronous=" + synchronous).c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE audit(id INTEGER PRIMARY KEY, received_at INTEGER, device_id TEXT, "
                 "session TEXT, event TEXT, detail TEXT, technician TEXT, source_address TEXT)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO audit(received_at, device_id, session, event, detail, "
                       "technician, source_address) VALUES(?,?,?,?,?,?,?)",
                       -1, &insert, nullptr);
    const std::string detail = R"({"by":"client","reason":"owner_end","at":1700000000})";
    std::int64_t n = 0;
    for (auto _ : state) {
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_bind_int64(insert, 1, 1'700'000'000 + n);
        sqlite3_bind_text(insert, 2, "123456789", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, "f3a9c1d2e4b5", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, "session_end", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 5, detail.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 6, "ana", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 7, "203.0.113.7", -1, SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE ||
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            state.SkipWithError(sqlite3_errmsg(db));
            break;
        }
        sqlite3_reset(insert);
        ++n;
    }
    state.SetItemsProcessed(n);
    state.SetLabel("synchronous=" + synchronous);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}
BENCHMARK(BM_AcknowledgedAuditEvent)
    ->Arg(2)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
}  // namespace ondalume

int main(int argc, char** argv) {
    // The TLS baseline's listener writes through OpenSSL's plain socket BIO; a peer that has
    // gone must not end the run.
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
