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

#include "app/controller/engine/peer_locator.hpp"
#include "app/controller/engine/session_engine.hpp"
#include "app/controller/widgets/remote_session.hpp"
#include "app/host/discovery.hpp"
#include "app/ui/custom_events.hpp"
#include "app/ui/dashboard_page.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/sessions_page.hpp"
#include "app/ui/ui_text.hpp"
#include "internet/relay_client.hpp"

namespace ondalume {

namespace {

// The title of every box that open_box shows.
const QString APP_TITLE = QStringLiteral("Ondalume");

// Shows a window-modal box owned by parent and returns at once, so the handler that calls it goes
// on without waiting; the box deletes itself when closed.
void open_box(QWidget* parent, QMessageBox::Icon icon, const QString& text) {
    auto* box = new QMessageBox(icon, APP_TITLE, text, QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);  // the relay's and the computer's texts are data
    box->setAttribute(Qt::WA_DeleteOnClose, true);
    box->open();
}

}  // namespace

// The LAN search is set only when a discovery service exists; otherwise an empty LanSearch goes to
// the PeerLocator. The closure keeps a raw pointer, so discovery_ must outlive locator_.
void MainWindow::_create_locator() {
    LanSearch lan;
    if (discovery_) {
        DiscoveryService* discovery = discovery_.get();
        lan = [discovery](const std::string& id, std::chrono::steady_clock::time_point deadline,
                          const CancelSignal& cancel) -> std::optional<LanPeer> {
            // Waits for an announcement from that ID until the deadline or the cancel signal; no
            // result becomes nullopt so the locator can move on.
            auto found = discovery->wait_for_peer(id, deadline, &cancel);
            if (!found) {
                return std::nullopt;
            }
            // The discovered port is narrowed to 16 bits for LanPeer.
            return LanPeer{found->ip, static_cast<std::uint16_t>(found->port), found->name};
        };
    }
    locator_ = std::make_unique<PeerLocator>(std::move(lan), relay_.get(), known_peers_);
}

void MainWindow::connect_remote() {
    DashboardPage& form = *dashboard_;
    // Enter in a field while a request is under way would ask again with the same
    // single-use code.
    if (!form.connect_button()->isEnabled()) {
        // set_connect_busy leaves the button disabled until reset_connect_form runs in
        // _relay_fallback or _open_session.
        return;
    }
    if (is_technician_build() && !technician_signed_in()) {
        show_login(QStringLiteral("Entre como técnico para acessar um computador."));
        return;
    }
    // Both fields are cut down to digits, so a formatted ID such as "123 456 789" counts as 9
    // digits.
    const std::string id = digits_only(utf8(form.remote_id_field()->text()));
    const std::string pin = digits_only(utf8(form.remote_pin_field()->text()));
    if (id.size() != 9) {
        form.set_field_invalid(form.remote_id_field(), true);
        form.show_connect_hint(QStringLiteral("O ID precisa ter 9 dígitos."), true);
        form.remote_id_field()->setFocus();
        return;
    }
    if (pin.size() != 6) {
        form.set_field_invalid(form.remote_pin_field(), true);
        form.show_connect_hint(QStringLiteral("O código temporário tem 6 dígitos."), true);
        form.remote_pin_field()->setFocus();
        return;
    }
    // This computer's own ID is refused before any search starts.
    if (id == computer_id_) {
        form.set_field_invalid(form.remote_id_field(), true);
        form.show_connect_hint(QStringLiteral("Esse é o ID deste próprio computador."), true);
        form.remote_id_field()->setFocus();
        return;
    }
    form.show_connect_hint(
        QStringLiteral("Pedido enviado. A outra pessoa precisa aceitar na tela dela."), false);
    form.set_connect_busy(QStringLiteral("Localizando…"));
    // id and pin are copied into the task; the search runs off the GUI thread and the window is
    // told only through a posted event.
    tasks_.run([this, id, pin] { _locate_peer(id, pin); });
}

// Runs on a BackgroundTasks thread. Qt takes ownership of each posted event and delivers it on the
// window's thread.
void MainWindow::_locate_peer(const std::string& id, const std::string& pin) {
    LocateResult found = locator_->find(id);
    if (found.outcome == LocateOutcome::found_on_lan) {
        QCoreApplication::postEvent(
            this,
            new _OpenSessionEvent(std::make_unique<PeerRecord>(std::move(*found.peer)), id, pin));
        return;
    }
    // No event is posted, so the form stays busy while the window shuts down.
    if (found.outcome == LocateOutcome::cancelled) {
        return;  // the window is closing
    }
    // Every other outcome, such as not found on the LAN, is passed to the GUI thread to try the
    // relay.
    QCoreApplication::postEvent(this, new _RelayFallbackEvent(id, pin));
}

// GUI thread. The event can arrive after shutdown has begun, so shut_down_ is checked first.
void MainWindow::_relay_fallback(_RelayFallbackEvent& event) {
    if (shut_down_) {
        return;
    }
    // Only the three outcomes below stop the attempt here; any other outcome goes on to open a
    // relay tunnel.
    const LocateResult choice = locator_->relay_choice();
    switch (choice.outcome) {
        case LocateOutcome::relay_not_enabled:
            dashboard_->reset_connect_form();
            open_box(this, QMessageBox::Information,
                     QStringLiteral("Esse ID não foi encontrado na rede local.\n\n"
                                    "O modo local continua disponível sem servidor. Para acessar "
                                    "computadores fora da rede, configure o VPS depois."));
            return;
        case LocateOutcome::relay_not_ready:
            dashboard_->reset_connect_form();
            open_box(this, QMessageBox::Warning,
                     QStringLiteral("Esse ID não foi encontrado na rede local e o servidor está "
                                    "indisponível.\n\nDetalhe: ") +
                         qs(choice.detail));
            return;
        case LocateOutcome::not_signed_in:
            // The form is reset after the login page opens, so the button is usable again when the
            // person comes back.
            show_login(QStringLiteral("Entre como técnico para continuar."));
            dashboard_->reset_connect_form();
            return;
        default:
            break;
    }
    dashboard_->set_connect_busy(QStringLiteral("Conectando pelo servidor…"));
    // id and pin are copied out of the event, because the event is gone once this handler returns.
    tasks_.run([this, id = event.computer_id, pin = event.pin] { _connect_via_relay(id, pin); });
}

// Runs on a BackgroundTasks thread. A failed tunnel still posts an event, with a null record and
// the locator's detail, so the GUI can report why.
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

// GUI thread. The form is reset before every outcome past shutdown, so the button is enabled again
// whether or not a session opens.
void MainWindow::_open_session(_OpenSessionEvent& event) {
    if (shut_down_) {
        return;
    }
    dashboard_->reset_connect_form();
    // With no peer, the box shows the error text from the event, or a fixed "server unavailable"
    // text when that text is empty.
    if (!event.peer) {
        open_box(this, QMessageBox::Critical,
                 QStringLiteral("Não foi possível conectar a esse ID.\n\n"
                                "O computador não foi encontrado na rede local e a tentativa "
                                "pelo servidor não foi concluída.\n\nDetalhe: ") +
                     (event.error.empty() ? QStringLiteral("Servidor de internet indisponível.")
                                          : qs(event.error)));
        return;
    }
    // Sign-in is checked again because the technician may have signed out while the search ran.
    if (is_technician_build() && !technician_signed_in()) {
        show_login(QStringLiteral("Entre como técnico para acessar um computador."));
        return;
    }

    // An empty mode is treated as "lan". The reconnector captures it, so a resumed session looks
    // for the computer by the same route.
    const std::string mode = event.peer->mode.empty() ? std::string("lan") : event.peer->mode;
    const QString name = qs(event.peer->name);
    SessionCallbacks callbacks;
    RelayClient* relay = relay_.get();
    // Session events go straight to the relay client through a raw pointer taken here.
    callbacks.event_callback = [relay](const std::string& name_of_event, const std::string& key,
                                       const nlohmann::json& detail) {
        relay->record_event(name_of_event, key, detail);
    };
    callbacks.peer_key_callback = [this](const std::string& id, const std::string& key,
                                         const std::string& label) {
        _remember_peer(id, key, label);
    };
    // Called from the session's worker thread when it resumes; the cancel signal goes on to the
    // locator.
    callbacks.reconnector = [this, mode](const std::string& id, const CancelSignal& cancel) {
        return _resume_peer(id, mode, cancel);
    };
    SessionOptions session_options;
    session_options.home = options_.home;
    // The peer is moved out of the event. The session is created with new and handed to
    // sessions_page_ together with the peer's name.
    auto* session = new RemoteSession(std::move(*event.peer), event.computer_id, event.pin,
                                      identity_, relay_->technician_name(), std::move(callbacks),
                                      std::move(session_options));

    sessions_page_->add_session(session, name);
    show_remote();
    // The fields are cleared only once a session has been opened; failed attempts return earlier
    // and do not reach these lines.
    dashboard_->remote_id_field()->clear();
    dashboard_->remote_pin_field()->clear();
}

// Passes the address of the session's cancel signal so the locator can stop waiting.
std::optional<PeerRecord> MainWindow::_resume_peer(const std::string& id, const std::string& mode,
                                                   const CancelSignal& cancel) {
    return locator_->resume(id, mode, &cancel);
}

// Stores the computer's public key and label for its ID through the locator's known-peers store.
void MainWindow::_remember_peer(const std::string& id, const std::string& public_key,
                                const std::string& label) {
    locator_->remember(id, public_key, label);
}

}  // namespace ondalume
