// The two ends of a session as programs of their own, for the tests that put them in two
// network namespaces joined by an impaired link. Each reads commands on standard input and
// reports on standard output, one line each; closing standard input ends it.
//
//   netns_peer host --display :5 --bind 10.77.0.1 --home <dir>
//       serves the X display as a host does (X11 capture and input, every access allowed,
//       computer ID 123456789, code 024680). Prints "port <n>" once listening, then
//       "consent" for every access asked, "started", "waiting" and "ended" for the session's
//       changes, and "received <path>" for every file saved.
//   netns_peer controller --host 10.77.0.1 --port <n> --home <dir>
//       the technician's session engine, which resumes by itself when the link drops (the
//       host is looked for again at the same address). Prints "connected", "status <text>",
//       "reconnecting <1|0>", "failed <text>" and "disconnected" as the engine reports them.
//       Commands:
//         move <x> <y>          the pointer, in screen coordinates; answers "ok" or "unsent"
//         key <name>            one key pressed and released; answers "ok" or "unsent"
//         send <path>           uploads the file; answers "upload <started|...>"
//         dump <path>           writes the latest picture as a binary PPM; answers
//                               "dumped <width> <height> <pictures so far>"
//         await <x> <y> <w> <h> <rrggbb> <tolerance> <screen w> <screen h>
//                               answers "armed", then "seen <CLOCK_MONOTONIC ns>" once a
//                               picture shows the rectangle (of the screen) in that colour

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/controller/engine/session_engine.hpp"
#include "app/host/host_events.hpp"
#include "app/host/host_service.hpp"
#include "platform/platform.hpp"
#include "protocol/messages.hpp"
#include "protocol/tcp_stream.hpp"
#include "security/crypto.hpp"
#include "security/identity.hpp"
#include "security/known_peers.hpp"

namespace ondalume {
namespace {

constexpr const char* COMPUTER_ID = "123456789";
constexpr const char* CODE = "024680";
// How long the controller tries to reach the host again before its next attempt.
constexpr std::chrono::seconds RECONNECT_PROBE{2};

std::mutex out_mutex;

void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line << std::endl;
}

std::string option(const std::vector<std::string>& args, const std::string& name) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) return args[i + 1];
    }
    throw std::runtime_error("missing " + name);
}

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

class ReportingHostEvents final : public HostEvents {
public:
    void host_status(const std::string&, bool) override {}
    void host_connections(int) override {}
    void ask_accept(const std::string&, const std::string&, const std::string&,
                    std::shared_ptr<ResponseRecord> record) override {
        say("consent");
        record->set_ok(true);
    }
    void host_session_started(const std::string&, const std::string&, const std::string&) override {
        say("started");
    }
    void host_session_ended(const std::string&) override { say("ended"); }
    void host_session_waiting(const std::string&) override { say("waiting"); }
    void chat_received(const std::string&, const std::string&) override {}
    void clipboard_received(const std::string&) override {}
    void ask_file(std::shared_ptr<ResponseRecord> record) override {
        record->set_path(std::nullopt);
    }
    void notify(const std::string& title, const std::string& text) override {
        const std::string saved_in = "O arquivo foi salvo em:\n";
        if (title == "Arquivo recebido" && text.rfind(saved_in, 0) == 0) {
            say("received " + text.substr(saved_in.size()));
        }
    }
    void pin_changed(const std::string&) override {}
};

int run_host(const std::vector<std::string>& args) {
    const std::string display = option(args, "--display");
    const std::filesystem::path home = option(args, "--home");
    std::filesystem::create_directories(home);
    ReportingHostEvents events;
    HostOptions options;
    options.bind_address = option(args, "--bind");
    options.port = 0;
    options.display_name = "bancada";
    options.home = home;
    options.capture_factory = [display] { return make_screen_capture(display); };
    options.input = make_input_injector(display);
    options.new_pin = [] { return std::string(CODE); };
    HostService host(COMPUTER_ID, CODE, Ed25519PrivateKey::generate(), load_known_peers(home),
                     events, options);
    host.start();
    say("port " + std::to_string(host.port()));
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    host.stop();
    return 0;
}

