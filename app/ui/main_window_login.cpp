// The technician login page (technician builds only) and the window's side of signing in and
// out: the sign-in and password-change actions, their results, the rail's logout, the relay
// ending a login, and the enrollment code dialog.
//
// The relay exchanges run on short-lived BackgroundTasks threads and come back only as
// _LoginResultEvent; every widget change happens here on the GUI thread.

#include <algorithm>
#include <exception>

#include <QCoreApplication>
#include <QFrame>
#include <QInputDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/core/constants.hpp"
#include "app/core/paths.hpp"
#include "app/ui/custom_events.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/ui_text.hpp"
#include "internet/relay_client.hpp"
#include "internet/relay_errors.hpp"
#include "internet/relay_wire.hpp"

namespace ondalume {

namespace {

// A definitive password has at least this many characters.
constexpr qsizetype MIN_NEW_PASSWORD = 12;
constexpr std::size_t MFA_DIGITS = 6;

const QString SIGNED_OUT_LINK = QStringLiteral("Entrar como técnico");

QLineEdit* login_field(const QString& placeholder, bool masked, QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setPlaceholderText(placeholder);
    if (masked) {
        field->setEchoMode(QLineEdit::Password);
    }
    field->setMinimumHeight(38);
    return field;
}

// Characters as a person counts them (code points), not UTF-16 units.
qsizetype character_count(const QString& text) {
    return static_cast<qsizetype>(text.toUcs4().size());
}

void message_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                 const QString& text) {
    auto* box = new QMessageBox(icon, title, text, QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);  // the relay's texts are data
    box->setAttribute(Qt::WA_DeleteOnClose, true);
    box->open();
}

}  // namespace

