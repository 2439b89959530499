/*
 * Runs one remote-control session from the technician's side. A worker thread opens each
 * connection, either over TCP or on a socket handed in with the peer record, completes the secure
 * handshake and the hello (PIN first, resume token later), and then reads frames. Picture frames
 * go to RemotePicture, and JSON messages are turned into SessionEvents. When the link drops after
 * the session was established, the worker asks the reconnector callback for the host again within
 * a time window and resumes with the token. GUI-thread calls send through whatever connection is
 * live at that moment, holding the connection's send mutex for each frame, and all shared fields
 * are read and written under state_mutex_.
 */
#include "app/controller/engine/session_engine.hpp"
#include "app/controller/engine/session_connection.hpp"

#include <algorithm>
#include <climits>
#include <functional>
#include <utility>

#include "app/controller/engine/remote_paths.hpp"
#include "protocol/diagnostic_log.hpp"
#include "protocol/errors.hpp"
#include "protocol/tcp_stream.hpp"
#include "protocol/text.hpp"
#include "security/handshake.hpp"
#include "security/secure_channel.hpp"

namespace ondalume {

namespace {

// The ConnectionError message used when the user disconnected while a connection was still being
// set up; if the session was never established, it reaches the technician through the failed
// event.
constexpr const char* CONNECTION_CLOSED = "Conexão encerrada";

// A string member; absent or null gives "", any other type ends the connection.
// A text of the host's that the technician's status line or file browser shows: one line,
// without control, bidi or other hidden characters, and of a bounded length.
constexpr std::size_t PEER_STATUS_MAX = 200;
// All host texts shown by the status events below pass through here. The download refusal log
// calls peer_text_line with the same limit of 200 directly.
std::string peer_status_text(const std::string& text) {
    return peer_text_line(text, PEER_STATUS_MAX);
}

// A wrong type throws ProtocolError out of _handle_message and _handle_frame into _reader_loop's
// catch, which ends the connection. For example, {"name": 5} ends it, while {"name": null} gives
// "".
std::string text_member(const nlohmann::json& message, const char* key) {
    auto it = message.find(key);
    if (it == message.end() || it->is_null()) {
        return {};
    }
    if (!it->is_string()) {
        throw ProtocolError(std::string("Campo de texto inválido: ") + key);
    }
    return it->get<std::string>();
}

}  // namespace

// The attempt number counts across every drop of the session, so the third search round overall
// shows 3 even if it is the first round after a second drop.
std::string reconnecting_text(int attempt) {
    return "Conexão perdida — reconectando… (tentativa " + std::to_string(attempt) + ")";
}

SessionEngine::SessionEngine(PeerRecord peer, std::string host_id, std::string pin,
                             const DeviceIdentity& identity, std::string controller_name,
                             SessionEvents* events, SessionCallbacks callbacks,
                             SessionOptions options)
    : sid_(std::move(host_id)),
      pin_(std::move(pin)),
      controller_id_(identity.device_id),
      identity_key_(identity.private_key),
      controller_name_(controller_name.empty() ? std::string(DEFAULT_CONTROLLER_NAME)
                                               : std::move(controller_name)),
      relay_session_(peer.relay_session),
      callbacks_(std::move(callbacks)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : SystemClock::instance()),
      link_(std::make_shared<SessionEventsLink>(events)),
      received_dir_(received_folder(options_.home.empty() ? default_home() : options_.home)),
      quality_preset_(checked_quality_preset(options_.quality_preset)),
      first_peer_(std::move(peer)),
      download_(received_dir_) {
    // A placeholder until a hello_ok arrives: _take_hello_ok replaces it with the host's own name,
    // or with the record's name when the host sends none.
    host_name_ = first_peer_.name;
}

// Detaching the link first keeps events from reaching a sink that is going away while the worker
// winds down. The flags are set before the close, so the reader's catch sees connected_flag_ false
// and emits nothing, and the resume loop stops. stop_ wakes the pause between searches, cancel_
// interrupts a connect or reconnector call, and join then waits for the worker. No session_end
// report is made here, unlike disconnect().
SessionEngine::~SessionEngine() {
    link_->detach();
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(state_mutex_);
        user_disconnected_ = true;
        connected_flag_ = false;
        connection = connection_;
    }
    stop_.set();
    cancel_.cancel();
    if (connection) {
        connection->close();
    }
    join();
}

