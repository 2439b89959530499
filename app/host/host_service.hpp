#pragma once
// HostService: the side of the application that lets a technician in.
//
// It listens for LAN controllers on TCP 45888 and receives relay tunnels through
// handle_tunneled_client(); for each connection it runs the end-to-end handshake and admits the
// controller only with this computer's ID and the current single-use code plus the consent of
// the person at the computer, or with a valid resume token of a session that just dropped.
// Admitted sessions live in a registry through which the GUI sends to a session, ends it, and
// publishes the owner panel's rectangle as a region where injected input is refused (and which
// is painted over in every captured frame).
//
// The owner stays in control: a session is every connection that carries its token, and
// ending it (the owner's end, stop(), the resume window) ends all of them, including one still
// in admission; a resumption closes the connection it replaces before it is admitted. Nothing
// a person's thread calls waits on a peer: every connection has one writer thread draining a
// bounded queue (Outbound), ending a session stops its input at once and closes its socket
// within FAREWELL_LIMIT whatever the peer does, and keys and buttons a session holds are let go
// when it ends.
//
// The work is split by job: the listener (host_listener.cpp), admission around the pure
// decision of admission.hpp (host_admission.cpp), the session registry and the GUI's entry
// points (host_service.cpp), the session's handler table (host_session.cpp), its file worker
// (file_service.hpp) and its screen sender (screen_sender.hpp).
//
// Threads: start() runs the accept loop on a thread of its own; every connection gets a thread
// that runs admission and then the command loop, plus a screen-sender thread, a writer thread
// and a file worker once admitted. All of them are owned by the service and joined by stop(),
// which takes well under 3 s in every state. send_to_session, broadcast, disconnect_session,
// set_protected_regions and set_keyboard_with_owner are for the GUI thread (any thread works) and never block on the
// network. handle_tunneled_client runs admission on the caller's thread.
//
// Locks: the registry mutex guards the connections, the session map, the resumables, the
// owner-ended set and the temporary code; it is held only for lookups and updates, never while
// sending or waiting.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/clock.hpp"
#include "app/host/admission.hpp"
#include "app/host/host_events.hpp"
#include "app/host/session_state.hpp"
#include "platform/input_injector.hpp"
#include "platform/screen_capture.hpp"
#include "protocol/frame.hpp"
#include "protocol/stream.hpp"
#include "security/crypto.hpp"
#include "security/known_peers.hpp"

namespace ondalume {

class FileSendTurn;
class TcpListener;

// How long a farewell (`session_ended`, a refusal) may take to leave before the socket is
// closed regardless.
inline constexpr std::chrono::milliseconds FAREWELL_LIMIT{500};

struct HostOptions {
    std::string bind_address = "0.0.0.0";
    std::uint16_t port = 45888;     // 0 picks a free port (tests)
    std::string display_name;       // `host` of hello_ok
    std::filesystem::path home;     // received files and browser places; default $HOME
    Clock* clock = nullptr;         // admission time rules; default SystemClock
    Clock* stream_clock = nullptr;  // screen pacing and adaptation; default SystemClock
    std::chrono::seconds consent_timeout{60};
    std::chrono::seconds file_pick_timeout{120};
    std::chrono::seconds resume_window{90};
    // Everything before the code is checked (handshake and hello) shares this one deadline.
    std::chrono::seconds admission_timeout{10};
    // Connections past their handshake held at once. When all are taken, one that finishes its
    // handshake takes the place of the oldest that has not presented a right code yet.
    // Connections still before their handshake have eight times as many places of their own,
    // so idle or half-open ones cannot crowd out a technician who completes one; at most
    // max_pending_per_origin connections without a right code come from one address (or one
    // relay origin).
    int max_connections = 32;
    int max_pending_per_origin = 4;
    // One capture object per screen-sender thread; the injector is shared by every session.
    std::function<std::unique_ptr<ScreenCapture>()> capture_factory;
    std::shared_ptr<InputInjector> input;
    // Draws a new temporary code; default random_pin.
    std::function<std::string()> new_pin;
};

class HostService {
public:
    using AuditCallback = std::function<void(const std::string& session_token, bool accepted)>;
    using EventCallback = std::function<void(
        const std::string& event, const std::string& session_token, const nlohmann::json& detail)>;

