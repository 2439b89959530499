// A host and a technician's controller, each a program of its own in a network namespace of its
// own, joined by a link that loses, delays, jitters, narrows or goes dark (ImpairedLink). The
// host serves a private Xvfb display with real X11 capture and input. Under each condition the
// session must stay usable: the picture follows the screen, input lands on it, a file arrives
// whole, and after a dark link the session comes back by itself, with no new code or consent.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "security/crypto.hpp"
#include "tests/support/impaired_link.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_test_client.hpp"
#include "tests/support/xvfb_server.hpp"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace ondalume::test {
namespace {

using namespace std::chrono_literals;

constexpr int SCREEN_WIDTH = 800;
constexpr int SCREEN_HEIGHT = 600;
const std::string HOST_ADDRESS = "10.77.0.1";
const std::string CONTROLLER_ADDRESS = "10.77.0.2";
// Scenes are drawn in blocks of this size, and the picture is compared with the screen by the
// mean colour of each block: a JPEG picture, or one the host scaled down, keeps each block's
// mean within BLOCK_TOLERANCE, while a block left from an older scene is off by far more.
constexpr int BLOCK = 20;
constexpr int BLOCK_TOLERANCE = 40;
// Where the latency marker is drawn, away from the moving area.
constexpr int MARKER_X = 600;
constexpr int MARKER_Y = 40;
constexpr int MARKER_SIZE = 120;
// The moving area that keeps the narrow link busy: noise in blocks of NOISE_GRAIN pixels, new
// every NOISE_PERIOD, as a video playing in a window would.
constexpr int NOISE_X = 40;
constexpr int NOISE_Y = 40;
constexpr int NOISE_WIDTH = 400;
constexpr int NOISE_HEIGHT = 300;
constexpr int NOISE_GRAIN = 4;
constexpr auto NOISE_PERIOD = 40ms;
// Where injected input is looked for.
constexpr int INPUT_X = 560;
constexpr int INPUT_Y = 400;
constexpr int INPUT_WIDTH = 200;
constexpr int INPUT_HEIGHT = 160;

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// One of the two programs, running inside a network namespace: lines go to its standard input,
// and what it prints is collected line by line. The destructor closes its input (it then ends
// by itself) and kills it when it has not ended within 3 s.
class PeerProcess {
public:
    PeerProcess(const std::string& network_namespace, const std::vector<std::string>& arguments) {
        const int space = ::open(("/run/netns/" + network_namespace).c_str(), O_RDONLY | O_CLOEXEC);
        int in[2];
        int out[2];
        if (space < 0 || ::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("cannot prepare " + arguments.at(0));
        }
        std::vector<char*> argv;
        for (const std::string& word : arguments) {
            argv.push_back(const_cast<char*>(word.c_str()));
        }
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            if (::setns(space, CLONE_NEWNET) != 0) {
                ::_exit(126);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(space);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        reader_ = std::thread([this] { _read(); });
    }

    ~PeerProcess() {
        ::close(input_);
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!ended) {
                std::this_thread::sleep_for(20ms);
            }
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        reader_.join();
        ::close(output_);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    void send(const std::string& line) {
        const std::string text = line + "\n";
        [[maybe_unused]] const ssize_t written = ::write(input_, text.data(), text.size());
    }

    // The first line from `from` on that starts with `prefix` (the prefix removed), waiting up
    // to `limit`; `from` is moved past it. nullopt when none came.
    std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds limit,
                                        std::size_t& from) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, limit, [&] {
            for (; from < lines_.size(); ++from) {
                if (lines_[from].rfind(prefix, 0) == 0) {
                    found = lines_[from].substr(prefix.size());
                    ++from;
                    return true;
                }
            }
            return ended_;
        });
        return found;
    }
    std::optional<std::string> wait_for(const std::string& prefix,
                                        std::chrono::milliseconds limit) {
        return wait_for(prefix, limit, cursor_);
    }
    // Sends a command and waits for its answer.
    std::optional<std::string> ask(const std::string& line, const std::string& answer,
                                   std::chrono::milliseconds limit = 10s) {
        send(line);
        return wait_for(answer, limit);
    }

    int count(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count_if(
            lines_.begin(), lines_.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
    }
    std::string transcript() {
        std::lock_guard lock(mutex_);
        std::string all;
        for (const std::string& line : lines_) {
            all += "  " + line + "\n";
        }
        return all;
    }

private:
    void _read() {
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(output_, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(got));
            std::size_t end = 0;
            while ((end = pending.find('\n')) != std::string::npos) {
                {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(pending.substr(0, end));
                }
                pending.erase(0, end + 1);
                changed_.notify_all();
            }
        }
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
    std::size_t cursor_ = 0;
    std::thread reader_;
};

