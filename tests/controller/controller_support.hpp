#pragma once
// Test helpers for the controller engine: a sink that records every event, a scripted host that
// speaks the real handshake and channel but says whatever a test needs (replies the real host
// never gives), and a TCP relay on 127.0.0.1 whose connections a test can cut like a network
// failure.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/controller/engine/session_engine.hpp"
#include "app/controller/engine/session_events.hpp"
#include "protocol/tcp_stream.hpp"
#include "security/crypto.hpp"
#include "security/identity.hpp"
#include "security/secure_channel.hpp"

namespace ondalume::test {

using namespace std::chrono_literals;

// One recorded event: its name and its arguments as text.
struct SessionRecord {
    std::string name;
    std::vector<std::string> args;
    bool operator==(const SessionRecord&) const = default;
};

class RecordingSessionEvents : public SessionEvents {
public:
    // Runs on the delivering thread for every event, outside the recorder's lock.
    std::function<void(const SessionRecord&)> hook;
    // Runs on the worker for every picture, before it is stored.
    std::function<void(const std::shared_ptr<const Image>&)> frame_hook;

    void connected(const std::string& host, const std::string& address) override {
        add({"connected", {host, address}});
    }
    void monitors_changed(const std::vector<MonitorRecord>& monitors, int selected) override {
        std::vector<std::string> args{std::to_string(selected)};
        for (const auto& m : monitors) {
            args.push_back(m.label + ":" + std::to_string(m.width) + "x" +
                           std::to_string(m.height));
        }
        add({"monitors_changed", args});
    }
    void failed(const std::string& message) override { add({"failed", {message}}); }
    void frame(std::shared_ptr<const Image> image) override;
    void status(const std::string& text) override { add({"status", {text}}); }
    void notify(const std::string& title, const std::string& text) override {
        add({"notify", {title, text}});
    }
    void disconnected() override { add({"disconnected", {}}); }
    void progress(int percent) override { add({"progress", {std::to_string(percent)}}); }
    void cursor(int x, int y) override { add({"cursor", {std::to_string(x), std::to_string(y)}}); }
    void reconnecting(bool active, const std::string& text) override {
        add({"reconnecting", {active ? "1" : "0", text}});
    }
    void chat(const std::string& text) override { add({"chat", {text}}); }
    void clipboard(const std::string& text) override { add({"clipboard", {text}}); }
    void dir_listing(const DirListing& listing) override;
    void dir_error(const std::string& message) override { add({"dir_error", {message}}); }

    std::vector<SessionRecord> records() const;
    std::vector<SessionRecord> named(const std::string& name) const;
    std::vector<std::string> texts(const std::string& name) const;  // first argument of each
    bool has(const SessionRecord& record) const;
    // Waits until some record satisfies match.
    bool wait_for(const std::function<bool(const SessionRecord&)>& match,
                  std::chrono::milliseconds timeout = 15s) const;
    bool wait_for(const SessionRecord& record, std::chrono::milliseconds timeout = 15s) const;
    bool wait_for_count(const SessionRecord& record, std::size_t count,
                        std::chrono::milliseconds timeout = 15s) const;
    bool wait_for_name(const std::string& name, std::size_t count = 1,
                       std::chrono::milliseconds timeout = 15s) const;
    // Waits until a stored picture satisfies match; returns the last picture seen.
    std::shared_ptr<const Image> wait_for_frame(const std::function<bool(const Image&)>& match,
                                                std::chrono::milliseconds timeout = 15s);
    std::shared_ptr<const Image> last_frame() const;
    std::vector<DirListing> listings() const;

private:
    void add(SessionRecord record);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<SessionRecord> records_;
    std::shared_ptr<const Image> last_frame_;
    std::vector<DirListing> listings_;
};

// Records access-log events reported by an engine.
class EngineLog {
public:
    AccessLogCallback callback();
    struct Entry {
        std::string event;
        std::string key;
        nlohmann::json detail;
    };
    std::vector<Entry> entries() const;
    std::vector<Entry> named(const std::string& event) const;
    // Waits until at least count events of that name were reported.
    bool wait_for(const std::string& event, std::size_t count,
                  std::chrono::milliseconds timeout = 15s) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Entry> entries_;
};

DeviceIdentity test_identity(const std::string& device_id = "987654321");

// Accepts one connection at a time on 127.0.0.1, runs the host side of the handshake, reads the
// controller's hello and hands the channel to the script; the connection closes when the
// script returns.
class ScriptedHost {
public:
    using Script = std::function<void(SecureChannel& channel, const nlohmann::json& hello)>;
    explicit ScriptedHost(Script script);
    ~ScriptedHost();

    std::uint16_t port() const { return listener_.port(); }
    std::string public_key() const;

private:
    void _run();

    Script script_;
    Ed25519PrivateKey key_;
    TcpListener listener_;
    std::atomic<bool> stop_{false};
    std::mutex streams_mutex_;
    std::vector<TcpStream*> streams_;
    std::thread thread_;
};

// Forwards every connection it accepts to 127.0.0.1:target; cut() breaks the open ones. After
// go_silent() it is a server that accepts and never answers: new connections are held open
// without a byte passed on either way (silent() counts them).
class CutProxy {
public:
    explicit CutProxy(std::uint16_t target);
    ~CutProxy();

    std::uint16_t port() const { return listener_.port(); }
    void cut();
    void go_silent() { silent_mode_ = true; }
    int accepted() const { return accepted_.load(); }
    int silent() const { return silent_.load(); }

private:
    struct Pair {
        std::unique_ptr<TcpStream> client;
        std::unique_ptr<TcpStream> server;
        std::thread up;
        std::thread down;
    };
    void _accept_loop();

    std::uint16_t target_;
    TcpListener listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<bool> silent_mode_{false};
    std::atomic<int> silent_{0};
    std::vector<std::unique_ptr<TcpStream>> held_;  // accept loop only
    std::mutex pairs_mutex_;
    std::vector<std::unique_ptr<Pair>> pairs_;
    std::thread thread_;
};

// The most any of blue, green, red differs between the two pictures inside area, and the mean
// absolute difference over all channels.
struct PictureDifference {
    int max = 0;
    double mean = 0;
};
PictureDifference compare(ImageView a, ImageView b, Rect area);

}  // namespace ondalume::test
