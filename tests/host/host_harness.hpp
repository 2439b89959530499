#pragma once
// A real HostService on 127.0.0.1 with a virtual desktop, and a test controller that speaks the
// session protocol through the real handshake and secure channel.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/clock.hpp"
#include "app/host/host_events.hpp"
#include "app/host/host_service.hpp"
#include "platform/virtual/virtual_desktop.hpp"
#include "protocol/frame.hpp"
#include "protocol/tcp_stream.hpp"
#include "security/crypto.hpp"
#include "security/known_peers.hpp"
#include "security/secure_channel.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume::test {

// Records every event; consent is answered by `consent` (allow by default).
class RecordingHostEvents : public HostEvents {
public:
    enum class Consent { allow, deny, ignore };
    std::atomic<Consent> consent{Consent::allow};

    struct Record {
        std::string name;
        std::vector<std::string> args;
    };

    void host_status(const std::string& text, bool online) override {
        add("host_status", {text, online ? "1" : "0"});
    }
    void host_connections(int count) override { add("host_connections", {std::to_string(count)}); }
    void ask_accept(const std::string& label, const std::string& origin, const std::string& token,
                    std::shared_ptr<ResponseRecord> record) override {
        {
            std::lock_guard lock(mutex_);
            last_question_ = record;
        }
        add("ask_accept", {label, origin, token});
        if (consent == Consent::allow) {
            record->set_ok(true);
        } else if (consent == Consent::deny) {
            record->set_ok(false);
        }
    }
    void host_session_started(const std::string& token, const std::string& label,
                              const std::string& origin) override {
        add("host_session_started", {token, label, origin});
    }
    void host_session_ended(const std::string& token) override {
        add("host_session_ended", {token});
    }
    void host_session_waiting(const std::string& token) override {
        add("host_session_waiting", {token});
    }
    void chat_received(const std::string& token, const std::string& text) override {
        add("chat_received", {token, text});
    }
    void clipboard_received(const std::string& text) override { add("clipboard_received", {text}); }
    void ask_file(std::shared_ptr<ResponseRecord> record) override {
        {
            std::lock_guard lock(mutex_);
            file_questions_.push_back(record);
        }
        add("ask_file", {});
    }
    void notify(const std::string& title, const std::string& message) override {
        add("notify", {title, message});
    }
    void pin_changed(const std::string& pin) override { add("pin_changed", {pin}); }

    std::vector<Record> named(const std::string& name) const {
        std::lock_guard lock(mutex_);
        std::vector<Record> out;
        for (const auto& r : records_) {
            if (r.name == name) {
                out.push_back(r);
            }
        }
        return out;
    }
    std::size_t count(const std::string& name) const { return named(name).size(); }
    // The name of the latest record among `names`, or "" when there is none.
    std::string latest_of(const std::vector<std::string>& names) const {
        std::lock_guard lock(mutex_);
        for (auto r = records_.rbegin(); r != records_.rend(); ++r) {
            if (std::find(names.begin(), names.end(), r->name) != names.end()) {
                return r->name;
            }
        }
        return "";
    }
    // Waits until at least n records of that name exist.
    bool wait_for(const std::string& name, std::size_t n = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            std::size_t found = 0;
            for (const auto& r : records_) {
                found += r.name == name ? 1 : 0;
            }
            return found >= n;
        });
    }
    // The latest consent question, answered or not (to answer one left unanswered).
    std::shared_ptr<ResponseRecord> last_question() const {
        std::lock_guard lock(mutex_);
        return last_question_;
    }
    std::shared_ptr<ResponseRecord> take_file_question() {
        std::lock_guard lock(mutex_);
        if (file_questions_.empty()) {
            return nullptr;
        }
        auto record = file_questions_.front();
        file_questions_.pop_front();
        return record;
    }

private:
    void add(std::string name, std::vector<std::string> args) {
        {
            std::lock_guard lock(mutex_);
            records_.push_back({std::move(name), std::move(args)});
        }
        changed_.notify_all();
    }
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Record> records_;
    std::deque<std::shared_ptr<ResponseRecord>> file_questions_;
    std::shared_ptr<ResponseRecord> last_question_;
};