// Only the first call starts the worker; later calls return at once.
void SessionEngine::start() {
    if (started_.exchange(true)) {
        return;
    }
    worker_ = std::thread([this] { _connect_thread(); });
}

// Joining from the worker itself would deadlock, so that case skips the join, but uploads are
// still reaped.
void SessionEngine::join() {
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) {
        worker_.join();
    }
    _reap_uploads(true);
}

// ---- the worker ----

void SessionEngine::_connect_thread() {
    // Each loop round runs one connection until its reader ends, then decides whether to resume.
    // Any exception that escapes ends the worker with a log line only.
    try {
        PeerRecord record = std::move(first_peer_);
        // The first connection authenticates with the PIN alone; resumed ones replace it with the
        // token.
        Credentials credentials{pin_, std::nullopt};
        int attempt = 0;  // counts over the whole life of the session
        for (;;) {
            try {
                _run_connection(record, credentials);
            } catch (const std::exception& error) {
                // A failure before any hello_ok is the failed event and nothing else: it sends no
                // drop report, reconnecting or disconnected event.
                if (!session_established_) {
                    connected_flag_ = false;
                    const std::string message = error.what();
                    log_failure("controller", sid_, "conexão não estabelecida: " + message);
                    _emit([&](SessionEvents& sink) { sink.failed(message); });
                    worker_done_ = true;
                    return;
                }
                // The host was found again but the resumed connection failed (an expired
                // token, a refused handshake): the session is over, without its message.
                log_failure("controller", sid_, std::string("retomada recusada: ") + error.what());
                break;
            }

            // The token is taken out of resume_token_, so each token is offered to at most one
            // resumed connection; the next hello_ok supplies a new one. A user disconnect, the
            // host's session_ended, a missing token or a missing reconnector each end the session
            // instead.
            std::string token;
            {
                std::lock_guard lock(state_mutex_);
                if (user_disconnected_ || remote_ended_ || resume_token_.empty() ||
                    !callbacks_.reconnector) {
                    break;
                }
                token = std::exchange(resume_token_, std::string());
            }

            std::optional<PeerRecord> next;
            // Each round emits reconnecting with the next attempt number, asks the reconnector
            // (which gets cancel_, so disconnect interrupts it) and treats an exception as "not
            // found". For example, with a 30 s window, a 5 s pause and a reconnector that fails at
            // once, attempts come about every 5 s, about six in all.
            const auto search_end = clock_.monotonic_now() + options_.resume_search;
            while (!user_disconnected_ && clock_.monotonic_now() < search_end) {
                ++attempt;
                const std::string text = reconnecting_text(attempt);
                _emit([&](SessionEvents& sink) { sink.reconnecting(true, text); });
                try {
                    next = callbacks_.reconnector(sid_, cancel_);
                } catch (const std::exception& error) {
                    log_warning(
                        "controller", sid_,
                        std::string("computador não encontrado para retomar: ") + error.what());
                    next.reset();
                }
                if (next || user_disconnected_) {
                    break;
                }
                if (clock_.wait_for(stop_, options_.resume_pause)) {
                    break;  // the user disconnected
                }
            }
            if (!next || user_disconnected_) {
                break;
            }
            // The resumed connection presents only the token; the PIN is no longer sent.
            record = std::move(*next);
            credentials = Credentials{std::nullopt, std::move(token)};
        }

        // Neither side ended the session on purpose, so this is a drop. _report_end still reports
        // nothing if the session was never established.
        if (!user_disconnected_ && !remote_ended_) {
            log_failure("controller", sid_, "sessão perdida: a conexão caiu e não foi retomada");
            _report_end("drop", "connection_lost");
        }
        // The reconnecting banner is cleared before disconnected, so the GUI is not left showing a
        // search that has ended.
        connected_flag_ = false;
        _emit([](SessionEvents& sink) { sink.reconnecting(false, std::string()); });
        _emit([](SessionEvents& sink) { sink.disconnected(); });
    } catch (const std::exception& error) {
        // Nothing may escape a worker; the session simply ends.
        log_failure("controller", sid_, std::string("sessão encerrada por erro: ") + error.what());
        connected_flag_ = false;
    } catch (...) {
        log_failure("controller", sid_, "sessão encerrada por erro desconhecido");
        connected_flag_ = false;
    }
    // Set on every way out, including the error paths; the early return above sets it itself.
    worker_done_ = true;
}

