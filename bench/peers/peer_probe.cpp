// The two ends of the screen stream, without a desktop interface, for the side-by-side
// scripts in this folder (compare_vnc.py):
//
//   ondalume_peer_probe host --display :5 [--port 0]
//       serves the X display as a host would (X11 capture and input, every access allowed,
//       computer ID 123456789, code 024680); prints "port <n>" once listening and runs until
//       its standard input closes.
//   ondalume_peer_probe watch --port <n> --seconds <s> [--old]
//       connects as a controller and prints one line per picture update once it is decoded
//       and pasted: "<CLOCK_MONOTONIC ns> <kind> <payload bytes>". --old leaves "regions" and
//       "compact" out of its capabilities, so the host streams as it does for older controllers.
//   ondalume_peer_probe send --port <n> --file <path>
//       connects as a technician's application does (the session engine), sends the file and
//       prints "seconds <s>" once the host has confirmed it whole: the time from the request
//       to the confirmation, both digests included.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/controller/engine/session_engine.hpp"
#include "app/host/host_events.hpp"
#include "app/host/host_service.hpp"
#include "bench/support/session_events.hpp"
#include "app/controller/engine/remote_picture.hpp"
#include "platform/platform.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"
#include "protocol/tcp_stream.hpp"
#include "security/crypto.hpp"
#include "security/handshake.hpp"
#include "security/known_peers.hpp"

namespace ondalume {
namespace {

constexpr const char* COMPUTER_ID = "123456789";
constexpr const char* CODE = "024680";

std::string option(const std::vector<std::string>& args, const std::string& name,
                   const std::string& fallback) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) return args[i + 1];
    }
    return fallback;
}

bool flag(const std::vector<std::string>& args, const std::string& name) {
    for (const auto& a : args) {
        if (a == name) return true;
    }
    return false;
}

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

int run_host(const std::vector<std::string>& args) {
    const std::string display = option(args, "--display", "");
    const std::string home = option(args, "--home", "");
    const auto folder = !home.empty() ? std::filesystem::path(home)
                                      : std::filesystem::temp_directory_path() /
                                            ("ondalume-peer-probe-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    AllowingHostEvents events;
    HostOptions options;
    options.bind_address = "127.0.0.1";
    options.port = static_cast<std::uint16_t>(std::stoi(option(args, "--port", "0")));
    options.display_name = "bancada";
    options.home = folder;
    options.capture_factory = [display] { return make_screen_capture(display); };
    options.input = make_input_injector(display);
    options.new_pin = [] { return std::string(CODE); };
    HostService host(COMPUTER_ID, CODE, Ed25519PrivateKey::generate(), load_known_peers(folder),
                     events, options);
    host.start();
    std::cout << "port " << host.port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    host.stop();
    if (home.empty()) {
        std::filesystem::remove_all(folder);
    }
    return 0;
}

int run_send(const std::vector<std::string>& args) {
    const auto port = static_cast<std::uint16_t>(std::stoi(option(args, "--port", "0")));
    const std::filesystem::path file = option(args, "--file", "");
    const auto folder = std::filesystem::temp_directory_path() /
                        ("ondalume-peer-probe-send-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    DeviceIdentity identity;
    identity.path = folder / "identity.json";
    // A new key each run, so a new technician ID too: the host pins an ID to the key it saw.
    identity.private_key = Ed25519PrivateKey::generate();
    const Bytes id_bytes = random_bytes(8);
    std::uint64_t id_number = 0;
    for (const std::uint8_t b : id_bytes) {
        id_number = (id_number << 8) | b;
    }
    identity.device_id = std::to_string(100'000'000 + id_number % 900'000'000);
    PeerRecord peer;
    peer.name = "bancada";
    peer.ip = "127.0.0.1";
    peer.port = port;
    SessionOptions options;
    options.home = folder;
    WaitingEvents watch;
    int status = 0;
    {
        SessionEngine engine(std::move(peer), COMPUTER_ID, CODE, identity, "bancada", &watch, {},
                             options);
        engine.start();
        try {
            // The first picture says the session is up.
            if (!watch.wait_frames(1, std::chrono::seconds(30))) {
                throw std::runtime_error("no session: " + watch.failure());
            }
            const auto start = std::chrono::steady_clock::now();
            if (engine.send_files({file}) != SendFilesResult::started) {
                throw std::runtime_error("the upload did not start");
            }
            const std::string sent = STATUS_FILE_SENT + file.filename().string();
            if (!watch.wait_status(sent, std::chrono::seconds(3600))) {
                throw std::runtime_error("not confirmed: " + watch.failure());
            }
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            std::cout << "seconds " << took.count() << std::endl;
        } catch (const std::exception& error) {
            std::cerr << error.what() << "\n";
            status = 1;
        }
        engine.detach_events();
        engine.disconnect();
        engine.join();
    }
    std::filesystem::remove_all(folder);
    return status;
}

int run_watch(const std::vector<std::string>& args) {
    const auto port = static_cast<std::uint16_t>(std::stoi(option(args, "--port", "0")));
    const auto seconds = std::stod(option(args, "--seconds", "10"));
    auto stream = TcpStream::connect("127.0.0.1", port, std::chrono::seconds(5));
    stream->set_nodelay(true);
    auto channel = open_secure_controller(*stream, Ed25519PrivateKey::generate(), std::nullopt);
    HelloRequest hello;
    hello.id = COMPUTER_ID;
    hello.controller = "bancada";
    hello.controller_id = "987654321";
    hello.pin = CODE;
    if (flag(args, "--old")) {
        for (const char* newer : {"regions", "compact"}) {
            hello.caps.erase(std::remove(hello.caps.begin(), hello.caps.end(), newer),
                             hello.caps.end());
        }
    }
    send_json(*channel, make_hello(hello));
    Frame reply = recv_frame(*channel);
    if (reply.kind != 'J' || message_type(recv_json_payload(reply.payload)) != "hello_ok") {
        std::cerr << "not admitted\n";
        return 1;
    }
    // The stream is cut when the time is up; the read below then ends.
    std::atomic<bool> done{false};
    std::thread timer([&] {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::duration<double>(seconds));
        while (!done && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stream->shutdown();
    });
    RemotePicture picture;
    Frame frame;
    try {
        for (;;) {
            recv_frame(*channel, frame);
            if (picture.apply(frame) != RemotePicture::Outcome::changed) {
                continue;  // messages, keep-alives
            }
            std::printf("%lld %c %zu\n", monotonic_ns(), frame.kind, frame.payload.size());
            std::fflush(stdout);
        }
    } catch (const std::exception&) {
    }
    done = true;
    timer.join();
    return 0;
}

}  // namespace
}  // namespace ondalume

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << "usage: ondalume_peer_probe host|watch|send ...\n";
        return 2;
    }
    try {
        if (args[0] == "host") return ondalume::run_host(args);
        if (args[0] == "watch") return ondalume::run_watch(args);
        if (args[0] == "send") return ondalume::run_send(args);
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    std::cerr << "usage: ondalume_peer_probe host|watch|send ...\n";
    return 2;
}