QWidget* MainWindow::_build_login_page() {
    QVBoxLayout* column = nullptr;
    QScrollArea* scroll = _scroll_page(column);
    QWidget* page = column->parentWidget();
    column->addStretch(1);

    auto* card = new QFrame(page);
    card->setObjectName(QStringLiteral("ConnectCard"));
    card->setMaximumWidth(380);
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(28, 30, 28, 26);
    rows->setSpacing(10);
    auto* logo = new QLabel(card);
    QPixmap image(QString::fromStdString(resource_path("assets/ondalume-logo.png").string()));
    if (!image.isNull()) {
        logo->setPixmap(image.scaled(84, 84, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    } else {
        logo->setText(qs(APP_NAME));
        logo->setObjectName(QStringLiteral("SectionTitle"));
    }
    logo->setAlignment(Qt::AlignCenter);
    rows->addWidget(logo);
    rows->addSpacing(4);
    auto* name = new QLabel(qs(APP_NAME), card);
    name->setObjectName(QStringLiteral("SectionTitle"));
    name->setAlignment(Qt::AlignCenter);
    rows->addWidget(name);
    rows->addSpacing(14);
    login_user_field_ = login_field(QStringLiteral("E-mail ou usuário"), false, card);
    rows->addWidget(login_user_field_);
    login_password_field_ = login_field(QStringLiteral("Senha"), true, card);
    rows->addWidget(login_password_field_);
    login_mfa_field_ = login_field(QStringLiteral("Código MFA (6 dígitos)"), false, card);
    login_mfa_field_->setMaxLength(static_cast<int>(MFA_DIGITS));
    login_mfa_field_->hide();
    rows->addWidget(login_mfa_field_);

    // The rows of the password change, shown only in that mode.
    login_change_rows_ = new QWidget(card);
    auto* change = new QVBoxLayout(login_change_rows_);
    change->setContentsMargins(0, 0, 0, 0);
    change->setSpacing(10);
    auto* change_title = new QLabel(QStringLiteral("Defina sua senha definitiva"), card);
    change_title->setObjectName(QStringLiteral("SectionTitle"));
    change->addWidget(change_title);
    auto* change_text = new QLabel(
        QStringLiteral("Mínimo de 12 caracteres. A senha provisória deixa de valer."), card);
    change_text->setObjectName(QStringLiteral("CardDescription"));
    change_text->setWordWrap(true);
    change->addWidget(change_text);
    login_new_password_field_ = login_field(QStringLiteral("Nova senha"), true, card);
    change->addWidget(login_new_password_field_);
    login_repeat_field_ = login_field(QStringLiteral("Repita a nova senha"), true, card);
    change->addWidget(login_repeat_field_);
    login_change_rows_->hide();
    rows->addWidget(login_change_rows_);
    rows->addSpacing(6);
    login_button_ = new QPushButton(QStringLiteral("Entrar"), card);
    login_button_->setObjectName(QStringLiteral("Primary"));
    login_button_->setMinimumHeight(40);
    login_button_->setCursor(Qt::PointingHandCursor);
    login_button_->setEnabled(false);
    rows->addWidget(login_button_);
    login_status_ = new QLabel(card);
    login_status_->setObjectName(QStringLiteral("Hint"));
    login_status_->setWordWrap(true);
    login_status_->setMinimumHeight(18);
    rows->addWidget(login_status_);
    login_server_label_ = new QLabel(QStringLiteral("○ Conectando ao servidor…"), card);
    login_server_label_->setObjectName(QStringLiteral("CardFoot"));
    rows->addWidget(login_server_label_);

    column->addWidget(card, 0, Qt::AlignHCenter);
    column->addStretch(2);
    login_card_ = card;

    // One connection: a click runs the action of the mode current at that moment.
    connect(login_button_, &QPushButton::clicked, this, [this] { _login_submit(); });
    for (QLineEdit* field : {login_user_field_, login_password_field_, login_mfa_field_}) {
        connect(field, &QLineEdit::returnPressed, this, [this] { _login_action(); });
    }
    for (QLineEdit* field : {login_new_password_field_, login_repeat_field_}) {
        connect(field, &QLineEdit::returnPressed, this, [this] { _change_password_action(); });
    }
    return scroll;
}

bool MainWindow::technician_signed_in() const {
    return relay_ && relay_->is_logged_in();
}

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

void MainWindow::_fit_login_card() {
    if (login_card_ == nullptr || login_card_->width() <= 0) {
        return;
    }
    // Wrapping labels announce a one-line minimum; inside the scroll area the card would be
    // squeezed and clip its text instead of letting the page scroll.
    QLayout* layout = login_card_->layout();
    const int width = login_card_->width();
    const int height = layout != nullptr && layout->hasHeightForWidth()
                           ? layout->heightForWidth(width)
                           : login_card_->sizeHint().height();
    login_card_->setMinimumHeight(std::max(0, height));
}

void MainWindow::_set_login_change_mode(bool on) {
    login_change_mode_ = on;
    login_change_rows_->setVisible(on);
    QTimer::singleShot(0, this, [this] { _fit_login_card(); });
    login_new_password_field_->clear();
    login_repeat_field_->clear();
    if (on) {
        login_button_->setText(QStringLiteral("Salvar nova senha e entrar"));
        login_new_password_field_->setFocus();
    } else {
        login_button_->setText(QStringLiteral("Entrar"));
    }
}

void MainWindow::_login_submit() {
    if (login_change_mode_) {
        _change_password_action();
    } else {
        _login_action();
    }
}

void MainWindow::_login_action() {
    const std::string username = utf8(login_user_field_->text().trimmed());
    const std::string password = utf8(login_password_field_->text());
    const std::string otp = digits_only(utf8(login_mfa_field_->text()));
    const bool otp_valid = otp.empty() || otp.size() == MFA_DIGITS;
    if (username.empty() || password.empty() || !otp_valid) {
        login_status_->setText(!login_mfa_field_->isHidden() && !otp_valid
                                   ? QStringLiteral("O código MFA tem 6 dígitos.")
                                   : QStringLiteral("Informe e-mail (ou usuário) e senha."));
        return;
    }
    if (!_relay_ready()) {
        login_status_->setText(QStringLiteral("Sem conexão com o servidor. ") +
                               qs(relay_ ? relay_->status_detail() : std::string()));
        return;
    }
    login_button_->setEnabled(false);
    login_status_->setText(QStringLiteral("Autenticando…"));
    RelayClient* relay = relay_.get();
    tasks_.run([this, relay, username, password, otp] {
        _LoginResultEvent* result = nullptr;
        try {
            result = new _LoginResultEvent(true, relay->login_technician(username, password, otp));
        } catch (const PasswordChangeRequired& error) {
            result = new _LoginResultEvent(false, error.what(), true);
        } catch (const RelayError& error) {
            result = new _LoginResultEvent(false, error.what());
            result->code = error.code();
        } catch (const std::exception& error) {
            result = new _LoginResultEvent(false, error.what());
        }
        QCoreApplication::postEvent(this, result);
    });
}

void MainWindow::_change_password_action() {
    const std::string username = utf8(login_user_field_->text().trimmed());
    const QString current = login_password_field_->text();
    const std::string otp = digits_only(utf8(login_mfa_field_->text()));
    const QString fresh = login_new_password_field_->text();
    if (character_count(fresh) < MIN_NEW_PASSWORD) {
        login_status_->setText(
            QStringLiteral("A nova senha precisa ter pelo menos 12 caracteres."));
        login_new_password_field_->setFocus();
        return;
    }
    if (login_repeat_field_->text() != fresh) {
        login_status_->setText(QStringLiteral("As senhas não conferem."));
        login_repeat_field_->setFocus();
        return;
    }
    if (fresh == current) {
        login_status_->setText(QStringLiteral("A nova senha precisa ser diferente da provisória."));
        login_new_password_field_->setFocus();
        return;
    }
    login_button_->setEnabled(false);
    login_status_->setText(QStringLiteral("Salvando a nova senha…"));
    RelayClient* relay = relay_.get();
    tasks_.run([this, relay, username, password = utf8(current), otp, fresh = utf8(fresh)] {
        _LoginResultEvent* result = nullptr;
        try {
            if (relay->change_password(username, password, otp, fresh)) {
                result = new _LoginResultEvent(true, relay->login_technician(username, fresh, otp));
            } else {
                result = new _LoginResultEvent(false, RELAY_PASSWORD_NOT_CHANGED);
            }
        } catch (const std::exception& error) {
            // A new password that is provisional again is a plain failure here.
            result = new _LoginResultEvent(false, error.what());
        }
        QCoreApplication::postEvent(this, result);
    });
}

void MainWindow::_login_result(_LoginResultEvent& event) {
    if (login_page_ == nullptr) {
        return;
    }
    login_button_->setEnabled(true);
    const QString message = qs(event.message);
    if (event.change_required) {
        _set_login_change_mode(true);
        login_status_->setText(message.isEmpty()
                                   ? QStringLiteral("Defina sua senha definitiva para continuar.")
                                   : message);
        return;
    }
    if (!event.ok) {
        login_status_->setText(message.isEmpty() ? QStringLiteral("Autenticação recusada.")
                                                 : message);
        if (login_change_mode_) {
            login_new_password_field_->setFocus();
            return;
        }
        if (relay_wire::asks_for_mfa_code(event.code, event.message) &&
            login_mfa_field_->isHidden()) {
            login_mfa_field_->show();
            QTimer::singleShot(0, this, [this] { _fit_login_card(); });
        }
        login_mfa_field_->clear();
        if (!login_mfa_field_->isHidden()) {
            login_mfa_field_->setFocus();
        } else {
            login_password_field_->setFocus();
        }
        return;
    }
    _set_login_change_mode(false);
    login_password_field_->clear();
    login_mfa_field_->clear();
    login_status_->clear();
    refresh_rail_user();
    technician_signin_link_->setText(QStringLiteral("Técnico: ") + message);
    show_dashboard();
    sync_rail();
    if (remote_id_field_ != nullptr) {
        remote_id_field_->setFocus();
    }
}

void MainWindow::_logout(_LogoutEvent& event) {
    refresh_rail_user();
    technician_signin_link_->setText(SIGNED_OUT_LINK);
    show_login(event.reason.empty()
                   ? QStringLiteral("Sua sessão de técnico terminou. Entre de novo.")
                   : qs(event.reason));
}

void MainWindow::_technician_link_clicked() {
    if (!technician_signed_in()) {
        show_login(QStringLiteral("Entre como técnico para continuar."));
        return;
    }
    if (technician_menu_ == nullptr) {
        technician_menu_ = new QMenu(this);
        technician_menu_->setObjectName(QStringLiteral("TechnicianMenu"));
    }
    technician_menu_->clear();
    QAction* name = technician_menu_->addAction(qs(relay_->technician_name()));
    name->setEnabled(false);
    technician_menu_->addSeparator();
    technician_menu_->addAction(QStringLiteral("Sair do técnico"), this,
                                [this] { _technician_sign_out(); });
    technician_menu_->popup(
        technician_signin_link_->mapToGlobal(QPoint(0, technician_signin_link_->height())));
}

void MainWindow::_technician_sign_out() {
    if (relay_) {
        const std::string token = relay_->access_token();
        relay_->logout_technician(false);
        if (!token.empty()) {
            // The relay is told on a thread of its own; leaving never waits for it.
            relay_->revoke_token_in_background(token);
        }
    }
    refresh_rail_user();
    technician_signin_link_->setText(SIGNED_OUT_LINK);
    show_login(QStringLiteral("Você saiu. Entre de novo para acessar computadores."));
}

void MainWindow::_start_enrolment() {
    auto* dialog = new QInputDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose, true);
    dialog->setWindowTitle(QStringLiteral("Cadastrar computador"));
    dialog->setLabelText(
        QStringLiteral("Informe o código de cadastro de uso único gerado no servidor:"));
    dialog->setTextEchoMode(QLineEdit::Password);
    connect(dialog, &QInputDialog::textValueSelected, this, [this](const QString& code) {
        try {
            relay_->set_enrollment_token(utf8(code));
        } catch (const std::exception& error) {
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