// What the controller waits to see in its picture.
struct Awaited {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int red = 0;
    int green = 0;
    int blue = 0;
    int tolerance = 0;
    int screen_width = 1;
    int screen_height = 1;
};

class DriverEvents final : public SessionEvents {
public:
    void connected(const std::string&, const std::string&) override { say("connected"); }
    void monitors_changed(const std::vector<MonitorRecord>&, int) override {}
    void failed(const std::string& message) override { say("failed " + message); }
    void frame(std::shared_ptr<const Image> image) override {
        std::optional<Awaited> found;
        {
            std::lock_guard lock(mutex_);
            latest_ = image;
            ++pictures_;
            if (awaited_ && shows(*image, *awaited_)) {
                found = awaited_;
                awaited_.reset();
            }
        }
        if (found) {
            say("seen " + std::to_string(monotonic_ns()));
        }
    }
    void status(const std::string& text) override { say("status " + text); }
    void notify(const std::string&, const std::string&) override {}
    void disconnected() override { say("disconnected"); }
    void progress(int) override {}
    void cursor(int, int) override {}
    void reconnecting(bool active, const std::string&) override {
        say(std::string("reconnecting ") + (active ? "1" : "0"));
    }
    void chat(const std::string&) override {}
    void clipboard(const std::string&) override {}
    void dir_listing(const DirListing&) override {}
    void dir_error(const std::string&) override {}

    // Answers "armed" before the picture is looked at, so "seen" always comes after it.
    void await(const Awaited& wanted) {
        bool now = false;
        {
            std::lock_guard lock(mutex_);
            say("armed");
            if (latest_ && shows(*latest_, wanted)) {
                now = true;
            } else {
                awaited_ = wanted;
            }
        }
        if (now) {
            say("seen " + std::to_string(monotonic_ns()));
        }
    }

    void dump(const std::filesystem::path& file) {
        std::shared_ptr<const Image> picture;
        std::uint64_t count = 0;
        {
            std::lock_guard lock(mutex_);
            picture = latest_;
            count = pictures_;
        }
        if (!picture) {
            say("dumped 0 0 0");
            return;
        }
        const ImageView view = picture->view();
        std::string bytes =
            "P6\n" + std::to_string(view.width) + " " + std::to_string(view.height) + "\n255\n";
        for (int y = 0; y < view.height; ++y) {
            for (int x = 0; x < view.width; ++x) {
                const std::uint8_t* p = view.pixel(x, y);
                bytes.push_back(static_cast<char>(p[2]));
                bytes.push_back(static_cast<char>(p[1]));
                bytes.push_back(static_cast<char>(p[0]));
            }
        }
        const auto partial = file.string() + ".part";
        std::ofstream(partial, std::ios::binary) << bytes;
        std::filesystem::rename(partial, file);
        say("dumped " + std::to_string(view.width) + " " + std::to_string(view.height) + " " +
            std::to_string(count));
    }

private:
    // Every pixel of the rectangle's inside (two pixels in from its edges, where a scaled or
    // JPEG picture blends with the neighbours) within the tolerance of the colour.
    static bool shows(const Image& image, const Awaited& wanted) {
        const ImageView view = image.view();
        const auto scale_x = [&](int x) { return x * view.width / wanted.screen_width; };
        const auto scale_y = [&](int y) { return y * view.height / wanted.screen_height; };
        const int left = scale_x(wanted.x) + 2;
        const int top = scale_y(wanted.y) + 2;
        const int right = std::min(view.width, scale_x(wanted.x + wanted.width)) - 2;
        const int bottom = std::min(view.height, scale_y(wanted.y + wanted.height)) - 2;
        if (left >= right || top >= bottom) {
            return false;
        }
        for (int y = top; y < bottom; ++y) {
            for (int x = left; x < right; ++x) {
                const std::uint8_t* p = view.pixel(x, y);
                if (std::abs(p[2] - wanted.red) > wanted.tolerance ||
                    std::abs(p[1] - wanted.green) > wanted.tolerance ||
                    std::abs(p[0] - wanted.blue) > wanted.tolerance) {
                    return false;
                }
            }
        }
        return true;
    }

