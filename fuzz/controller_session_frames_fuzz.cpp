// What a hostile host can send once the handshake is done, through the technician's own session
// engine: each input is a sequence of frames sealed into the secure channel with fixed keys and
// read by the engine's reader loop (SessionEngine::run_established), with a file asked for by
// name and one left to the person at the computer, so downloads are reached. Pictures, tiles,
// regions, messages and download chunks must never crash the engine or hang it; whatever the
// host says, a status line the technician reads stays one line of text, and nothing is left in
// the received-files folder but whole files.
//
// Input: a sequence of frames, each one kind byte, a 2-byte big-endian length and the payload.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app/controller/engine/session_engine.hpp"
#include "protocol/diagnostic_log.hpp"
#include "protocol/memory_stream.hpp"
#include "security/base64url.hpp"
#include "security/crypto.hpp"
#include "security/secure_channel.hpp"

namespace {

using namespace ondalume;
namespace fs = std::filesystem;

const Bytes HOST_SEND_KEY(32, 0x44);
const Bytes HOST_RECEIVE_KEY(32, 0x55);

bool one_line(const std::string& text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

class CheckingEvents final : public SessionEvents {
public:
    void connected(const std::string&, const std::string&) override {}
    void monitors_changed(const std::vector<MonitorRecord>& monitors, int) override {
        if (monitors.size() > 64) __builtin_trap();
    }
    void failed(const std::string&) override {}
    void frame(std::shared_ptr<const Image> image) override {
        if (!image || image->width() <= 0 || image->height() <= 0) __builtin_trap();
    }
    void status(const std::string& text) override {
        if (!one_line(text)) __builtin_trap();
    }
    void notify(const std::string&, const std::string&) override {}
    void disconnected() override {}
    void progress(int) override {}
    void cursor(int, int) override {}
    void reconnecting(bool, const std::string&) override {}
    void chat(const std::string&) override {}
    void clipboard(const std::string&) override {}
    void dir_listing(const DirListing&) override {}
    void dir_error(const std::string& message) override {
        if (!one_line(message)) __builtin_trap();
    }
};

struct Fixture {
    fs::path home;
    DeviceIdentity identity;
    CheckingEvents events;
    HelloOk ok;

    Fixture() {
        set_log_sink([](const std::string&) {});
        const fs::path base =
            fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        home = base / ("ondalume-fuzz-controller-" + std::to_string(::getpid()));
        fs::create_directories(home);
        identity.device_id = "111222333";
        identity.private_key = Ed25519PrivateKey::from_raw(Bytes(32, 0x11));
        ok.host = "Computador";
        ok.session = "sessao-de-teste";
        ok.screen_width = 320;
        ok.screen_height = 200;
        ok.monitors = {{1, "Tela 1", 0, 0, 320, 200, true}, {2, "Tela 2", 320, 0, 200, 100, false}};
        ok.selected_monitor = 1;
        ok.resume = "retomada";
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;

    // The host's side: every frame sealed as a real host would seal it.
    MemoryStream recorder;
    {
        SecureChannel host(recorder, HOST_SEND_KEY, HOST_RECEIVE_KEY,
                           base64url_encode(fixture.identity.private_key.public_raw()));
        std::size_t at = 0;
        while (at + 3 <= size) {
            const char kind = static_cast<char>(data[at]);
            const std::size_t length = (std::size_t{data[at + 1]} << 8) | data[at + 2];
            at += 3;
            const std::size_t take = std::min(length, size - at);
            const ByteView payload(data + at, take);
            at += take;
            try {
                host.write_frame(kind, payload, nullptr);
            } catch (const std::exception&) {
                // A kind or size the channel does not seal: a real host could not send it either.
            }
        }
    }

    auto stream = std::make_unique<MemoryStream>(recorder.written());
    auto channel = std::make_unique<SecureChannel>(*stream, HOST_RECEIVE_KEY, HOST_SEND_KEY,
                                                   base64url_encode(Bytes(32, 0x66)));
    PeerRecord peer;
    peer.name = "Computador";
    peer.ip = "192.0.2.10";
    SessionOptions options;
    options.home = fixture.home;
    {
        SessionEngine engine(std::move(peer), "123456789", "024680", fixture.identity, "Ana",
                             &fixture.events, {}, options);
        SessionEngine* self = &engine;
        engine.run_established(std::move(stream), std::move(channel), fixture.ok, [self] {
            self->request_download("C:/Users/ana/relatorio.pdf");
            self->request_remote_pick();
            self->list_dir("/home");
        });
        if (engine.connected()) __builtin_trap();  // the reader loop ends with the input
    }

    // No partial download stays behind under any name.
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(fixture.home, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".part") || name.ends_with(".tmp")) __builtin_trap();
    }
    fs::remove_all(fixture.home, ignored);
    fs::create_directories(fixture.home, ignored);
    return 0;
}
