// What an admitted controller can send, through the host's own handler table: input, monitor
// and quality changes, chat, clipboard, uploads (written under a throw-away home folder),
// listings and file requests. The host must never crash, hang or leave a partial file under a
// final name; errors that end a session are expected.
//
// Input: a sequence of frames, each one kind byte, a 2-byte big-endian length and the payload.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "app/host/host_service.hpp"
#include "platform/virtual/virtual_desktop.hpp"
#include "protocol/errors.hpp"
#include "protocol/memory_stream.hpp"
#include "security/known_peers.hpp"

namespace {

using namespace ondalume;

class QuietEvents final : public HostEvents {
public:
    void host_status(const std::string&, bool) override {}
    void host_connections(int) override {}
    void ask_accept(const std::string&, const std::string&, const std::string&,
                    std::shared_ptr<ResponseRecord> record) override {
        record->set_ok(false);
    }
    void host_session_started(const std::string&, const std::string&, const std::string&) override {
    }
    void host_session_ended(const std::string&) override {}
    void host_session_waiting(const std::string&) override {}
    void chat_received(const std::string&, const std::string&) override {}
    void clipboard_received(const std::string&) override {}
    void ask_file(std::shared_ptr<ResponseRecord> record) override {
        record->set_path(std::nullopt);
    }
    void notify(const std::string&, const std::string&) override {}
    void pin_changed(const std::string&) override {}
};

struct Fixture {
    std::filesystem::path home;
    std::shared_ptr<VirtualDesktop> desktop =
        VirtualDesktop::create({{0, 0, 320, 200, true}, {320, 0, 200, 100, false}}, {1, 2, 3});
    QuietEvents events;
    std::unique_ptr<HostService> host;

    Fixture() {
        home = std::filesystem::temp_directory_path() /
               ("ondalume-fuzz-host-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home / "Documents");
        HostOptions options;
        options.home = home;
        options.capture_factory = [d = desktop] { return d->make_capture(); };
        options.input = desktop;
        host = std::make_unique<HostService>("123456789", "024680",
                                             Ed25519PrivateKey::from_raw(Bytes(32, 0x42)),
                                             load_known_peers(home / "data"), events, options);
    }
    ~Fixture() {
        host.reset();
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    auto session = fixture.host->open_detached_session(std::make_unique<MemoryStream>());
    std::size_t at = 0;
    try {
        while (at + 3 <= size) {
            Frame frame;
            frame.kind = static_cast<char>(data[at]);
            const std::size_t length = (std::size_t{data[at + 1]} << 8) | data[at + 2];
            at += 3;
            const std::size_t take = std::min(length, size - at);
            frame.payload.assign(data + at, data + at + take);
            at += take;
            check_frame(frame.kind, frame.payload.size());
            fixture.host->dispatch(*session, frame);
        }
    } catch (const std::exception&) {
        // The session would end here, as it does on a real connection.
    }
    fixture.host->close_detached_session(session);
    fixture.desktop->clear_events();  // the recording would grow from run to run
    return 0;
}