// A picture written by the controller's "dump": RGB rows.
struct Picture {
    int width = 0;
    int height = 0;
    std::string rgb;
};

Picture read_picture(const std::filesystem::path& file) {
    const std::string bytes = read_file(file);
    Picture picture;
    char magic[3] = {};
    int max = 0;
    int consumed = 0;
    if (std::sscanf(bytes.c_str(), "%2s %d %d %d%n", magic, &picture.width, &picture.height, &max,
                    &consumed) != 4 ||
        std::string(magic) != "P6") {
        return {};
    }
    picture.rgb = bytes.substr(static_cast<std::size_t>(consumed) + 1);
    if (picture.rgb.size() != std::size_t(picture.width) * std::size_t(picture.height) * 3) {
        return {};
    }
    return picture;
}

// Blocks of the screen whose mean colour the picture misses by more than BLOCK_TOLERANCE.
int blocks_off(const Picture& picture, const std::vector<std::uint32_t>& screen) {
    if (picture.width == 0) {
        return (SCREEN_WIDTH / BLOCK) * (SCREEN_HEIGHT / BLOCK);
    }
    int off = 0;
    for (int by = 0; by < SCREEN_HEIGHT / BLOCK; ++by) {
        for (int bx = 0; bx < SCREEN_WIDTH / BLOCK; ++bx) {
            long want[3] = {};
            for (int y = by * BLOCK; y < (by + 1) * BLOCK; ++y) {
                for (int x = bx * BLOCK; x < (bx + 1) * BLOCK; ++x) {
                    const std::uint32_t p = screen[std::size_t(y) * SCREEN_WIDTH + std::size_t(x)];
                    want[0] += p >> 16 & 0xFF;
                    want[1] += p >> 8 & 0xFF;
                    want[2] += p & 0xFF;
                }
            }
            const int left = bx * BLOCK * picture.width / SCREEN_WIDTH;
            const int right = std::max(left + 1, (bx + 1) * BLOCK * picture.width / SCREEN_WIDTH);
            const int top = by * BLOCK * picture.height / SCREEN_HEIGHT;
            const int bottom = std::max(top + 1, (by + 1) * BLOCK * picture.height / SCREEN_HEIGHT);
            long got[3] = {};
            for (int y = top; y < bottom; ++y) {
                for (int x = left; x < right; ++x) {
                    const std::size_t at = (std::size_t(y) * std::size_t(picture.width) + x) * 3;
                    for (int c = 0; c < 3; ++c) {
                        got[c] += static_cast<unsigned char>(picture.rgb[at + c]);
                    }
                }
            }
            const long screen_count = BLOCK * BLOCK;
            const long picture_count = long(right - left) * long(bottom - top);
            for (int c = 0; c < 3; ++c) {
                if (std::abs(want[c] / screen_count - got[c] / picture_count) > BLOCK_TOLERANCE) {
                    ++off;
                    break;
                }
            }
        }
    }
    return off;
}

// A scene of flat blocks: a background and rectangles, all on the block grid, drawn from a seed.
void draw_scene(XTestClient& client, unsigned seed) {
    std::mt19937 random(seed);
    const auto colour = [&] {
        return Rgb{static_cast<unsigned char>(random() % 256),
                   static_cast<unsigned char>(random() % 256),
                   static_cast<unsigned char>(random() % 256)};
    };
    client.fill(0, 0, SCREEN_WIDTH, SCREEN_HEIGHT, colour());
    for (int i = 0; i < 12; ++i) {
        const int x = static_cast<int>(random() % (SCREEN_WIDTH / BLOCK - 4)) * BLOCK;
        const int y = static_cast<int>(random() % (SCREEN_HEIGHT / BLOCK - 4)) * BLOCK;
        const int w = static_cast<int>(2 + random() % 10) * BLOCK;
        const int h = static_cast<int>(2 + random() % 8) * BLOCK;
        client.fill(x, y, std::min(w, SCREEN_WIDTH - x), std::min(h, SCREEN_HEIGHT - y), colour());
    }
}