void SessionEngine::_run_connection(PeerRecord& record, const Credentials& credentials) {
    // The connection is shared, because disconnect() and GUI senders hold their own references
    // while this thread reads.
    auto connection = std::make_shared<Connection>();
    if (record.preconnected_socket) {
        connection->stream = std::move(record.preconnected_socket);
    } else {
        connection->stream =
            TcpStream::connect(record.ip, record.port, options_.connect_timeout, &cancel_);
    }
    {
        // The user_disconnected_ check and the store happen under one lock. A disconnect() that
        // ran after the connect but before this block would otherwise never see this connection
        // and leave it open.
        std::lock_guard lock(state_mutex_);
        if (user_disconnected_) {
            connection->close();
            throw ConnectionError(CONNECTION_CLOSED);
        }
        connection_ = connection;  // from now on disconnect() can close it
    }

    HelloOk ok;
    std::string host_name;
    std::string public_key;
    try {
        Stream& stream = *connection->stream;
        try {
            stream.set_nodelay(true);
        } catch (const std::exception& error) {
            // Only slower small messages: the session goes on.
            log_warning("controller", sid_, std::string("TCP_NODELAY recusado: ") + error.what());
        }
        // The handshake, hello and the host's consent have no time limit on this side.
        stream.set_timeout(std::nullopt);

        // An empty stored key is passed as no expectation at all, not as a key to match.
        std::optional<std::string> expected;
        if (record.expected_peer_key && !record.expected_peer_key->empty()) {
            expected = record.expected_peer_key;
        }
        auto channel = open_secure_controller(stream, identity_key_, expected);
        SecureChannel& secure = *channel;
        {
            std::lock_guard lock(state_mutex_);
            connection->channel = std::move(channel);
        }

        HelloRequest hello;
        hello.id = sid_;
        hello.controller = controller_name_;
        hello.controller_id = controller_id_;
        // Exactly one of these is set: the PIN on the first connection, the token on a resume.
        hello.pin = credentials.pin;
        hello.resume = credentials.resume;
        send_json(secure, make_hello(hello), &connection->send_mutex);

        // The first frame after hello must be JSON. A refusal becomes a ConnectionError carrying
        // the host's reason, which reaches the failed event if the session was not yet
        // established.
        Frame reply = recv_frame(secure);
        if (reply.kind != 'J') {
            throw ConnectionError(std::string(HELLO_REPLY_INVALID));
        }
        const nlohmann::json message = recv_json_payload(reply.payload);
        if (auto refusal = hello_refusal(message)) {
            throw ConnectionError(*refusal);
        }
        ok = parse_hello_ok(message);
        host_name = ok.host.empty() ? record.name : ok.host;
        public_key = secure.peer_public_key();
        _take_hello_ok(ok, host_name);
    } catch (...) {
        connection->close();
        _forget_connection(connection);
        throw;
    }
    // The picture is reset only after hello_ok, so the new host's first key frame lands on a fresh
    // canvas and palette.
    _begin_connection_state();

    if (callbacks_.peer_key_callback) {
        try {
            callbacks_.peer_key_callback(sid_, public_key, host_name);
        } catch (const std::exception&) {
            // Failing to save the pin does not end a session the handshake already proved.
            log_failure("controller", sid_, "a chave do computador não foi guardada");
        }
    }
    // A resume clears the banner and shows a status line; only the first connection reports
    // connected with the address.
    if (credentials.resume) {
        _emit([](SessionEvents& sink) { sink.reconnecting(false, std::string()); });
        _emit([](SessionEvents& sink) { sink.status(STATUS_RECONNECTED); });
    } else {
        const std::string address = record.ip;
        _emit([&](SessionEvents& sink) { sink.connected(host_name, address); });
    }
    _emit_monitors(ok.monitors, ok.selected_monitor);
    try {
        // From here on, silence longer than the limit makes recv fail, which ends the reader and
        // starts a resume.
        connection->stream->set_timeout(options_.silence_limit);
    } catch (const std::exception&) {
        // Closed meanwhile: the reader below ends at once and the resume takes over.
    }
    _reader_loop(connection);
}

