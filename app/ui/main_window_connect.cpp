// Reaching another computer: the connect button, the search on the LAN and the fall back to the
// internet relay (both done by the PeerLocator), opening one RemoteSession per access, and
// finding a computer again when a session resumes.
//
// The search and the relay tunnel run on short-lived worker threads (BackgroundTasks) and reach
// the window only by posting _OpenSessionEvent / _RelayFallbackEvent. _resume_peer and
// _remember_peer run on a session's worker thread and go through the locator, which touches only
// the discovery table, the known-peers store and the relay client, each locked on its own.

#include <chrono>

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>

#include "app/controller/engine/peer_locator.hpp"
#include "app/controller/engine/session_engine.hpp"
#include "app/controller/widgets/remote_session.hpp"
#include "app/host/discovery.hpp"
#include "app/ui/custom_events.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/ui_text.hpp"
#include "internet/relay_client.hpp"

namespace ondalume {

namespace {

const QString APP_TITLE = QStringLiteral("Ondalume");

void open_box(QWidget* parent, QMessageBox::Icon icon, const QString& text) {
    auto* box = new QMessageBox(icon, APP_TITLE, text, QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);  // the relay's and the computer's texts are data
    box->setAttribute(Qt::WA_DeleteOnClose, true);
    box->open();
}

}  // namespace

void MainWindow::_create_locator() {
    LanSearch lan;
    if (discovery_) {
        DiscoveryService* discovery = discovery_.get();
        lan = [discovery](const std::string& id, std::chrono::steady_clock::time_point deadline,
                          const CancelSignal& cancel) -> std::optional<LanPeer> {
            auto found = discovery->wait_for_peer(id, deadline, &cancel);
            if (!found) {
                return std::nullopt;
            }
            return LanPeer{found->ip, static_cast<std::uint16_t>(found->port), found->name};
        };
    }
    locator_ = std::make_unique<PeerLocator>(std::move(lan), relay_.get(), known_peers_);
}

void MainWindow::connect_remote() {
    // Enter in a field while a request is under way would ask again with the same
    // single-use code.
    if (!connect_button_->isEnabled()) {
        return;
    }
    if (is_technician_build() && !technician_signed_in()) {
        show_login(QStringLiteral("Entre como técnico para acessar um computador."));
        return;
    }
    const std::string id = digits_only(utf8(remote_id_field_->text()));
    const std::string pin = digits_only(utf8(remote_pin_field_->text()));
    if (id.size() != 9) {
        _set_field_invalid(remote_id_field_, true);
        _show_connect_hint(QStringLiteral("O ID precisa ter 9 dígitos."), true);
        remote_id_field_->setFocus();
        return;
    }
    if (pin.size() != 6) {
        _set_field_invalid(remote_pin_field_, true);
        _show_connect_hint(QStringLiteral("O código temporário tem 6 dígitos."), true);
        remote_pin_field_->setFocus();
        return;
    }
    if (id == computer_id_) {
        _set_field_invalid(remote_id_field_, true);
        _show_connect_hint(QStringLiteral("Esse é o ID deste próprio computador."), true);
        remote_id_field_->setFocus();
        return;
    }
    _show_connect_hint(
        QStringLiteral("Pedido enviado. A outra pessoa precisa aceitar na tela dela."), false);
    connect_button_->setEnabled(false);
    connect_button_->setText(QStringLiteral("Localizando…"));
    tasks_.run([this, id, pin] { _locate_peer(id, pin); });
}

void MainWindow::_locate_peer(const std::string& id, const std::string& pin) {
    LocateResult found = locator_->find(id);
    if (found.outcome == LocateOutcome::found_on_lan) {
        QCoreApplication::postEvent(
            this,
            new _OpenSessionEvent(std::make_unique<PeerRecord>(std::move(*found.peer)), id, pin));
        return;
    }
    if (found.outcome == LocateOutcome::cancelled) {
        return;  // the window is closing
    }
    QCoreApplication::postEvent(this, new _RelayFallbackEvent(id, pin));
}

void MainWindow::_relay_fallback(_RelayFallbackEvent& event) {
    if (shut_down_) {
        return;
    }
    const LocateResult choice = locator_->relay_choice();
    switch (choice.outcome) {
        case LocateOutcome::relay_not_enabled:
            _reset_connect_form();
            open_box(this, QMessageBox::Information,
                     QStringLiteral("Esse ID não foi encontrado na rede local.\n\n"
                                    "O modo local continua disponível sem servidor. Para acessar "
                                    "computadores fora da rede, configure o VPS depois."));
            return;
        case LocateOutcome::relay_not_ready:
            _reset_connect_form();
            open_box(this, QMessageBox::Warning,
                     QStringLiteral("Esse ID não foi encontrado na rede local e o servidor está "
                                    "indisponível.\n\nDetalhe: ") +
                         qs(choice.detail));
            return;
        case LocateOutcome::not_signed_in:
            show_login(QStringLiteral("Entre como técnico para continuar."));
            _reset_connect_form();
            return;
        default:
            break;
    }
    connect_button_->setText(QStringLiteral("Conectando pelo servidor…"));
    tasks_.run([this, id = event.computer_id, pin = event.pin] { _connect_via_relay(id, pin); });
}

void MainWindow::_connect_via_relay(const std::string& id, const std::string& pin) {
    LocateResult opened = locator_->open_relay(id);
    if (opened.outcome == LocateOutcome::cancelled) {
        return;  // the window is closing
    }
    std::unique_ptr<PeerRecord> record;
    if (opened.peer) {
        record = std::make_unique<PeerRecord>(std::move(*opened.peer));
    }
    QCoreApplication::postEvent(this,
                                new _OpenSessionEvent(std::move(record), id, pin, opened.detail));
}

void MainWindow::_open_session(_OpenSessionEvent& event) {
    if (shut_down_) {
        return;
    }
    _reset_connect_form();
    if (!event.peer) {
        open_box(this, QMessageBox::Critical,
                 QStringLiteral("Não foi possível conectar a esse ID.\n\n"
                                "O computador não foi encontrado na rede local e a tentativa "
                                "pelo servidor não foi concluída.\n\nDetalhe: ") +
                     (event.error.empty() ? QStringLiteral("Servidor de internet indisponível.")
                                          : qs(event.error)));
        return;
    }
    if (is_technician_build() && !technician_signed_in()) {
        show_login(QStringLiteral("Entre como técnico para acessar um computador."));
        return;
    }

    const std::string mode = event.peer->mode.empty() ? std::string("lan") : event.peer->mode;
    const QString name = qs(event.peer->name);
    SessionCallbacks callbacks;
    RelayClient* relay = relay_.get();
    callbacks.event_callback = [relay](const std::string& name_of_event, const std::string& key,
                                       const nlohmann::json& detail) {
        relay->record_event(name_of_event, key, detail);
    };
    callbacks.peer_key_callback = [this](const std::string& id, const std::string& key,
                                         const std::string& label) {
        _remember_peer(id, key, label);
    };
    callbacks.reconnector = [this, mode](const std::string& id, const CancelSignal& cancel) {
        return _resume_peer(id, mode, cancel);
    };
    SessionOptions session_options;
    session_options.home = options_.home;
    auto* session = new RemoteSession(std::move(*event.peer), event.computer_id, event.pin,
                                      identity_, relay_->technician_name(), std::move(callbacks),
                                      std::move(session_options));

    sessions_.push_back(session);
    session_titles_[session] = name;
    session_states_[session] = QStringLiteral("connecting");
    if (session_view_mode_ == QLatin1String("split")) {
        session->set_compact_mode(true);
        _refresh_split_layout();
    } else {
        _add_session_tab(session);
        session_tabs_->setCurrentWidget(session);
    }
    show_remote();

    connect(session, &RemoteSession::titleChanged, this,
            [this, session](const QString& title) { _session_connected(session, title); });
    connect(session, &RemoteSession::stateChanged, this,
            [this, session](const QString& state) { _session_state_changed(session, state); });
    connect(session, &RemoteSession::closed, this, &MainWindow::_close_session_widget);
    connect(session, &RemoteSession::fullscreenExitRequested, this, &MainWindow::_escape_action);

    _update_session_ui();
    remote_id_field_->clear();
    remote_pin_field_->clear();
}

std::optional<PeerRecord> MainWindow::_resume_peer(const std::string& id, const std::string& mode,
                                                   const CancelSignal& cancel) {
    return locator_->resume(id, mode, &cancel);
}

void MainWindow::_remember_peer(const std::string& id, const std::string& public_key,
                                const std::string& label) {
    locator_->remember(id, public_key, label);
}

void MainWindow::_session_connected(RemoteSession* session, const QString& title) {
    if (session_titles_.count(session) == 0) {
        return;
    }
    session_titles_[session] = title;
    _refresh_session_tab(session);
    _recent_access_opened(session->host_id(), title, session);
}

}  // namespace ondalume
