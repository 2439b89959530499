#pragma once
// SessionEngine: the technician's side of one session, without any widget.
//
// One worker thread connects to the host (TCP, or a relay tunnel that is already open), runs
// the end-to-end handshake, presents the computer ID and the temporary code in `hello`, then
// reads the host's frames and messages: key frames and tiles are composed into a picture of its
// own (a copy of which goes out with every update), monitor, cursor, chat, clipboard, listing
// and download messages become events. When an established connection drops, the worker looks
// for the host again through the reconnector for up to 60 s (a pause of 3 s between attempts)
// and resumes with the host's single-use resume token: no new code, no new consent.
//
// Everything the session learns goes to a SessionEvents sink through a SessionEventsLink; the
// widgets (RemoteSession, RemoteScreen, RemoteFileBrowser) only draw and forward input.
//
// Threads and ownership:
//   - start() launches the worker; the engine owns it and every upload worker, and joins them
//     in join() and in the destructor. The worker may outlive the widget: the widget calls
//     detach_events() (and normally disconnect()) before it goes, then hands the engine to
//     whoever outlives it, or destroys it at once. disconnect() and the destructor fire the
//     engine's cancel signal, which cuts a connect in progress, the reconnector and the hash of
//     a file about to be sent, so the destructor's wait for its threads stays short.
//   - disconnect, select_monitor, _safe_send, set_quality_preset, frame_shown, send_files,
//     list_dir, request_download and request_remote_pick are for the GUI thread; they never
//     block on the network beyond one frame's send, and sends never throw.
//   - All sends on a connection hold its send mutex for one whole frame.
//   - No event is delivered while the engine's state mutex is held, so a sink may call back
//     into the engine.
//
// Time: the resume search window, the pause between attempts and the progress linger of an
// upload batch are read from the Clock in SessionOptions (a ManualClock in tests). The silence
// limit is the socket's own time limit on every read and write of an established connection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/controller/engine/core_settings.hpp"
#include "app/controller/engine/download_receiver.hpp"
#include "app/controller/engine/remote_picture.hpp"
#include "app/controller/engine/session_events.hpp"
#include "app/core/clock.hpp"
#include "app/core/constants.hpp"
#include "imaging/image.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"
#include "protocol/name_resolution.hpp"
#include "protocol/stream.hpp"
#include "security/crypto.hpp"
#include "security/identity.hpp"