// Throwing when the user disconnected during the handshake keeps a connection from being marked
// live after disconnect(). Sizes and the selected monitor are clamped to at least 1, so a width of
// 0 becomes 1. quality_sent_ is reset so frame_shown sends the preset again on this connection.
// session_established_ stays true from here on, so later failures count as resume failures.
void SessionEngine::_take_hello_ok(const HelloOk& ok, const std::string& host_name) {
    std::lock_guard lock(state_mutex_);
    if (user_disconnected_) {
        throw ConnectionError(CONNECTION_CLOSED);
    }
    if (!ok.session.empty()) {
        host_session_ = ok.session;
    }
    host_name_ = host_name;
    resume_token_ = ok.resume;
    host_caps_ = ok.caps;
    remote_w_ = std::max(1, ok.screen_width);
    remote_h_ = std::max(1, ok.screen_height);
    monitors_ = ok.monitors;
    current_monitor_ = std::max(1, ok.selected_monitor);
    quality_sent_ = false;
    connected_flag_ = true;
    session_established_ = true;
}

// picture_ is reset outside the lock because only the reading thread touches it. Pending file
// requests are dropped because the new host cannot answer them.
void SessionEngine::_begin_connection_state() {
    picture_.reset();
    // A new connection: the host knows nothing of what was asked on the old one.
    std::lock_guard lock(state_mutex_);
    requested_files_.clear();
}

// Takes a connection whose handshake and hello are already done, and reads it on the caller's
// thread until it ends; there is no resume loop here. connection_ is stored without the
// user_disconnected_ check, but _take_hello_ok throws in that case, and the connection is then
// closed and forgotten. before_reading runs after the state is set and before the first frame is
// read.
void SessionEngine::run_established(std::unique_ptr<Stream> stream,
                                    std::unique_ptr<SecureChannel> channel, const HelloOk& ok,
                                    const std::function<void()>& before_reading) {
    auto connection = std::make_shared<Connection>();
    connection->stream = std::move(stream);
    connection->channel = std::move(channel);
    {
        std::lock_guard lock(state_mutex_);
        connection_ = connection;
    }
    try {
        _take_hello_ok(ok, ok.host.empty() ? first_peer_.name : ok.host);
    } catch (...) {
        connection->close();
        _forget_connection(connection);
        throw;
    }
    _begin_connection_state();
    if (before_reading) {
        before_reading();
    }
    _reader_loop(connection);
}

// Ends when connected_flag_ is cleared or, more usually, when recv throws because the stream
// closed, timed out or carried a malformed frame.
void SessionEngine::_reader_loop(const std::shared_ptr<Connection>& connection) {
    Frame frame;
    try {
        while (connected_flag_) {
            recv_frame(*connection->channel, frame);
            _handle_frame(frame);
        }
    } catch (const std::exception& error) {
        // A local end (disconnect) clears the flag first and needs no explanation; nor does
        // the close that follows the host's own announcement of the end.
        if (connected_flag_ && !remote_ended_) {
            log_warning("controller", sid_,
                        std::string("conexão com o computador terminou: ") + error.what());
            const std::string text = STATUS_CONNECTION_ENDED + std::string(error.what());
            _emit([&](SessionEvents& sink) { sink.status(text); });
        }
    }
    // Clearing the flag stops _live_connection from handing this connection to senders while a
    // resume runs. An open download is aborted so its partial file does not carry over to the next
    // connection.
    connected_flag_ = false;
    download_.abort();
    connection->close();
    _forget_connection(connection);
}

