// The window's side of signing in and out: running the sign-in and password change against the
// relay, their results, the rail's logout, the relay ending a login, the account menu and the
// enrollment code dialog. The login page itself is LoginPage.
//
// The relay exchanges run on short-lived BackgroundTasks threads and come back only as
// _LoginResultEvent; every widget change happens on the GUI thread.

#include <exception>

#include <QCoreApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

#include "app/ui/custom_events.hpp"
#include "app/ui/dashboard_page.hpp"
#include "app/ui/login_page.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/ui_text.hpp"
#include "internet/relay_client.hpp"
#include "internet/relay_errors.hpp"
#include "protocol/diagnostic_log.hpp"

namespace ondalume {

namespace {

// Dashboard link text while no technician is signed in, set by both _logout and
// _technician_sign_out.
const QString SIGNED_OUT_LINK = QStringLiteral("Entrar como técnico");

// Window-modal and non-blocking; the box deletes itself when closed.
void message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                 const QString& text) {
    auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);  // the relay's texts are data
    box->setAttribute(Qt::WA_DeleteOnClose, true);
    box->open();
}

}  // namespace

// False when there is no relay client.
bool MainWindow::technician_signed_in() const {
    return relay_ && relay_->is_logged_in();
}

// Uses the relay's display name first, then the username, then the generic "Técnico".
QString MainWindow::_technician_label() const {
    if (relay_) {
        if (std::string name = relay_->technician_name(); !name.empty()) {
            return qs(name);
        }
        if (std::string user = relay_->technician_username(); !user.empty()) {
            return qs(user);
        }
    }
    return QStringLiteral("Técnico");
}

void MainWindow::_sign_in(const QString& user, const QString& secret, const QString& code) {
    // The detail is empty when there is no relay client.
    if (!_relay_ready()) {
        login_page_->show_message(QStringLiteral("Sem conexão com o servidor. ") +
                                  qs(relay_ ? relay_->status_detail() : std::string()));
        return;
    }
    login_page_->show_busy(QStringLiteral("Autenticando…"));
    RelayClient* relay = relay_.get();
    // The credentials are copied as UTF-8 strings into the task, which runs on a BackgroundTasks
    // thread through a raw relay pointer.
    tasks_.run([this, relay, username = utf8(user), password = utf8(secret), otp = utf8(code)] {
        _LoginResultEvent* result = nullptr;
        // Success carries the text that login_technician returns. A required password change gives
        // a not-ok event with change_required set. A RelayError adds its code, and any other
        // std::exception gives only its text.
        try {
            result = new _LoginResultEvent(true, relay->login_technician(username, password, otp));
        } catch (const PasswordChangeRequired& error) {
            result = new _LoginResultEvent(false, error.what(), true);
        } catch (const RelayError& error) {
            log_info("relay", "", std::string("entrada de técnico recusada: ") + error.what());
            result = new _LoginResultEvent(false, error.what());
            result->code = error.code();
        } catch (const std::exception& error) {
            log_warning("relay", "", std::string("entrada de técnico: ") + error.what());
            result = new _LoginResultEvent(false, error.what());
        }
        // Qt takes ownership of the event and delivers it to _login_result on the GUI thread.
        QCoreApplication::postEvent(this, result);
    });
}

void MainWindow::_change_password(const QString& user, const QString& current, const QString& code,
                                  const QString& fresh_text) {
    login_page_->show_busy(QStringLiteral("Salvando a nova senha…"));
    RelayClient* relay = relay_.get();
    tasks_.run([this, relay, username = utf8(user), password = utf8(current), otp = utf8(code),
                fresh = utf8(fresh_text)] {
        _LoginResultEvent* result = nullptr;
        try {
            // On success the technician is signed in again with the new password and the same
            // code; a false return yields RELAY_PASSWORD_NOT_CHANGED.
            if (relay->change_password(username, password, otp, fresh)) {
                result = new _LoginResultEvent(true, relay->login_technician(username, fresh, otp));
            } else {
                result = new _LoginResultEvent(false, RELAY_PASSWORD_NOT_CHANGED);
            }
        } catch (const std::exception& error) {
            // A new password that is provisional again is a plain failure here.
            log_warning("relay", "", std::string("troca de senha do técnico: ") + error.what());
            result = new _LoginResultEvent(false, error.what());
        }
        QCoreApplication::postEvent(this, result);
    });
}

// GUI thread. The login page shows every result; only a full success goes on, using the message as
// the technician's label.
void MainWindow::_login_result(_LoginResultEvent& event) {
    if (login_page_ == nullptr) {
        return;
    }
    const QString message = qs(event.message);
    login_page_->show_result(event.ok, message, event.code, event.change_required);
    if (!event.ok || event.change_required) {
        return;
    }
    refresh_rail_user();
    dashboard_->set_technician_link(QStringLiteral("Técnico: ") + message);
    show_dashboard();
    sync_rail();
    dashboard_->remote_id_field()->setFocus();
}

// The relay ended the login; an empty reason gets a standard text.
void MainWindow::_logout(_LogoutEvent& event) {
    refresh_rail_user();
    dashboard_->set_technician_link(SIGNED_OUT_LINK);
    show_login(event.reason.empty()
                   ? QStringLiteral("Sua sessão de técnico terminou. Entre de novo.")
                   : qs(event.reason));
}

void MainWindow::_technician_link_clicked() {
    if (!technician_signed_in()) {
        show_login(QStringLiteral("Entre como técnico para continuar."));
        return;
    }
    // Reached only when signed in, so the menu shows the relay's technician name.
    dashboard_->show_technician_menu(qs(relay_->technician_name()));
}

void MainWindow::_technician_sign_out() {
    if (relay_) {
        // The token is read before the local logout, and an empty token is not revoked.
        const std::string token = relay_->access_token();
        relay_->logout_technician(false);
        if (!token.empty()) {
            // The relay is told on a thread of its own; leaving never waits for it.
            relay_->revoke_token_in_background(token);
        }
    }
    refresh_rail_user();
    dashboard_->set_technician_link(SIGNED_OUT_LINK);
    show_login(QStringLiteral("Você saiu. Entre de novo para acessar computadores."));
}

void MainWindow::_start_enrolment() {
    auto* dialog = new QInputDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose, true);
    dialog->setWindowTitle(QStringLiteral("Cadastrar computador"));
    dialog->setLabelText(
        QStringLiteral("Informe o código de cadastro de uso único gerado no servidor:"));
    // The single-use code is masked as it is typed.
    dialog->setTextEchoMode(QLineEdit::Password);
    // textValueSelected fires only when the dialog is accepted. A code rejected by
    // set_enrollment_token shows an error box in place of the confirmation.
    connect(dialog, &QInputDialog::textValueSelected, this, [this](const QString& code) {
        try {
            relay_->set_enrollment_token(utf8(code));
        } catch (const std::exception& error) {
            log_warning("relay", "", std::string("código de cadastro recusado: ") + error.what());
            message_box(this, QMessageBox::Critical, QStringLiteral("Cadastro"), qs(error.what()));
            return;
        }
        message_box(this, QMessageBox::Information, QStringLiteral("Cadastro"),
                    QStringLiteral(
                        "Código recebido. O cadastro será concluído automaticamente pelo relay."));
    });
    dialog->open();
}

}  // namespace ondalume