namespace ondalume {

class SecureChannel;

// Texts the session shows (status line, banners, boxes).
inline constexpr const char* STATUS_CONNECTED =
    "Conectado • arraste arquivos sobre a tela para enviar";
inline constexpr const char* STATUS_RECONNECTED = "Reconectado";
inline constexpr const char* STATUS_DISCONNECTED = "Desconectado";
inline constexpr const char* STATUS_REMOTE_ENDED = "Acesso encerrado pelo cliente.";
inline constexpr const char* STATUS_CONNECTION_ENDED = "Conexão encerrada: ";
inline constexpr const char* STATUS_FAILED = "Falha: ";
inline constexpr const char* STATUS_WAITING_REMOTE_PICK =
    "Aguardando o usuário remoto escolher um arquivo…";
inline constexpr const char* STATUS_FILE_SENT = "Arquivo enviado: ";
inline constexpr const char* STATUS_RECEIVING = "Recebendo ";
inline constexpr const char* STATUS_UNREQUESTED_FILE =
    "O computador remoto tentou enviar um arquivo que não foi pedido; recusado.";
// Files asked for and not answered yet, per connection; asking beyond it is refused locally.
inline constexpr std::size_t MAX_REQUESTED_FILES = 64;
inline constexpr const char* STATUS_UPLOAD_FAILED = "Falha no envio: ";
inline constexpr const char* NOT_CONNECTED_WARNING = "A sessão ainda não está conectada.";
inline constexpr const char* RECEIVED_BOX_TITLE = "Arquivo recebido";
inline constexpr const char* RECEIVED_BOX_TEXT = "Salvo em:\n";
inline constexpr const char* DEFAULT_CONTROLLER_NAME = "Ondalume";

// A live host sends something at least every KEEPALIVE_INTERVAL, a still screen included. An
// established connection that brings nothing for this long is taken for lost and resumed, so a
// link that died without a word (a network gone dark, a new address) never leaves a frozen
// picture behind; the margin rides out TCP's own retransmissions on a lossy link.
inline constexpr std::chrono::milliseconds HOST_SILENCE_LIMIT = 4 * KEEPALIVE_INTERVAL;

// "Conexão perdida — reconectando… (tentativa N)".
std::string reconnecting_text(int attempt);

// Where a session connects. Move-only: a relay tunnel can be used once, and is taken out of
// the record by the connection that uses it.
struct PeerRecord {
    std::string name;  // display name of the host
    std::string ip;    // "Internet via relay" for relay peers
    std::uint16_t port = session_tcp_port();
    std::string mode = "lan";                      // "lan" or "relay"
    std::optional<std::string> expected_peer_key;  // base64url Ed25519 key the host must prove
    std::string relay_session;                     // the relay's session token (relay peers)
    std::unique_ptr<Stream> preconnected_socket;   // an open relay tunnel (relay peers)
};

// Finds the host again for a resume: a new record, or nullopt when it cannot be reached now.
// May block (a relay tunnel takes up to its own timeout) and may throw (counts as nullopt); it
// must end promptly once `cancel` fires (the session is being ended or destroyed).
using Reconnector = std::function<std::optional<PeerRecord>(const std::string& host_id,
                                                            const CancelSignal& cancel)>;
// Pins the host's key: host ID, the public key the handshake confirmed, the host's name.
using PeerKeyCallback = std::function<void(
    const std::string& host_id, const std::string& public_key, const std::string& label)>;
// Access-log sink: event name, session key, detail.
using AccessLogCallback = std::function<void(
    const std::string& event, const std::string& session_key, const nlohmann::json& detail)>;

struct SessionCallbacks {
    AccessLogCallback event_callback;
    PeerKeyCallback peer_key_callback;
    Reconnector reconnector;
};

struct SessionOptions {
    Clock* clock = nullptr;      // default SystemClock
    std::filesystem::path home;  // downloads go to its received-files folder; default $HOME
    // The saved "view/quality" choice; anything but a preset key counts as "auto".
    std::string quality_preset{default_quality_preset()};
    std::chrono::milliseconds connect_timeout{8000};
    // Silence (nothing read, or a write that makes no progress) that ends an established
    // connection and starts the resume.
    std::chrono::milliseconds silence_limit{HOST_SILENCE_LIMIT};
    std::chrono::seconds resume_search{60};
    std::chrono::seconds resume_pause{3};
    std::chrono::milliseconds progress_linger{500};
};

enum class SendFilesResult {
    nothing,        // no path named an existing regular file
    not_connected,  // the widget shows NOT_CONNECTED_WARNING
    started,
};

class SessionEngine {
public:
    // host_id: the host's 9-digit ID; pin: the temporary code; identity: this device (its ID and
    // key are copied); controller_name: the technician's name ("Ondalume" when empty). events
    // may be null (every event dropped) and must stay valid until detach_events() returns.
    SessionEngine(PeerRecord peer, std::string host_id, std::string pin,
                  const DeviceIdentity& identity, std::string controller_name,
                  SessionEvents* events, SessionCallbacks callbacks = {},
                  SessionOptions options = {});
    // Stops without a goodbye or an access-log report (disconnect() is the orderly end):
    // detaches the events, closes the connection, wakes the resume wait, joins every thread.
    ~SessionEngine();
    SessionEngine(const SessionEngine&) = delete;
    SessionEngine& operator=(const SessionEngine&) = delete;

    // Starts the worker (once).
    void start();
    // True once the worker has ended (failed, or disconnected for good).
    bool finished() const { return worker_done_.load(); }
    // Waits for the worker and the upload workers.
    void join();
    // After this returns no event reaches the sink any more.
    void detach_events() { link_->detach(); }

    // ---- GUI thread ----

    // The technician ends the session (button or closing the tab). Reports ("technician",
    // "disconnect") unless the host had announced the end, says "disconnect" to a live host,
    // and closes the connection. Also fine after the session failed or ended.
    void disconnect();
    // Asks the host for another monitor; false (nothing sent) unless connected and the id is
    // one of the monitors. Shows "Alterando para Tela N…".
    bool select_monitor(int monitor_id);
    // Sends one message when connected; false when nothing went out. Never throws.
    bool _safe_send(const nlohmann::json& message);
    // Stores the chosen quality preset and, when connected, sends it.
    void set_quality_preset(const std::string& preset);
    // The GUI showed a frame: sends the saved quality preset once per connection (unless
    // "auto"). True exactly once in the engine's life: the caller then emits previewReady.
    bool frame_shown();

    // Uploads the paths that name existing regular files, on a worker of their own; batches
    // run one after the other.
    SendFilesResult send_files(const std::vector<std::filesystem::path>& paths);
    // The remote file browser's requests.
    bool list_dir(const std::string& path);
    bool request_download(const std::string& path);
    // The host lacks "filebrowser": ask the person there to pick a file.
    bool request_remote_pick();

    // ---- state, any thread ----

    bool connected() const { return connected_flag_.load(); }
    bool session_established() const { return session_established_.load(); }
    bool user_disconnected() const { return user_disconnected_.load(); }
    bool remote_ended() const { return remote_ended_.load(); }
    bool end_reported() const { return end_reported_.load(); }
    // The status line once disconnected() arrived.
    std::string disconnected_status() const;