void SessionEngine::_handle_frame(Frame& frame) {
    // Each frame is offered to the picture first. The stats are copied after every picture frame
    // so picture_stats() can read them without touching picture_, and a changed picture also
    // updates the remote size from its source. The frame is emitted outside the lock.
    const RemotePicture::Outcome outcome = picture_.apply(frame);
    if (outcome != RemotePicture::Outcome::not_a_picture) {
        {
            std::lock_guard lock(state_mutex_);
            stats_ = picture_.stats();
            if (outcome == RemotePicture::Outcome::changed) {
                remote_w_ = picture_.source().width;
                remote_h_ = picture_.source().height;
            }
        }
        if (outcome == RemotePicture::Outcome::changed) {
            _emit_frame();
        }
        return;
    }
    switch (frame.kind) {
        case 'J':
            _handle_message(recv_json_payload(frame.payload));
            return;
        // Chunks arrive only between download_start and download_end; chunks of a refused or
        // aborted file find no open download and are dropped here.
        case 'D':
            if (download_.open()) {
                download_.write(frame.payload);
            }
            return;
        default:
            return;  // any other kind is ignored
    }
}

void SessionEngine::_handle_message(const nlohmann::json& message) {
    const std::string type = message_type(message);
    if (type == "cursor") {
        const CursorPosition where = read_cursor(message);
        _emit([&](SessionEvents& sink) { sink.cursor(where.x, where.y); });
    } else if (type == "error") {
        const std::string text = peer_status_text(read_error_message(message));
        _emit([&](SessionEvents& sink) { sink.status(text); });
    } else if (type == "session_ended") {
        // Set before the close that follows, so the reader's catch stays silent and the resume
        // loop does not run.
        remote_ended_ = true;
        _emit([](SessionEvents& sink) { sink.status(STATUS_REMOTE_ENDED); });
    } else if (type == "chat") {
        if (auto text = incoming_chat(read_text(message))) {
            _emit([&](SessionEvents& sink) { sink.chat(*text); });
        }
    } else if (type == "clipboard") {
        if (auto text = incoming_clipboard(read_text(message))) {
            _emit([&](SessionEvents& sink) { sink.clipboard(*text); });
        }
    } else if (type == "monitor_selected") {
        // Both sizes and the monitor id are optional; a missing id keeps the current monitor. The
        // copy of the list is passed on, so _emit_monitors stores the same list again.
        const MonitorSelected selected = read_monitor_selected(message);
        std::vector<MonitorRecord> monitors;
        int monitor = 1;
        {
            std::lock_guard lock(state_mutex_);
            if (selected.screen_width) {
                remote_w_ = std::max(1, *selected.screen_width);
            }
            if (selected.screen_height) {
                remote_h_ = std::max(1, *selected.screen_height);
            }
            monitors = monitors_;
            monitor = selected.monitor.value_or(current_monitor_);
        }
        _emit_monitors(std::move(monitors), monitor);
    } else if (type == "download_start") {
        const std::string name = text_member(message, "name");
        // A second file while one is open is refused, as is a name that matches no request. For
        // example, with requests ["a.txt"], a start of "b.txt" is refused; with ["", "a.txt"], the
        // empty (remote pick) entry is consumed instead.
        if (download_.open() || !_take_expected_file(name)) {
            // Nothing of it is written: its chunks find no open download and are dropped.
            log_failure("controller", sid_,
                        "arquivo não pedido recusado: " + peer_text_line(name, 200));
            _emit([](SessionEvents& sink) { sink.status(STATUS_UNREQUESTED_FILE); });
            return;
        }
        // A missing size is passed on as -1.
        const nlohmann::json size = message.contains("size") ? message["size"] : nlohmann::json(-1);
        const auto final_path = download_.begin(name, size, text_member(message, "sha256"));
        download_size_ = download_.declared_size();
        const std::string text = STATUS_RECEIVING + final_path.filename().string() + "…";
        _emit([&](SessionEvents& sink) { sink.status(text); });
        _report_file("to_technician", "started", download_size_);
    } else if (type == "download_end") {
        _handle_download_end();
    } else if (type == "file_received") {
        const std::string text = STATUS_FILE_SENT + peer_status_text(text_member(message, "name"));
        _emit([&](SessionEvents& sink) { sink.status(text); });
    } else if (type == "file_cancelled") {
        const std::string text = peer_status_text(read_file_cancelled_message(message));
        // With nothing open, this answers a request that will send no file, so the oldest pending
        // request is dropped, whatever its name.
        if (!download_.open()) {
            // The answer to a request that sends nothing: that request is settled.
            std::lock_guard lock(state_mutex_);
            if (!requested_files_.empty()) {
                requested_files_.pop_front();
            }
        } else {
            // The computer called off the file it was sending (it changed on its disk): the
            // partial file goes, the session stays.
            const std::int64_t received = download_.received();
            download_.abort();
            _report_file("to_technician", "failed", received);
            download_size_ = 0;
        }
        _emit([&](SessionEvents& sink) { sink.status(text); });
    } else if (type == "dir_listing") {
        const DirListing listing = read_dir_listing(message);
        _emit([&](SessionEvents& sink) { sink.dir_listing(listing); });
    } else if (type == "dir_error") {
        const std::string text = peer_status_text(read_dir_error_message(message));
        _emit([&](SessionEvents& sink) { sink.dir_error(text); });
    }
    // Any other type (quality_selected, later additions) is ignored.
}