// Noise drawn into the moving area until stopped, from a connection of its own.
class MovingArea {
public:
    explicit MovingArea(const std::string& display) : client_(display) {
        thread_ = std::thread([this] { _run(); });
    }
    ~MovingArea() { stop(); }
    MovingArea(const MovingArea&) = delete;
    MovingArea& operator=(const MovingArea&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    void _run() {
        Display* display = client_.display();
        std::vector<std::uint32_t> pixels(std::size_t(NOISE_WIDTH) * NOISE_HEIGHT);
        XImage* image =
            XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap, 0,
                         reinterpret_cast<char*>(pixels.data()), NOISE_WIDTH, NOISE_HEIGHT, 32, 0);
        GC gc = XCreateGC(display, client_.root(), 0, nullptr);
        std::mt19937 random(7);
        while (!stop_) {
            for (int y = 0; y < NOISE_HEIGHT; y += NOISE_GRAIN) {
                for (int x = 0; x < NOISE_WIDTH; x += NOISE_GRAIN) {
                    const std::uint32_t value = random() & 0xFFFFFF;
                    for (int dy = 0; dy < NOISE_GRAIN; ++dy) {
                        std::fill_n(&pixels[std::size_t(y + dy) * NOISE_WIDTH + std::size_t(x)],
                                    NOISE_GRAIN, value);
                    }
                }
            }
            XPutImage(display, client_.root(), gc, image, 0, 0, NOISE_X, NOISE_Y, NOISE_WIDTH,
                      NOISE_HEIGHT);
            XSync(display, False);
            std::this_thread::sleep_for(NOISE_PERIOD);
        }
        XFreeGC(display, gc);
        image->data = nullptr;  // the vector's
        XDestroyImage(image);
    }