    std::mutex mutex_;
    std::shared_ptr<const Image> latest_;
    std::uint64_t pictures_ = 0;
    std::optional<Awaited> awaited_;
};

int run_controller(const std::vector<std::string>& args) {
    const std::string address = option(args, "--host");
    const auto port = static_cast<std::uint16_t>(std::stoi(option(args, "--port")));
    const std::filesystem::path home = option(args, "--home");
    std::filesystem::create_directories(home);
    DeviceIdentity identity;
    identity.path = home / "identity.json";
    identity.private_key = Ed25519PrivateKey::generate();
    identity.device_id = "987654321";
    PeerRecord peer;
    peer.name = "bancada";
    peer.ip = address;
    peer.port = port;
    SessionCallbacks callbacks;
    // The host is looked for again where it was; a connection that opens is handed to the
    // engine, which resumes over it with the host's token.
    callbacks.reconnector = [address, port](
                                const std::string&,
                                const CancelSignal& cancel) -> std::optional<PeerRecord> {
        PeerRecord again;
        again.name = "bancada";
        again.ip = address;
        again.port = port;
        again.preconnected_socket = TcpStream::connect(address, port, RECONNECT_PROBE, &cancel);
        return again;
    };
    SessionOptions options;
    options.home = home;
    options.resume_pause = std::chrono::seconds(1);
    DriverEvents events;
    SessionEngine engine(std::move(peer), COMPUTER_ID, CODE, identity, "bancada", &events,
                         std::move(callbacks), options);
    engine.start();
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "move") {
            int x = 0;
            int y = 0;
            words >> x >> y;
            say(engine._safe_send(make_mouse_move(x, y)) ? "ok" : "unsent");
        } else if (command == "key") {
            std::string name;
            words >> name;
            const bool down = engine._safe_send(make_key_down(name));
            const bool up = engine._safe_send(make_key_up(name));
            say(down && up ? "ok" : "unsent");
        } else if (command == "send") {
            std::string path;
            words >> path;
            switch (engine.send_files({path})) {
                case SendFilesResult::started:
                    say("upload started");
                    break;
                case SendFilesResult::not_connected:
                    say("upload not_connected");
                    break;
                case SendFilesResult::nothing:
                    say("upload nothing");
                    break;
            }
        } else if (command == "dump") {
            std::string path;
            words >> path;
            events.dump(path);
        } else if (command == "await") {
            Awaited wanted;
            std::string colour;
            words >> wanted.x >> wanted.y >> wanted.width >> wanted.height >> colour >>
                wanted.tolerance >> wanted.screen_width >> wanted.screen_height;
            const unsigned long rgb = std::stoul(colour, nullptr, 16);
            wanted.red = static_cast<int>(rgb >> 16 & 0xFF);
            wanted.green = static_cast<int>(rgb >> 8 & 0xFF);
            wanted.blue = static_cast<int>(rgb & 0xFF);
            wanted.screen_width = std::max(1, wanted.screen_width);
            wanted.screen_height = std::max(1, wanted.screen_height);
            events.await(wanted);
        }
    }
    engine.detach_events();
    engine.disconnect();
    engine.join();
    return 0;
}

}  // namespace
}  // namespace ondalume

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (!args.empty() && args[0] == "host") return ondalume::run_host(args);
        if (!args.empty() && args[0] == "controller") return ondalume::run_controller(args);
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    std::cerr << "usage: netns_peer host|controller ...\n";
    return 2;
}