// A download_end with no open download is ignored. If finish fails, a failed report with the bytes
// received (read before finish) is sent, and the rethrow ends the connection in _reader_loop.
void SessionEngine::_handle_download_end() {
    if (!download_.open()) {
        return;
    }
    const std::int64_t received = download_.received();
    std::filesystem::path saved;
    try {
        saved = download_.finish();
    } catch (...) {
        _report_file("to_technician", "failed", received);
        throw;
    }
    const std::string text = RECEIVED_BOX_TEXT + saved.string();
    _emit([&](SessionEvents& sink) { sink.notify(RECEIVED_BOX_TITLE, text); });
    _report_file("to_technician", "finished", download_size_);
    download_size_ = 0;
}

void SessionEngine::_emit_frame() {
    // The canvas stays the worker's; the GUI gets a picture of its own.
    auto picture = std::make_shared<const Image>(*picture_.canvas());
    _emit([&](SessionEvents& sink) { sink.frame(picture); });
}

// An empty list keeps the known one. The selection is clamped to at least 1, and the copy taken
// under the lock is emitted outside it.
void SessionEngine::_emit_monitors(std::vector<MonitorRecord> monitors, int selected) {
    int current = 1;
    {
        std::lock_guard lock(state_mutex_);
        if (!monitors.empty()) {
            monitors_ = std::move(monitors);
        }
        current_monitor_ = std::max(1, selected);
        current = current_monitor_;
        monitors = monitors_;
    }
    _emit([&](SessionEvents& sink) { sink.monitors_changed(monitors, current); });
}

// nullptr unless the session is live and the handshake has finished. The returned shared_ptr keeps
// the connection alive for a sender even if the reader forgets it meanwhile.
std::shared_ptr<SessionEngine::Connection> SessionEngine::_live_connection() const {
    std::lock_guard lock(state_mutex_);
    if (!connected_flag_ || !connection_ || !connection_->channel) {
        return nullptr;
    }
    return connection_;
}

void SessionEngine::_forget_connection(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(state_mutex_);
    // The comparison keeps a late cleanup of an old connection from clearing a newer one that a
    // resume has already stored.
    if (connection_ == connection) {
        connection_.reset();
    }
}

// ---- access log ----

void SessionEngine::_report(const std::string& event, nlohmann::json detail) {
    // Nothing is reported without a callback or a key. The relay session wins over the host's
    // session, so a LAN session whose host sent no session id reports nothing. target and
    // transport are only filled in when the caller did not set them.
    if (!callbacks_.event_callback) {
        return;
    }
    const std::string key = relay_session_.empty() ? host_session() : relay_session_;
    if (key.empty()) {
        return;
    }
    if (!detail.is_object()) {
        detail = nlohmann::json::object();
    }
    if (!detail.contains("target")) {
        detail["target"] = sid_;
    }
    if (!detail.contains("transport")) {
        detail["transport"] = relay_session_.empty() ? "lan" : "relay";
    }
    try {
        callbacks_.event_callback(event, key, detail);
    } catch (const std::exception&) {
        // The access log queues; a failure there never touches the session.
    }
}