    XTestClient client_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string file_digest(const std::filesystem::path& file) {
    const std::string bytes = read_file(file);
    return hex_lower(
        sha256(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(fraction * double(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

struct Condition {
    const char* name;
    LinkCondition link;
    std::size_t file_bytes;
    std::chrono::seconds file_limit;
    bool blackhole;        // 10 s without a packet in the middle of the session
    bool measure_latency;  // screen changes to picture, with the moving area keeping it busy
};

void PrintTo(const Condition& condition, std::ostream* out) {
    *out << condition.name;
}

const Condition CONDITIONS[] = {
    {"loss_5_percent_delay_200ms", {0.05, 200ms, 0ms, 0, 0}, 1 << 20, 100s, false, false},
    {"loss_1_percent_jitter_50ms", {0.01, 0ms, 50ms, 0, 0}, 3 << 20, 60s, false, false},
    {"rate_2_mbit", {0.0, 0ms, 0ms, 2'000'000, 64 * 1024}, 2 << 20, 60s, false, true},
    {"blackhole_10s", {}, 3 << 20, 60s, true, false},
};

class BadNetwork : public ::testing::TestWithParam<Condition> {
protected:
    void SetUp() override {
        const std::string missing = impaired_link_unavailable();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
    }

    // Dumps the controller's picture until it matches the screen, for up to `limit`.
    ::testing::AssertionResult picture_follows(PeerProcess& controller, XTestClient& client,
                                               const TempDir& dir, std::chrono::seconds limit) {
        const auto screen = client.pixels(0, 0, SCREEN_WIDTH, SCREEN_HEIGHT);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        const auto file = dir / "picture.ppm";
        int off = -1;
        std::string last;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto dumped = controller.ask("dump " + file.string(), "dumped ");
            if (dumped) {
                last = *dumped;
                off = blocks_off(read_picture(file), screen);
                if (off == 0) {
                    return ::testing::AssertionSuccess();
                }
            }
            std::this_thread::sleep_for(250ms);
        }
        return ::testing::AssertionFailure()
               << off << " blocks of the picture differ from the screen (last dump: " << last
               << ")";
    }
};

TEST_P(BadNetwork, the_session_stays_usable) {
    const Condition& condition = GetParam();
    NamespacePair spaces("ondbad");
    ImpairedLink link(spaces.first(), HOST_ADDRESS, spaces.second(), CONTROLLER_ADDRESS,
                      condition.link, /*seed=*/20261217);
    XvfbServer xvfb(SCREEN_WIDTH, SCREEN_HEIGHT);
    XTestClient client(xvfb.display_name());
    TempDir dir;
    draw_scene(client, 1);

    PeerProcess host(spaces.first(), {NETNS_PEER, "host", "--display", xvfb.display_name(),
                                      "--bind", HOST_ADDRESS, "--home", (dir / "host").string()});
    const auto port = host.wait_for("port ", 20s);
    ASSERT_TRUE(port) << host.transcript();
    PeerProcess controller(spaces.second(),
                           {NETNS_PEER, "controller", "--host", HOST_ADDRESS, "--port", *port,
                            "--home", (dir / "controller").string()});
    ASSERT_TRUE(controller.wait_for("connected", 60s)) << controller.transcript();
    const auto report = [&] {
        const LinkCounters c = link.counters();
        return "host:\n" + host.transcript() + "controller:\n" + controller.transcript() +
               "link to controller: forwarded " + std::to_string(c.forwarded[0]) + ", lost " +
               std::to_string(c.lost[0]) + ", overflowed " + std::to_string(c.overflowed[0]) +
               ", dark " + std::to_string(c.blackholed[0]) + "; back: forwarded " +
               std::to_string(c.forwarded[1]) + ", lost " + std::to_string(c.lost[1]) +
               ", overflowed " + std::to_string(c.overflowed[1]) + ", dark " +
               std::to_string(c.blackholed[1]);
    };

    // The picture follows the screen, change after change.
    EXPECT_TRUE(picture_follows(controller, client, dir, 30s)) << report();
    draw_scene(client, 2);
    EXPECT_TRUE(picture_follows(controller, client, dir, 30s)) << report();

    if (condition.measure_latency) {
        // A change drawn on the screen while another area moves without pause: the time until
        // the controller's picture shows it.
        MovingArea moving(xvfb.display_name());
        std::this_thread::sleep_for(2s);  // the link is full and the stream has adapted
        const auto dump_file = (dir / "busy.ppm").string();
        const auto before = controller.ask("dump " + dump_file, "dumped ");
        const auto busy_start = std::chrono::steady_clock::now();
        const std::uint32_t colours[] = {0xE02020, 0x20E020, 0x2020E0,
                                         0xE0E020, 0x20E0E0, 0xE020E0};
        std::vector<double> latencies;
        for (int i = 0; i < 24; ++i) {
            const std::uint32_t colour = colours[i % 6];
            char hex[8];
            std::snprintf(hex, sizeof hex, "%06X", colour);
            ASSERT_TRUE(controller.ask(
                "await " + std::to_string(MARKER_X) + " " + std::to_string(MARKER_Y) + " " +
                    std::to_string(MARKER_SIZE) + " " + std::to_string(MARKER_SIZE) + " " + hex +
                    " 60 " + std::to_string(SCREEN_WIDTH) + " " + std::to_string(SCREEN_HEIGHT),
                "armed"));
            const long long drawn = monotonic_ns();
            client.fill(MARKER_X, MARKER_Y, MARKER_SIZE, MARKER_SIZE,
                        {static_cast<unsigned char>(colour >> 16),
                         static_cast<unsigned char>(colour >> 8 & 0xFF),
                         static_cast<unsigned char>(colour & 0xFF)});
            const auto seen = controller.wait_for("seen ", 5s);
            latencies.push_back(seen ? double(std::stoll(*seen) - drawn) / 1e6 : 5000.0);
            std::this_thread::sleep_for(200ms);
        }
        const auto after = controller.ask("dump " + dump_file, "dumped ");
        const std::chrono::duration<double> busy = std::chrono::steady_clock::now() - busy_start;
        moving.stop();
        std::printf(
            "change to picture at %s, %zu samples: median %.0f ms, p90 %.0f ms, "
            "p95 %.0f ms, max %.0f ms\n",
            condition.name, latencies.size(), percentile(latencies, 0.5),
            percentile(latencies, 0.9), percentile(latencies, 0.95), percentile(latencies, 1.0));
        EXPECT_LT(percentile(latencies, 0.95), 1000.0) << report();
        ASSERT_TRUE(before && after);
        int width = 0;
        int height = 0;
        unsigned long long first = 0;
        unsigned long long last = 0;
        std::sscanf(before->c_str(), "%*d %*d %llu", &first);
        std::sscanf(after->c_str(), "%d %d %llu", &width, &height, &last);
        std::printf("while the area moved: %.1f pictures a second, the last one %d x %d\n",
                    double(last - first) / busy.count(), width, height);
        draw_scene(client, 3);
        EXPECT_TRUE(picture_follows(controller, client, dir, 30s)) << report();
    }

    if (condition.blackhole) {
        link.set_blackhole(true);
        draw_scene(client, 4);  // drawn while nothing gets through
        std::this_thread::sleep_for(10s);
        link.set_blackhole(false);
        const auto back = std::chrono::steady_clock::now();
        draw_scene(client, 5);
        EXPECT_TRUE(picture_follows(controller, client, dir, 15s)) << report();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - back;
        std::printf("picture back %.1f s after the link returned\n", took.count());
        // The engine took the silent link for lost and resumed with its token.
        EXPECT_EQ(controller.count("status Reconectado"), 1) << report();
        EXPECT_EQ(controller.count("failed"), 0) << report();
        EXPECT_EQ(controller.count("disconnected"), 0) << report();
    }

    // Injected input reaches the X display: a pointer move and a key.
    const Window target = client.open_window(INPUT_X, INPUT_Y, INPUT_WIDTH, INPUT_HEIGHT,
                                             PointerMotionMask | KeyPressMask);
    client.focus(target);
    const int to_x = INPUT_X + 50;
    const int to_y = INPUT_Y + 60;
    ASSERT_TRUE(controller.ask("move " + std::to_string(to_x) + " " + std::to_string(to_y), "ok"))
        << report();
    const auto motion = client.next_event(
        [&](const XEvent& e) {
            return e.type == MotionNotify && e.xmotion.x_root == to_x && e.xmotion.y_root == to_y;
        },
        10s);
    EXPECT_TRUE(motion) << "the pointer move never reached the X display\n" << report();
    ASSERT_TRUE(controller.ask("key q", "ok")) << report();
    const auto press = client.next_event(
        [&](const XEvent& e) {
            if (e.type != KeyPress) {
                return false;
            }
            XKeyEvent key = e.xkey;
            return XLookupKeysym(&key, 0) == XK_q;
        },
        10s);
    EXPECT_TRUE(press) << "the key never reached the X display\n" << report();

    // A file arrives whole.
    const auto upload = dir / "controller" / "relatorio.bin";
    {
        std::mt19937_64 random(condition.file_bytes);
        std::string bytes(condition.file_bytes, '\0');
        for (char& byte : bytes) {
            byte = static_cast<char>(random());
        }
        write_file(upload, bytes);
    }
    const auto transfer_start = std::chrono::steady_clock::now();
    ASSERT_EQ(controller.ask("send " + upload.string(), "upload "), "started") << report();
    const auto received = host.wait_for("received ", condition.file_limit);
    ASSERT_TRUE(received) << "the file did not arrive\n" << report();
    EXPECT_TRUE(controller.wait_for("status Arquivo enviado: relatorio.bin", 20s)) << report();
    const std::chrono::duration<double> transfer =
        std::chrono::steady_clock::now() - transfer_start;
    std::printf("%zu bytes sent in %.1f s at %s\n", condition.file_bytes, transfer.count(),
                condition.name);
    EXPECT_EQ(file_digest(*received), file_digest(upload));
    if (condition.link.rate_bits > 0) {
        // The narrow line was as narrow as it was set to be.
        EXPECT_GE(transfer.count(),
                  double(condition.file_bytes) * 8.0 / double(condition.link.rate_bits));
    }

    // One consent for the whole session, whatever the link did; a link that only loses,
    // delays or narrows is never taken for a lost one.
    EXPECT_EQ(host.count("consent"), 1) << report();
    if (!condition.blackhole) {
        EXPECT_EQ(controller.count("reconnecting 1"), 0) << report();
    }

    // The session went through the link, and the link did what it was set to do.
    const LinkCounters counters = link.counters();
    EXPECT_GT(counters.forwarded[0], 0U);
    EXPECT_GT(counters.forwarded[1], 0U);
    if (condition.link.loss > 0) {
        EXPECT_GT(counters.lost[0] + counters.lost[1], 0U);
    }
    if (condition.blackhole) {
        EXPECT_GT(counters.blackholed[0] + counters.blackholed[1], 0U);
    }
    std::printf(
        "link at %s: to the controller %llu forwarded, %llu lost, %llu over the queue; "
        "back %llu forwarded, %llu lost, %llu over the queue\n",
        condition.name, static_cast<unsigned long long>(counters.forwarded[0]),
        static_cast<unsigned long long>(counters.lost[0]),
        static_cast<unsigned long long>(counters.overflowed[0]),
        static_cast<unsigned long long>(counters.forwarded[1]),
        static_cast<unsigned long long>(counters.lost[1]),
        static_cast<unsigned long long>(counters.overflowed[1]));
}

INSTANTIATE_TEST_SUITE_P(Links, BadNetwork, ::testing::ValuesIn(CONDITIONS),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace ondalume::test
