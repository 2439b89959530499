// An admitted session: the command loop, which reads every frame from the controller and
// hands each message to its handler by type, the handlers themselves, and the screen sender's
// thread. Messages are read and built only through the protocol catalogue.
//
// Input rules: nothing is injected once the session is ending; pointer presses and wheel steps
// over the owner's panel are refused, and a drag that reaches it lets its buttons go; releases
// are never refused; every press is remembered (HeldInput) so the clean-up can let go of it.

#include <algorithm>

#include "app/core/constants.hpp"
#include "app/host/host_connection.hpp"
#include "app/host/host_service.hpp"
#include "app/host/key_map.hpp"
#include "app/host/outbound.hpp"
#include "app/host/screen_sender.hpp"
#include "protocol/diagnostic_log.hpp"
#include "protocol/errors.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"
#include "protocol/text.hpp"

namespace ondalume {
namespace {

MouseButton button_of(const std::string& name) {
    return name == "right" ? MouseButton::right : MouseButton::left;
}

}  // namespace

const std::map<std::string, HostService::Handler, std::less<>>& HostService::_handlers() {
    static const std::map<std::string, Handler, std::less<>> table = {
        {"mouse_move", &HostService::_on_pointer},
        {"mouse_down", &HostService::_on_pointer},
        {"mouse_up", &HostService::_on_pointer},
        {"scroll", &HostService::_on_scroll},
        {"key_down", &HostService::_on_key},
        {"key_up", &HostService::_on_key},
        {"quality", &HostService::_on_quality},
        {"select_monitor", &HostService::_on_select_monitor},
        {"chat", &HostService::_on_chat},
        {"clipboard", &HostService::_on_clipboard},
        {"file_start", &HostService::_on_file_start},
        {"file_end", &HostService::_on_file_end},
        {"request_file", &HostService::_on_request_file},
        {"list_dir", &HostService::_on_list_dir},
        {"disconnect", &HostService::_on_disconnect},
    };
    return table;
}

void HostService::dispatch(Connection& connection, Frame& frame) {
    if (frame.kind == 'J') {
        const nlohmann::json message = recv_json_payload(frame.payload);
        if (!message.is_object()) {
            throw ProtocolError("Mensagem inválida");
        }
        const auto& table = _handlers();
        // Other types are ignored, as the protocol lets peers add messages.
        if (auto it = table.find(message_type(message)); it != table.end()) {
            (this->*(it->second))(connection, message);
        }
    } else if (frame.kind == 'U' && connection.upload && !connection.stop) {
        connection.upload->write(frame.payload);
    }
    // Any other kind, or a chunk with no upload open, is ignored.
}

void HostService::_command_loop(const std::shared_ptr<Connection>& connection) {
    FrameIO& channel = *connection->channel;
    Frame frame;
    try {
        while (!stopping_ && !connection->stop) {
            recv_frame(channel, frame);
            if (connection->stop) {
                break;  // ended while the frame arrived: it is not acted on
            }
            dispatch(*connection, frame);
        }
    } catch (const std::exception& error) {
        // A failure of its own (a drop, a malformed frame) leaves a line; one that follows an
        // end already decided (the owner's, the application's) says nothing new.
        if (!connection->stop && !stopping_) {
            log_warning("host", connection->token, "conexão do técnico terminou: " +
                                                       std::string(error.what()));
        }
        _abandon_upload(*connection);
        connection->stop = true;
        throw;
    } catch (...) {
        _abandon_upload(*connection);
        connection->stop = true;
        throw;
    }
    _abandon_upload(*connection);
    connection->stop = true;
}

void HostService::_abandon_upload(Connection& connection) {
    if (connection.upload) {
        // An unfinished upload never leaves a file behind.
        auto received = connection.upload->received();
        connection.upload->abort();
        connection.upload.reset();
        _report_file(connection.token, "to_client", "failed", received);
    }
}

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

void HostService::_on_pointer(Connection& connection, const nlohmann::json& message) {
    const std::string type = message_type(message);
    const PointerMessage pointer = read_pointer(message);
    const HostMonitor monitor = _selected_monitor(*connection.state);
    const Point point{monitor.left + std::clamp(pointer.x, 0, std::max(0, monitor.width - 1)),
                      monitor.top + std::clamp(pointer.y, 0, std::max(0, monitor.height - 1))};
    InputInjector* input = options_.input.get();
    if (input == nullptr || connection.stop) {
        return;
    }
    const bool blocked = _is_protected_point(point.x, point.y);
    const MouseButton button = button_of(pointer.button);
    if (type == "mouse_move") {
        if (!blocked) {
            input->move_to(point.x, point.y);
        } else if (connection.held.holds_a_button()) {
            // A drag that reaches the owner's panel ends there: nothing is dropped onto it.
            connection.held.release_buttons();
        }
    } else if (type == "mouse_down") {
        if (!blocked) {
            input->move_to(point.x, point.y);
            connection.held.button(button, true);
        }
    } else {
        // A release is never refused, so no button stays held; over the owner's panel it
        // happens where the pointer already is.
        if (!blocked) {
            input->move_to(point.x, point.y);
        }
        connection.held.button(button, false);
    }
}

void HostService::_on_scroll(Connection& connection, const nlohmann::json& message) {
    const int delta = read_scroll_delta(message);
    InputInjector* input = options_.input.get();
    if (input == nullptr || delta == 0 || connection.stop) {
        return;
    }
    auto where = input->pointer_position();
    if (where && _is_protected_point(where->x, where->y)) {
        return;
    }
    input->wheel(delta);
}

void HostService::_on_key(Connection& connection, const nlohmann::json& message) {
    const auto key = map_key_name(read_key(message));
    if (!key || connection.stop) {
        return;
    }
    // While the owner's panel has the keyboard nothing typed there comes from a technician:
    // presses are dropped; a release always goes through, so no key stays held.
    connection.held.key(*key, message_type(message) == "key_down", &keyboard_with_owner_);
}

void HostService::_on_quality(Connection& connection, const nlohmann::json& message) {
    const std::string preset = read_quality_preset(message);
    if (find_quality_preset(preset) == nullptr) {
        return;  // unknown presets get no answer
    }
    {
        std::lock_guard lock(connection.state->lock);
        connection.state->quality = preset;
    }
    send_json(*connection.out(), make_quality_selected(preset));
}

void HostService::_on_select_monitor(Connection& connection, const nlohmann::json& message) {
    const int wanted = read_monitor_request(message);
    nlohmann::json reply;
    {
        std::lock_guard lock(connection.state->lock);
        if (wanted < 1 || wanted > static_cast<int>(connection.state->monitors.size())) {
            reply = make_error(MONITOR_UNAVAILABLE);
        } else {
            connection.state->monitor_index = wanted;
            const HostMonitor& monitor =
                connection.state->monitors[static_cast<std::size_t>(wanted - 1)];
            reply = make_monitor_selected(wanted, monitor.width, monitor.height);
        }
    }
    send_json(*connection.out(), reply);
}

void HostService::_on_chat(Connection& connection, const nlohmann::json& message) {
    if (auto text = incoming_chat(read_text(message))) {
        events_.chat_received(connection.token, *text);
    }
}

void HostService::_on_clipboard(Connection&, const nlohmann::json& message) {
    if (auto text = incoming_clipboard(read_text(message))) {
        events_.clipboard_received(*text);
    }
}

void HostService::_on_file_start(Connection& connection, const nlohmann::json& message) {
    if (connection.upload) {
        throw std::runtime_error("Já existe uma transferência em andamento");
    }
    const FileAnnouncement announced = read_file_announcement(message);
    IncomingFile file = prepare_incoming_file(announced.name, nlohmann::json(announced.size),
                                              received_files_dir(options_.home));
    std::string digest = announced.sha256;
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!is_sha256_hex(digest)) {
        throw std::runtime_error("Hash do arquivo inválido");
    }
    connection.upload = std::make_unique<IncomingFileWriter>(file, digest);
    _report_file(connection.token, "to_client", "started", file.size);
}