    HostService(std::string computer_id, std::string first_pin, Ed25519PrivateKey identity_key,
                std::shared_ptr<KnownPeers> known_peers, HostEvents& events, HostOptions options);
    ~HostService();
    HostService(const HostService&) = delete;
    HostService& operator=(const HostService&) = delete;

    // Wire these before start(); they are read from worker threads.
    void set_audit_callback(AuditCallback callback) { audit_callback_ = std::move(callback); }
    void set_event_callback(EventCallback callback) { event_callback_ = std::move(callback); }

    // Binds the listener (reporting host_status) and starts the accept loop.
    void start();
    // Tells every live controller "session_ended" "app_closed" (best effort, within
    // FAREWELL_LIMIT), closes every connection, admitted or not, and joins every thread.
    // Safe to call twice.
    void stop();

    // The bound port (after start), for tests that pass port 0.
    std::uint16_t port() const { return bound_port_.load(); }
    std::string current_pin() const;

    // Ends every admitted session, telling it `reason` first when given.
    void disconnect_all(const std::optional<std::string>& reason = std::nullopt);
    // Queues a message for the session; false when it has no live connection or its queue
    // is closed. Never waits on the network.
    bool send_to_session(const std::string& session_token, const nlohmann::json& message);
    void broadcast(const nlohmann::json& message);
    // The owner ends an access from the panel: every connection of the session stops taking
    // input at once and is closed within FAREWELL_LIMIT. Never waits on the network.
    bool disconnect_session(const std::string& session_token);
    std::vector<std::string> live_sessions() const;

    // Where the owner's panel of a session and its question box stand: painted over in every
    // picture, and no technician's pointer acts there. An empty list clears the session's.
    void set_protected_regions(const std::string& session_token,
                               const std::vector<DesktopRect>& rects);
    void set_protected_region(const std::string& session_token,
                              const std::optional<DesktopRect>& rect);
    // The person's keyboard belongs to the owner's panel (its question box is open, or they
    // type in it): every technician's key press is dropped until then, and the keys they hold
    // are let go now, so that none repeats into it.
    void set_keyboard_with_owner(bool with_owner);
    bool _is_protected_point(int x, int y) const;
    std::vector<DesktopRect> protected_regions() const;

    // A relay tunnel that is already connected; admission runs on the caller's thread.
    void handle_tunneled_client(std::unique_ptr<Stream> tunnel, const std::string& origin,
                                const std::optional<std::string>& expected_controller_key,
                                const std::string& verified_name,
                                const std::string& verified_controller_id,
                                const std::string& relay_session_token);

    // The monitors offered to a controller (never empty).
    std::vector<HostMonitor> available_monitors();

    struct Connection;

    // One frame received on an admitted session, through the same handler table the command
    // loop runs; throws as the loop would (ProtocolError ends the session). For the fuzz target
    // of the post-handshake surface: `connection` comes from open_detached_session().
    void dispatch(Connection& connection, Frame& frame);
    // A session on `stream` that skips the handshake and admission (plain frames, no sender),
    // for driving dispatch() directly. Closed and released by close_detached_session().
    std::shared_ptr<Connection> open_detached_session(std::unique_ptr<Stream> stream);
    void close_detached_session(const std::shared_ptr<Connection>& connection);

private:
    struct Admission;
    struct Places {
        int before_handshake = 0;
        int after_handshake = 0;
        int pending_here = 0;  // without a right code, from the origin asked about
        std::shared_ptr<Connection> oldest_before_handshake;
        std::shared_ptr<Connection> oldest_without_code;
    };
    using Handler = void (HostService::*)(Connection&, const nlohmann::json&);

    // Listener (host_listener.cpp).
    void _accept_loop();
    void _spawn(std::function<void()> body);
    void _reap_finished();