// Access-log events reported through event_callback and audit_callback.
class RecordingAccessLog {
public:
    struct Entry {
        std::string event;
        std::string token;
        nlohmann::json detail;
    };
    void event(const std::string& name, const std::string& token, const nlohmann::json& detail) {
        {
            std::lock_guard lock(mutex_);
            entries_.push_back({name, token, detail});
        }
        changed_.notify_all();
    }
    void consent(const std::string& token, bool accepted) {
        event("consent", token, {{"accepted", accepted}});
    }
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    bool wait_for(const std::function<bool(const Entry&)>& match,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& e : entries_) {
                if (match(e)) {
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<Entry> session_ends() const {
        std::vector<Entry> out;
        for (const auto& e : entries()) {
            if (e.event == "session_end") {
                out.push_back(e);
            }
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Entry> entries_;
};

// A TCP socket from 127.0.0.<host_part> (standing for another LAN device) connecting to the
// host's port on 127.0.0.1; non-blocking ones do not wait for the connection. -1 on failure.
int connect_from_alias(std::uint16_t port, int host_part, bool nonblocking = false);

// The controller side of one connection, built from the protocol code.
class TestController {
public:
    explicit TestController(std::uint16_t port,
                            Ed25519PrivateKey key = Ed25519PrivateKey::generate(),
                            std::optional<std::string> expected_host_key = std::nullopt);
    // From another loopback address (127.0.0.<host_part>), standing for another LAN device.
    static std::unique_ptr<TestController> from_address(
        std::uint16_t port, int host_part, Ed25519PrivateKey key = Ed25519PrivateKey::generate());
    ~TestController();

    // Sends hello and returns the first reply (hello_ok or hello_error).
    nlohmann::json hello(const std::string& id, const std::optional<std::string>& pin,
                         const std::optional<std::string>& resume = std::nullopt,
                         std::vector<std::string> caps = {"tiles", "cursor", "chat", "clipboard",
                                                          "resume", "filebrowser"},
                         const std::string& controller_id = "", const std::string& name = "Ana");
    void send(const nlohmann::json& message);
    void send_frame(char kind, ByteView payload);
    // The next frame; throws ConnectionError when the host closed.
    Frame next_frame();
    // Frames until a J message of that type (others are kept in `skipped`).
    nlohmann::json next_message(const std::string& type);
    // True when the host closes the connection within the time limit.
    bool closed_by_host(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void drop();  // cuts the TCP connection as a network failure would

    const Ed25519PrivateKey& key() const { return key_; }
    // This controller's own computer ID: derived from its key, so one key keeps one ID.
    std::string controller_id() const;
    std::string public_key() const;
    SecureChannel& channel() { return *channel_; }
    std::vector<Frame> skipped;

private:
    TestController(std::unique_ptr<TcpStream> stream, Ed25519PrivateKey key);
    Ed25519PrivateKey key_;
    std::unique_ptr<TcpStream> stream_;
    std::unique_ptr<SecureChannel> channel_;
    std::mutex send_mutex_;
};

// Options for a host on 127.0.0.1 (a port of the system's choosing) that captures and drives
// `desktop`, named `display_name`, with `home` as its user folder.
HostOptions virtual_host_options(const std::shared_ptr<VirtualDesktop>& desktop,
                                 const std::filesystem::path& home,
                                 const std::string& display_name = "mesa-recepcao");

// A HostService with a virtual desktop and a manual clock for its time rules.
class HostFixture {
public:
    explicit HostFixture(std::vector<MonitorGeometry> monitors = {{0, 0, 640, 400, true}},
                         std::function<void(HostOptions&)> adjust = {});
    ~HostFixture();

    HostService& host() { return *host_; }
    std::uint16_t port() const { return host_->port(); }
    const std::string& id() const { return computer_id_; }
    std::string pin() const { return host_->current_pin(); }
    std::string host_key() const;

    // Connects, says hello with the current code and expects hello_ok.
    std::unique_ptr<TestController> admit(std::vector<std::string> caps = {"tiles", "cursor",
                                                                           "chat", "clipboard",
                                                                           "resume", "filebrowser"},
                                          Ed25519PrivateKey key = Ed25519PrivateKey::generate(),
                                          nlohmann::json* hello_ok = nullptr);

    TempDir home;
    TempDir data;
    std::shared_ptr<VirtualDesktop> desktop;
    ManualClock clock;
    RecordingHostEvents events;
    RecordingAccessLog log;
    std::shared_ptr<KnownPeers> peers;

private:
    std::string computer_id_ = "123456789";
    Ed25519PrivateKey host_key_;
    std::unique_ptr<HostService> host_;
};

}  // namespace ondalume::test