void HostService::_on_file_end(Connection& connection, const nlohmann::json&) {
    if (!connection.upload) {
        return;
    }
    auto upload = std::move(connection.upload);
    std::filesystem::path saved;
    try {
        saved = upload->finish();
    } catch (...) {
        _report_file(connection.token, "to_client", "failed", upload->received());
        throw;
    }
    events_.notify("Arquivo recebido", "O arquivo foi salvo em:\n" + saved.string());
    send_json(*connection.out(), make_file_received(upload->file().name, upload->file().size,
                                                    upload->expected_sha256()));
    _report_file(connection.token, "to_client", "finished", upload->file().size);
}

void HostService::_on_request_file(Connection& connection, const nlohmann::json& message) {
    connection.files->request_file(read_path(message));
}

void HostService::_on_list_dir(Connection& connection, const nlohmann::json& message) {
    connection.files->list_dir(read_path(message));
}

void HostService::_on_disconnect(Connection& connection, const nlohmann::json&) {
    {
        std::lock_guard lock(connection.state->lock);
        connection.state->clean_disconnect = true;
    }
    connection.stop = true;  // the loop ends before the next frame
}

void HostService::_screen_sender(const std::shared_ptr<Connection>& connection) {
    try {
        connection->stream->set_nodelay(true);
        connection->stream->set_unsent_limit(UNSENT_LIMIT_BYTES);
    } catch (const std::exception&) {
    }
    if (!options_.capture_factory) {
        return;  // a host without a screen (relay-only tests) streams nothing
    }
    try {
        auto capture = options_.capture_factory();
        std::mutex unused;  // the way out orders frames itself
        ScreenSender sender(ScreenSender::Deps{
            *capture, options_.input.get(), *connection->out(), unused, *connection->state,
            [this] { return protected_regions(); },
            options_.stream_clock != nullptr ? *options_.stream_clock : SystemClock::instance()});
        sender.run(stopping_, connection->stop, connection->screen_bell);
    } catch (const std::exception& error) {
        if (connection->stop) {
            return;  // the session is ending anyway
        }
        // A frozen picture on a live-looking session helps nobody: the connection ends, and a
        // controller that can resume comes back to a fresh sender.
        log_failure("host", connection->token, std::string("envio da tela: ") + error.what());
        connection->cut();
    }
}

}  // namespace ondalume