void SessionEngine::_report_end(const std::string& by, const std::string& reason) {
    // end_reported_ is never cleared, so once an end has been reported, no later path reports
    // another.
    if (!session_established_) {
        return;
    }
    if (end_reported_.exchange(true)) {
        return;  // the user's disconnect and the worker's drop may race: one report only
    }
    _report("session_end", {{"by", by}, {"reason", reason}});
}

void SessionEngine::_report_file(const char* direction, const char* phase, std::int64_t size) {
    _report("file_transfer", {{"direction", direction}, {"phase", phase}, {"size", size}});
}

// ---- GUI thread ----

void SessionEngine::disconnect() {
    // was_connected is read before the flag is cleared, so the goodbye goes out only on a channel
    // that was live. stop_ and cancel_ wake the worker wherever it waits. The goodbye holds the
    // send mutex, so it cannot interleave with another sender's frame.
    std::shared_ptr<Connection> connection;
    bool was_connected = false;
    {
        std::lock_guard lock(state_mutex_);
        user_disconnected_ = true;
        was_connected = connected_flag_ && connection_ && connection_->channel;
        connection = connection_;
        connected_flag_ = false;
    }
    stop_.set();
    cancel_.cancel();
    if (!remote_ended_) {
        _report_end("technician", "disconnect");
    }
    if (connection) {
        if (was_connected) {
            try {
                send_json(*connection->channel, make_disconnect(), &connection->send_mutex);
            } catch (const std::exception& error) {
                // The goodbye is best effort; the connection is closed just below either way.
                log_warning("controller", sid_,
                            std::string("despedida não enviada: ") + error.what());
            }
        }
        connection->close();
        _forget_connection(connection);
    }
}

// The id must be in the host's monitor list. The current monitor changes before the host confirms,
// and true is returned even if the send fails.
bool SessionEngine::select_monitor(int monitor_id) {
    {
        std::lock_guard lock(state_mutex_);
        if (!connected_flag_) {
            return false;
        }
        const bool known = std::any_of(monitors_.begin(), monitors_.end(),
                                       [&](const MonitorRecord& m) { return m.id == monitor_id; });
        if (!known) {
            return false;
        }
        current_monitor_ = monitor_id;
    }
    const std::string text = "Alterando para Tela " + std::to_string(monitor_id) + "…";
    _emit([&](SessionEvents& sink) { sink.status(text); });
    _safe_send(make_select_monitor(monitor_id));
    return true;
}

// Returns false when no connection is live or the send throws.
bool SessionEngine::_safe_send(const nlohmann::json& message) {
    auto connection = _live_connection();
    if (!connection) {
        return false;
    }
    try {
        send_json(*connection->channel, message, &connection->send_mutex);
        return true;
    } catch (const std::exception&) {
        return false;  // the reader loop notices a dead connection
    }
}

// The preset is stored even when it cannot be sent; quality_sent_ then stays false, so frame_shown
// sends it on the next frame shown.
void SessionEngine::set_quality_preset(const std::string& preset) {
    const std::string chosen = checked_quality_preset(preset);
    {
        std::lock_guard lock(state_mutex_);
        quality_preset_ = chosen;
    }
    if (_safe_send(make_quality(chosen))) {
        std::lock_guard lock(state_mutex_);
        quality_sent_ = true;
    }
}

// On the first frame of each connection, the preset is sent unless it is the default;
// quality_sent_ is set either way, even if that send fails. The return value is true only on the
// first call over the engine's life, because preview_emitted_ is not reset by any code here.
bool SessionEngine::frame_shown() {
    std::string preset;
    bool send = false;
    bool first = false;
    {
        std::lock_guard lock(state_mutex_);
        if (!quality_sent_) {
            quality_sent_ = true;
            send = quality_preset_ != default_quality_preset();
            preset = quality_preset_;
        }
        first = !preview_emitted_;
        preview_emitted_ = true;
    }
    if (send) {
        _safe_send(make_quality(preset));
    }
    return first;
}