    // Admission (host_admission.cpp).
    void _handle_connection(std::unique_ptr<Stream> stream, const std::string& origin,
                            const std::optional<std::string>& expected_key,
                            const std::string& verified_name,
                            const std::string& verified_controller_id,
                            const std::string& relay_session_token);
    void _admit(const std::shared_ptr<Connection>& connection, Admission& admission,
                const HelloRequest& hello, const std::string& verified_name,
                const std::string& verified_controller_id);
    void _clean_up(const std::shared_ptr<Connection>& connection, Admission& admission);
    // Under the registry mutex.
    Places _count_places(const std::string& origin) const;
    int _places_before_handshake() const;
    bool _claim_place_after_handshake(const std::shared_ptr<Connection>& connection);
    bool _ask_accept(const std::string& label, const std::string& origin, const std::string& token);
    std::shared_ptr<ResponseRecord> _ask_file();
    void _forget_question(const std::shared_ptr<ResponseRecord>& record);
    void _start_resume_expiry(const std::string& resume_token);
    void _start_session_services(const std::shared_ptr<Connection>& connection);

    // Registry (host_service.cpp).
    void _report(const std::string& event, const std::string& token, const nlohmann::json& detail);
    void _report_end(const std::string& token, const char* by, const char* reason);
    void _report_file(const std::string& token, const char* direction, const char* phase,
                      std::int64_t size);
    std::string _new_pin();

    // The session (host_session.cpp).
    void _command_loop(const std::shared_ptr<Connection>& connection);
    void _abandon_upload(Connection& connection);
    static const std::map<std::string, Handler, std::less<>>& _handlers();
    void _on_pointer(Connection& connection, const nlohmann::json& message);
    void _on_scroll(Connection& connection, const nlohmann::json& message);
    void _on_key(Connection& connection, const nlohmann::json& message);
    void _on_quality(Connection& connection, const nlohmann::json& message);
    void _on_select_monitor(Connection& connection, const nlohmann::json& message);
    void _on_chat(Connection& connection, const nlohmann::json& message);
    void _on_clipboard(Connection& connection, const nlohmann::json& message);
    void _on_file_start(Connection& connection, const nlohmann::json& message);
    void _on_file_end(Connection& connection, const nlohmann::json& message);
    void _on_request_file(Connection& connection, const nlohmann::json& message);
    void _on_list_dir(Connection& connection, const nlohmann::json& message);
    void _on_disconnect(Connection& connection, const nlohmann::json& message);
    HostMonitor _selected_monitor(SessionState& state);
    void _screen_sender(const std::shared_ptr<Connection>& connection);

    const std::string computer_id_;
    const Ed25519PrivateKey identity_key_;
    std::shared_ptr<KnownPeers> known_peers_;
    HostEvents& events_;
    HostOptions options_;
    Clock& clock_;
    AuditCallback audit_callback_;
    EventCallback event_callback_;

    std::atomic<bool> stopping_{false};
    Event stop_event_;
    std::atomic<std::uint16_t> bound_port_{0};
    std::unique_ptr<TcpListener> listener_;
    std::thread accept_thread_;

    // Registry: every connection holding a slot (in admission or admitted), the admitted
    // connection of each session, the sessions that may be resumed, the sessions the owner
    // ended, and the temporary code with its failed attempts.
    mutable std::mutex registry_mutex_;
    std::set<std::shared_ptr<Connection>> connections_;
    std::map<std::string, std::shared_ptr<Connection>> session_connections_;
    ResumableTable resumables_;
    std::set<std::string> owner_ended_;
    CodeBook code_;

    mutable std::mutex regions_mutex_;
    std::map<std::string, std::vector<DesktopRect>> protected_regions_;
    std::atomic<bool> keyboard_with_owner_{false};

    std::unique_ptr<FileSendTurn> file_turn_;

    // Questions waiting for the person at the computer; answered negatively by stop().
    std::mutex pending_mutex_;
    std::set<std::shared_ptr<ResponseRecord>> pending_questions_;

    // Threads the service owns besides the accept loop.
    std::mutex threads_mutex_;
    struct OwnedThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::vector<OwnedThread> threads_;
};

}  // namespace ondalume