    const std::string& host_id() const { return sid_; }
    const std::string& relay_session() const { return relay_session_; }
    std::string host_session() const;
    std::string resume_token() const;
    std::vector<std::string> host_caps() const;
    bool host_offers(std::string_view capability) const;
    Size remote_size() const;
    std::vector<MonitorRecord> monitors() const;
    int current_monitor() const;
    std::string quality_preset() const;
    std::string host_name() const;
    PictureStats picture_stats() const;

    // ---- harnesses ----

    // Plays one established connection on the calling thread, in place of start(): `channel`
    // (over `stream`) becomes the live connection as if its handshake had ended in `ok`,
    // `before_reading` runs (requests that need a live connection, such as request_download),
    // then the worker's own reader loop takes the host's frames until the channel ends. For
    // fuzzers and tests that play a hostile host without a handshake; never mixed with start().
    void run_established(std::unique_ptr<Stream> stream, std::unique_ptr<SecureChannel> channel,
                         const HelloOk& ok, const std::function<void()>& before_reading = {});

private:
    struct Connection;
    struct Credentials {
        std::optional<std::string> pin;
        std::optional<std::string> resume;
    };

    void _connect_thread();
    void _run_connection(PeerRecord& record, const Credentials& credentials);
    // What hello_ok announced becomes the session's state; the connection is live from here.
    void _take_hello_ok(const HelloOk& ok, const std::string& host_name);
    // A new connection starts without a picture and without files asked for.
    void _begin_connection_state();
    void _reader_loop(const std::shared_ptr<Connection>& connection);
    void _handle_frame(Frame& frame);
    void _handle_message(const nlohmann::json& message);
    void _handle_download_end();
    // A file asked for (false when too many are outstanding), and an answer that settles one:
    // true when `name` was asked for, or a pick by the remote person is outstanding.
    bool _expect_file(std::string name);
    bool _take_expected_file(const std::string& name);
    void _emit_frame();
    void _emit_monitors(std::vector<MonitorRecord> monitors, int selected);
    void _report(const std::string& event, nlohmann::json detail);
    void _report_end(const std::string& by, const std::string& reason);
    void _report_file(const char* direction, const char* phase, std::int64_t size);
    std::shared_ptr<Connection> _live_connection() const;
    void _forget_connection(const std::shared_ptr<Connection>& connection);

    void _upload_batch(std::vector<std::filesystem::path> files);
    void _spawn_upload(std::vector<std::filesystem::path> files);
    void _reap_uploads(bool all);

    template <typename Fn>
    void _emit(Fn&& fn) {
        link_->deliver(std::forward<Fn>(fn));
    }

    // Fixed at construction.
    const std::string sid_;
    const std::string pin_;
    const std::string controller_id_;
    const Ed25519PrivateKey identity_key_;
    const std::string controller_name_;
    const std::string relay_session_;
    const SessionCallbacks callbacks_;
    SessionOptions options_;
    Clock& clock_;
    std::shared_ptr<SessionEventsLink> link_;
    std::filesystem::path received_dir_;

    // Cross-thread flags.
    std::atomic<bool> session_established_{false};
    std::atomic<bool> connected_flag_{false};
    std::atomic<bool> user_disconnected_{false};
    std::atomic<bool> remote_ended_{false};
    std::atomic<bool> end_reported_{false};
    std::atomic<bool> worker_done_{false};
    std::atomic<bool> started_{false};
    Event stop_;  // set by disconnect() and the destructor: wakes the resume pause
    CancelSignal cancel_;  // fired with stop_: cuts connects, the reconnector and file hashing

    // Guarded by state_mutex_.
    mutable std::mutex state_mutex_;
    std::shared_ptr<Connection> connection_;  // `sock`: the live connection, if any
    std::string host_session_;
    std::string host_name_;
    std::string resume_token_;
    std::vector<std::string> host_caps_;
    int remote_w_ = 1;
    int remote_h_ = 1;
    std::vector<MonitorRecord> monitors_;
    int current_monitor_ = 1;
    std::string quality_preset_;
    bool quality_sent_ = false;
    bool preview_emitted_ = false;
    PictureStats stats_;
    // What request_file asked for on this connection and the host has not answered yet: the
    // name each answer must carry ("" for a pick by the person at the computer, any name). A
    // download the technician did not ask for is refused.
    std::deque<std::string> requested_files_;

    // Worker thread only.
    PeerRecord first_peer_;  // the record from construction, until the worker takes it
    RemotePicture picture_;
    DownloadReceiver download_;
    std::int64_t download_size_ = 0;

    // Uploads.
    std::mutex transfer_mutex_;  // held by one upload batch for its whole duration
    std::mutex uploads_mutex_;
    struct UploadThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<UploadThread> uploads_;

    std::thread worker_;
};

}  // namespace ondalume