bool SessionEngine::list_dir(const std::string& path) {
    return _safe_send(make_list_dir(path));
}

// The name is registered before sending, so a quick download_start finds it, and it is taken back
// if the send fails. The status line is shown even when the send failed.
bool SessionEngine::request_download(const std::string& path) {
    const std::string name = remote_last_component(path);
    if (!_expect_file(name)) {
        return false;
    }
    const bool sent = _safe_send(make_request_file(path));
    if (!sent) {
        _take_expected_file(name);
    }
    // The name comes from the host's listing: peer text.
    const std::string text = STATUS_RECEIVING + peer_status_text(remote_last_component(path)) + "…";
    _emit([&](SessionEvents& sink) { sink.status(text); });
    return sent;
}

bool SessionEngine::request_remote_pick() {
    // An empty name marks a file the host will pick; _take_expected_file matches it to any name.
    if (!_expect_file(std::string())) {
        return false;
    }
    const bool sent = _safe_send(make_request_file());
    if (!sent) {
        _take_expected_file(std::string());
    }
    _emit([](SessionEvents& sink) { sink.status(STATUS_WAITING_REMOTE_PICK); });
    return sent;
}

bool SessionEngine::_expect_file(std::string name) {
    std::lock_guard lock(state_mutex_);
    // At most MAX_REQUESTED_FILES requests may be pending; further ones are refused without
    // sending.
    if (requested_files_.size() >= MAX_REQUESTED_FILES) {
        return false;
    }
    requested_files_.push_back(std::move(name));
    return true;
}

bool SessionEngine::_take_expected_file(const std::string& name) {
    std::lock_guard lock(state_mutex_);
    // An exact name wins over the empty wildcard. With duplicate names, each call removes one.
    auto found = std::find(requested_files_.begin(), requested_files_.end(), name);
    if (found == requested_files_.end()) {
        found = std::find(requested_files_.begin(), requested_files_.end(), std::string());
    }
    if (found == requested_files_.end()) {
        return false;
    }
    requested_files_.erase(found);
    return true;
}

// ---- state ----

std::string SessionEngine::disconnected_status() const {
    return remote_ended_ ? STATUS_REMOTE_ENDED : STATUS_DISCONNECTED;
}

std::string SessionEngine::host_session() const {
    std::lock_guard lock(state_mutex_);
    // These getters return copies taken under state_mutex_, so the GUI thread never reads a field
    // while the worker is writing it.
    return host_session_;
}

std::string SessionEngine::resume_token() const {
    std::lock_guard lock(state_mutex_);
    return resume_token_;
}

std::vector<std::string> SessionEngine::host_caps() const {
    std::lock_guard lock(state_mutex_);
    return host_caps_;
}

bool SessionEngine::host_offers(std::string_view capability) const {
    std::lock_guard lock(state_mutex_);
    return has_cap(host_caps_, capability);
}

Size SessionEngine::remote_size() const {
    std::lock_guard lock(state_mutex_);
    return {remote_w_, remote_h_};
}

std::vector<MonitorRecord> SessionEngine::monitors() const {
    std::lock_guard lock(state_mutex_);
    return monitors_;
}

int SessionEngine::current_monitor() const {
    std::lock_guard lock(state_mutex_);
    return current_monitor_;
}

std::string SessionEngine::quality_preset() const {
    std::lock_guard lock(state_mutex_);
    return quality_preset_;
}

std::string SessionEngine::host_name() const {
    std::lock_guard lock(state_mutex_);
    return host_name_;
}

PictureStats SessionEngine::picture_stats() const {
    std::lock_guard lock(state_mutex_);
    // A snapshot that the reader refreshes after every picture frame; it does not change while the
    // connection is idle.
    return stats_;
}

}  // namespace ondalume
