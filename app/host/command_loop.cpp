// The session's command loop (input, monitor and quality changes, chat, clipboard, uploads) and
// the file workers it starts (downloads and folder listings).

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include "app/core/constants.hpp"
#include "app/host/host_connection.hpp"
#include "app/host/host_service.hpp"
#include "app/host/key_map.hpp"
#include "protocol/errors.hpp"
#include "protocol/frame.hpp"
#include "protocol/text.hpp"

namespace ondalume {
namespace {

// A member that must be a number; anything else ends the session like a broken link.
int integer_member(const nlohmann::json& message, const char* key,
                   std::optional<int> fallback = std::nullopt) {
    // A missing member and a null member both take the fallback. Without a fallback they throw and
    // end the session.
    auto it = message.find(key);
    if (it == message.end() || it->is_null()) {
        if (fallback) {
            return *fallback;
        }
        throw ProtocolError(std::string("Campo numérico ausente: ") + key);
    }
    if (!it->is_number() || it->is_boolean()) {
        throw ProtocolError(std::string("Campo numérico inválido: ") + key);
    }
    // The value is read as a double, so integers and fractions are both accepted. The ±1e9 bound
    // keeps the cast to int in range. The cast truncates toward zero, e.g. 12.9 becomes 12 and
    // -0.5 becomes 0.
    double value = it->get<double>();
    if (!std::isfinite(value) || std::fabs(value) > 1e9) {
        throw ProtocolError(std::string("Campo numérico inválido: ") + key);
    }
    return static_cast<int>(value);
}

// A missing or null member yields the fallback; a number, boolean, array or object throws.
std::string string_member(const nlohmann::json& message, const char* key,
                          const std::string& fallback = "") {
    auto it = message.find(key);
    if (it == message.end() || it->is_null()) {
        return fallback;
    }
    if (!it->is_string()) {
        throw ProtocolError(std::string("Campo de texto inválido: ") + key);
    }
    return it->get<std::string>();
}

// Only the exact text "right" selects the right button. Anything else, a missing member included,
// is the left button.
MouseButton button_member(const nlohmann::json& message) {
    return string_member(message, "button", "left") == "right" ? MouseButton::right
                                                               : MouseButton::left;
}

}  // namespace

// An out-of-range monitor_index is repaired to 1 under the session lock. With no monitors, the
// result is a default HostMonitor labelled "Tela 1" whose other fields keep their defaults.
HostMonitor HostService::_selected_monitor(SessionState& state) {
    std::lock_guard lock(state.lock);
    if (state.monitor_index < 1 || state.monitor_index > static_cast<int>(state.monitors.size())) {
        state.monitor_index = 1;
    }
    if (state.monitors.empty()) {
        HostMonitor only;
        only.label = "Tela 1";
        only.primary = true;
        return only;
    }
    return state.monitors[static_cast<std::size_t>(state.monitor_index - 1)];
}

// Coordinates are relative to the selected monitor and clamped into it. On a 1920-wide monitor at
// left 1920, x = 5000 becomes 1919 and yields 3839. The max(0, …) keeps the clamp range valid for
// a zero-size monitor.
Point HostService::_monitor_point(const nlohmann::json& message, SessionState& state) {
    HostMonitor monitor = _selected_monitor(state);
    int x = std::clamp(integer_member(message, "x"), 0, std::max(0, monitor.width - 1));
    int y = std::clamp(integer_member(message, "y"), 0, std::max(0, monitor.height - 1));
    return {monitor.left + x, monitor.top + y};
}

// Frames are read until the service or connection stops, a disconnect arrives, or a receive
// throws. On every path any open upload is abandoned and stop is set. An exception is rethrown
// only after that cleanup, so the caller still sees it.
void HostService::_command_loop(const std::shared_ptr<Connection>& connection) {
    SecureChannel& channel = *connection->channel;
    Frame frame;
    try {
        while (!stopping_ && !connection->stop) {
            recv_frame(channel, frame);
            if (frame.kind == 'J') {
                nlohmann::json message = recv_json_payload(frame.payload);
                if (!message.is_object()) {
                    throw ProtocolError("Mensagem inválida");
                }
                if (string_member(message, "type") == "disconnect") {
                    std::lock_guard lock(connection->state->lock);
                    // clean_disconnect is set under the session lock, and the loop then ends
                    // normally rather than by exception.
                    connection->state->clean_disconnect = true;
                    break;
                }
                _handle_message(connection, message);
            } else if (frame.kind == 'U' && connection->upload) {
                connection->upload->write(frame.payload);
            }
            // Any other kind, or a chunk with no upload open, is ignored.
        }
    } catch (...) {
        _abandon_upload(connection);
        connection->stop = true;
        throw;
    }
    _abandon_upload(connection);
    connection->stop = true;
}

// The byte count is taken before abort, so the "failed" report says how much had arrived.
void HostService::_abandon_upload(const std::shared_ptr<Connection>& connection) {
    if (connection->upload) {
        // An unfinished upload never leaves a file behind.
        auto received = connection->upload->received();
        connection->upload->abort();
        connection->upload.reset();
        _report_file(connection->token, "to_client", "failed", received);
    }
}

// Dispatches on the message type on the command loop's thread. request_file and list_dir are the
// exceptions: they are handed to _spawn and return at once. Malformed members throw out of here
// and end the session.
void HostService::_handle_message(const std::shared_ptr<Connection>& connection,
                                  const nlohmann::json& message) {
    const std::string type = string_member(message, "type");
    SessionState& state = *connection->state;
    InputInjector* input = options_.input.get();

    if (type == "mouse_move" || type == "mouse_down" || type == "mouse_up") {
        // The point is parsed and checked even when there is no injector, so a move with bad
        // coordinates still ends the session.
        Point point = _monitor_point(message, state);
        if (input == nullptr) {
            return;
        }
        // A move or press whose target is a protected point is dropped.
        const bool blocked = _is_protected_point(point.x, point.y);
        if (type == "mouse_move") {
            if (!blocked) {
                input->move_to(point.x, point.y);
            }
        } else if (type == "mouse_down") {
            if (!blocked) {
                input->move_to(point.x, point.y);
                input->button(button_member(message), true);
            }
        } else {
            // A release is never refused, so no button stays held; over the owner's panel it
            // happens where the pointer already is.
            if (!blocked) {
                input->move_to(point.x, point.y);
            }
            input->button(button_member(message), false);
        }
    } else if (type == "scroll") {
        // A missing delta counts as 0 and is ignored. The wheel acts where the pointer already is
        // and is dropped over a protected point. When the position is unknown, the scroll goes
        // through.
        int delta = integer_member(message, "delta", 0);
        if (input == nullptr || delta == 0) {
            return;
        }
        auto where = input->pointer_position();
        if (where && _is_protected_point(where->x, where->y)) {
            return;
        }
        input->wheel(delta);
    } else if (type == "key_down" || type == "key_up") {
        // A missing or non-string key is mapped from an empty name. Names that map_key_name gives
        // nothing for are dropped without a reply.
        auto key = map_key_name(message.contains("key") && message["key"].is_string()
                                    ? message["key"].get<std::string>()
                                    : std::string());
        if (key && input != nullptr) {
            input->key(*key, type == "key_down");
        }
    } else if (type == "quality") {
        std::string preset = string_member(message, "preset", "auto");
        if (find_quality_preset(preset) == nullptr) {
            return;  // unknown presets get no answer
        }
        {
            std::lock_guard lock(state.lock);
            // The preset is stored under the session lock before the confirmation is sent.
            state.quality = preset;
        }
        send_json(*connection->channel, {{"type", "quality_selected"}, {"preset", preset}},
                  &connection->send_mutex);
    } else if (type == "select_monitor") {
        // A missing monitor counts as 0, which is out of range and gets the error reply.
        int wanted = integer_member(message, "monitor", 0);
        // Session lock first, then the send lock: the only nesting of the two.
        std::lock_guard lock(state.lock);
        if (wanted < 1 || wanted > static_cast<int>(state.monitors.size())) {
            send_json(*connection->channel, {{"type", "error"}, {"message", MONITOR_UNAVAILABLE}},
                      &connection->send_mutex);
            return;
        }
        state.monitor_index = wanted;
        // This reference points into state.monitors and is only valid while the session lock above
        // is held.
        const HostMonitor& monitor = state.monitors[static_cast<std::size_t>(wanted - 1)];
        send_json(*connection->channel,
                  {{"type", "monitor_selected"},
                   {"monitor", wanted},
                   {"screen_width", monitor.width},
                   {"screen_height", monitor.height}},
                  &connection->send_mutex);
    } else if (type == "chat") {
        // Texts that incoming_chat returns nothing for are dropped without a reply.
        if (auto text = incoming_chat(string_member(message, "text"))) {
            events_.chat_received(connection->token, *text);
        }
    } else if (type == "clipboard") {
        if (auto text = incoming_clipboard(string_member(message, "text"))) {
            events_.clipboard_received(*text);
        }
    } else if (type == "file_start") {
        // One upload per connection. A second file_start throws, which ends the session; the
        // loop's cleanup then abandons the first upload.
        if (connection->upload) {
            throw std::runtime_error("Já existe uma transferência em andamento");
        }
        // A missing size is passed on as -1 for prepare_incoming_file to judge.
        nlohmann::json size = message.contains("size") ? message["size"] : nlohmann::json(-1);
        IncomingFile file = prepare_incoming_file(string_member(message, "name"), size,
                                                  received_files_dir(options_.home));
        std::string digest = string_member(message, "sha256");
        // The digest is lower-cased before validation, so upper-case hex from the peer is
        // accepted.
        std::transform(digest.begin(), digest.end(), digest.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (!is_sha256_hex(digest)) {
            throw std::runtime_error("Hash do arquivo inválido");
        }
        connection->upload = std::make_unique<IncomingFileWriter>(file, digest);
        _report_file(connection->token, "to_client", "started", file.size);
    } else if (type == "file_end") {
        if (!connection->upload) {
            return;
        }
        // The upload is moved out first, so connection->upload is empty whether finish succeeds or
        // throws. On a throw, _abandon_upload finds nothing, and the failure is reported here only
        // once.
        auto upload = std::move(connection->upload);
        std::filesystem::path saved;
        try {
            saved = upload->finish();
        } catch (...) {
            _report_file(connection->token, "to_client", "failed", upload->received());
            throw;
        }
        events_.notify("Arquivo recebido", "O arquivo foi salvo em:\n" + saved.string());
        send_json(*connection->channel,
                  {{"type", "file_received"},
                   {"name", upload->file().name},
                   {"size", upload->file().size},
                   {"sha256", upload->expected_sha256()}},
                  &connection->send_mutex);
        _report_file(connection->token, "to_client", "finished", upload->file().size);
    } else if (type == "request_file") {
        std::string path = string_member(message, "path");
        // The lambda copies the shared_ptr, keeping the connection alive while the worker runs,
        // and copies the path.
        _spawn([this, connection, path] { _serve_file_request(connection, path); });
    } else if (type == "list_dir") {
        std::string path = string_member(message, "path");
        _spawn([this, connection, path] { _serve_listing(connection, path); });
    }
    // Other types are ignored, as the protocol lets peers add messages.
}

// An empty path asks the person at the computer to pick a file. A given path is resolved by
// expand_home with options_.home and must name a regular file, else the technician gets
// file_cancelled with a message.
void HostService::_serve_file_request(const std::shared_ptr<Connection>& connection,
                                      std::string path) {
    try {
        if (!path.empty()) {
            auto file = expand_home(path, options_.home);
            std::error_code error;
            if (!std::filesystem::is_regular_file(file, error)) {
                send_json(*connection->channel,
                          {{"type", "file_cancelled"},
                           {"message", "O arquivo não existe mais no computador remoto."}},
                          &connection->send_mutex);
                return;
            }
            _send_file(connection, file);
            return;
        }
        if (auto picked = _ask_file()) {
            _send_file(connection, *picked);
        } else {
            send_json(*connection->channel, {{"type", "file_cancelled"}}, &connection->send_mutex);
        }
    } catch (const std::exception&) {
        // A dead connection is noticed by the command loop.
    }
}

// file_send_mutex_ is held for the whole transfer, so downloads run one at a time across the
// service and their 'D' frames never interleave.
void HostService::_send_file(const std::shared_ptr<Connection>& connection,
                             const std::filesystem::path& path) {
    std::lock_guard file_lock(file_send_mutex_);
    try {
        // This is checked after waiting for the mutex, since the connection may have ended
        // meanwhile.
        if (connection->stop) {
            throw ConnectionError("Conexão encerrada");
        }
        auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
        if (size > MAX_FILE_SIZE) {
            throw std::runtime_error("Arquivo excede o limite de 10 GB");
        }
        // The digest covers the whole file and is computed before the first chunk, so the file is
        // read twice.
        const std::string digest = file_sha256(path);
        const std::string name = path.filename().string();
        send_json(*connection->channel,
                  {{"type", "download_start"}, {"name", name}, {"size", size}, {"sha256", digest}},
                  &connection->send_mutex);
        _report_file(connection->token, "to_technician", "started", size);
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            throw std::runtime_error("Não foi possível ler o arquivo: " + path.string());
        }
        std::vector<std::uint8_t> chunk(FILE_CHUNK_SIZE);
        for (;;) {
            in.read(reinterpret_cast<char*>(chunk.data()),
                    static_cast<std::streamsize>(chunk.size()));
            auto got = static_cast<std::size_t>(in.gcount());
            // read sets failbit on a short last chunk, but gcount still holds its bytes, so that
            // chunk is sent. A gcount of 0 ends the loop.
            if (got == 0) {
                break;
            }
            send_frame(*connection->channel, 'D', ByteView(chunk.data(), got),
                       &connection->send_mutex);
        }
        // bad() separates a real read error from normal end of file, which sets only eof and fail.
        if (in.bad()) {
            throw std::runtime_error("Não foi possível ler o arquivo: " + path.string());
        }
        send_json(*connection->channel,
                  {{"type", "download_end"}, {"name", name}, {"sha256", digest}},
                  &connection->send_mutex);
        _report_file(connection->token, "to_technician", "finished", size);
    } catch (const std::exception& error) {
        // Any failure, a closed connection included, is reported with 0 bytes and shown to the
        // person at the computer. Nothing is rethrown from this worker.
        _report_file(connection->token, "to_technician", "failed", 0);
        events_.notify("Falha no envio", error.what());
    }
}

// Any error becomes a dir_error reply that echoes the requested path. An empty exception message
// gets the default text, and a failure to send even that reply is swallowed.
void HostService::_serve_listing(const std::shared_ptr<Connection>& connection, std::string path) {
    try {
        nlohmann::json listing = make_dir_listing(list_remote_dir(path, options_.home));
        send_json(*connection->channel, listing, &connection->send_mutex);
    } catch (const std::exception& error) {
        std::string text = error.what();
        try {
            send_json(*connection->channel,
                      {{"type", "dir_error"},
                       {"path", path},
                       {"message", text.empty() ? "Não foi possível abrir a pasta." : text}},
                      &connection->send_mutex);
        } catch (const std::exception&) {
        }
    }
}

}  // namespace ondalume
