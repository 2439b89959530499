/*
 * Provides the test-side controller and a fixture that runs a HostService on a virtual desktop.
 * TestController connects over TCP, sets up the secure channel in its constructor, then sends JSON
 * or raw frames and reads replies, setting the stream timeout before each read. HostFixture fills
 * HostOptions from the desktop, the fixture's temporary directories, clock and log, lets the
 * caller adjust them, then starts the host. admit uses both to connect a controller and complete
 * the hello exchange against the fixture's ID and PIN.
 */
#include "tests/host/host_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "protocol/errors.hpp"
#include "security/base64url.hpp"
#include "security/handshake.hpp"

namespace ondalume::test {

TestController::TestController(std::uint16_t port, Ed25519PrivateKey key,
                               std::optional<std::string> expected_host_key)
    : key_(std::move(key)) {
    // The secure channel is opened inside the constructor, so a failed connect or handshake throws
    // before the object exists.
    stream_ = TcpStream::connect("127.0.0.1", port, std::chrono::seconds(5));
    channel_ = open_secure_controller(*stream_, key_, expected_host_key);
}

TestController::TestController(std::unique_ptr<TcpStream> stream, Ed25519PrivateKey key)
    : key_(std::move(key)), stream_(std::move(stream)) {
    channel_ = open_secure_controller(*stream_, key_, std::nullopt);
}

int connect_from_alias(std::uint16_t port, int host_part, bool nonblocking) {
    const int fd =
        ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | static_cast<unsigned>(host_part));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 &&
         !(nonblocking && errno == EINPROGRESS))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::unique_ptr<TestController> TestController::from_address(std::uint16_t port, int host_part,
                                                             Ed25519PrivateKey key) {
    const int fd = connect_from_alias(port, host_part);
    if (fd < 0) {
        // Bind and connect failures are reported as a ConnectionError so callers handle them like
        // any other connection failure.
        throw ConnectionError("loopback alias unavailable");
    }
    return std::unique_ptr<TestController>(
        new TestController(std::make_unique<TcpStream>(fd), std::move(key)));
}

TestController::~TestController() {
    if (stream_) {
        // shutdown comes before close so the host sees the connection end.
        stream_->shutdown();
        stream_->close();
    }
}

// Reads the first eight public-key bytes big-endian into a number and folds it into nine digits.
// For example, a value whose remainder mod 900000000 is 0 gives "100000000", and the highest
// result is "999999999".
std::string TestController::controller_id() const {
    auto raw = key_.public_raw();
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = (value << 8) | raw[static_cast<std::size_t>(i)];
    }
    return std::to_string(100000000 + value % 900000000);
}

std::string TestController::public_key() const {
    auto raw = key_.public_raw();
    return base64url_encode(raw);
}

nlohmann::json TestController::hello(const std::string& id, const std::optional<std::string>& pin,
                                     const std::optional<std::string>& resume,
                                     std::vector<std::string> caps,
                                     const std::string& controller_id, const std::string& name) {
    nlohmann::json message = {
        {"type", "hello"},
        {"id", id},
        {"controller", name},
        {"controller_id", controller_id.empty() ? this->controller_id() : controller_id},
        {"caps", caps}};
    if (pin) {
        message["pin"] = *pin;
    }
    if (resume) {
        message["resume"] = *resume;
    }
    send(message);
    Frame reply = next_frame();
    // The first frame after hello must be JSON; anything else means the exchange failed, so it
    // throws.
    if (reply.kind != 'J') {
        throw std::runtime_error("first reply is not J");
    }
    return recv_json_payload(reply.payload);
}

void TestController::send(const nlohmann::json& message) {
    send_json(*channel_, message, &send_mutex_);
}

void TestController::send_frame(char kind, ByteView payload) {
    ondalume::send_frame(*channel_, kind, payload, &send_mutex_);
}

Frame TestController::next_frame() {
    // The timeout is reset on every read, so each frame gets its own 15 s.
    stream_->set_timeout(std::chrono::seconds(15));
    return recv_frame(*channel_);
}

nlohmann::json TestController::next_message(const std::string& type) {
    for (;;) {
        Frame frame = next_frame();
        if (frame.kind == 'J') {
            auto message = recv_json_payload(frame.payload);
            if (message.value("type", "") == type) {
                return message;
            }
        }
        // Non-JSON frames and JSON of other types are kept in arrival order in skipped, so tests
        // can inspect what came before the awaited message.
        skipped.push_back(std::move(frame));
    }
}

// Reads until the deadline. A ConnectionError means the host closed the connection, so it returns
// true. A timeout, or frames still arriving at the deadline, means the connection is still open,
// so it returns false.
bool TestController::closed_by_host(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    try {
        while (std::chrono::steady_clock::now() < deadline) {
            stream_->set_timeout(limit);
            recv_frame(*channel_);
        }
    } catch (const TimeoutError&) {
        return false;
    } catch (const ConnectionError&) {
        return true;
    }
    return false;
}

void TestController::drop() {
    stream_->shutdown();
    stream_->close();
}

HostOptions virtual_host_options(const std::shared_ptr<VirtualDesktop>& desktop,
                                 const std::filesystem::path& home,
                                 const std::string& display_name) {
    HostOptions options;
    options.bind_address = "127.0.0.1";
    options.port = 0;
    options.display_name = display_name;
    options.home = home;
    // The lambda holds its own copy of the desktop pointer, so the desktop stays alive as long as
    // the factory does.
    options.capture_factory = [desktop] { return desktop->make_capture(); };
    options.input = desktop;
    return options;
}

HostFixture::HostFixture(std::vector<MonitorGeometry> monitors,
                         std::function<void(HostOptions&)> adjust)
    : desktop(VirtualDesktop::create(std::move(monitors), {20, 30, 40})),
      host_key_(Ed25519PrivateKey::generate()) {
    // Peers are loaded from the data directory before the host is built, and the same collection
    // is passed to HostService.
    peers = load_known_peers(data.path());
    HostOptions options = virtual_host_options(desktop, home.path());
    options.clock = &clock;
    // adjust runs after the defaults are set, so it can override any of them, including the clock.
    if (adjust) {
        adjust(options);
    }
    host_ =
        std::make_unique<HostService>(computer_id_, "024680", host_key_, peers, events, options);
    // Host events and consent results are forwarded to the fixture's log for tests to check.
    host_->set_event_callback([this](const std::string& e, const std::string& t,
                                     const nlohmann::json& d) { log.event(e, t, d); });
    host_->set_audit_callback([this](const std::string& t, bool ok) { log.consent(t, ok); });
    host_->start();
}

HostFixture::~HostFixture() {
    host_->stop();
}

std::string HostFixture::host_key() const {
    return base64url_encode(host_key_.public_raw());
}

std::unique_ptr<TestController> HostFixture::admit(std::vector<std::string> caps,
                                                   Ed25519PrivateKey key,
                                                   nlohmann::json* hello_ok) {
    auto controller = std::make_unique<TestController>(port(), std::move(key));
    auto reply = controller->hello(id(), pin(), std::nullopt, std::move(caps));
    // EXPECT rather than ASSERT, so the controller is still returned when the reply is not
    // hello_ok and the test can examine it.
    EXPECT_EQ(reply.value("type", ""), "hello_ok") << reply.dump();
    if (hello_ok != nullptr) {
        *hello_ok = reply;
    }
    return controller;
}

}  // namespace ondalume::test
