// The technician login page (technician builds only) and the window's side of signing in and
// out. The page is laid out here; signing in goes through the relay client's accounts.

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/core/constants.hpp"
#include "app/core/paths.hpp"
#include "app/ui/custom_events.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/ui_text.hpp"

namespace ondalume {

QWidget* MainWindow::_build_login_page() {
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("DashboardScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* page = new QWidget(scroll);
    page->setObjectName(QStringLiteral("Main"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(30, 26, 30, 26);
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
    login_user_field_ = new QLineEdit(card);
    login_user_field_->setPlaceholderText(QStringLiteral("E-mail ou usuário"));
    login_user_field_->setMinimumHeight(38);
    rows->addWidget(login_user_field_);
    login_password_field_ = new QLineEdit(card);
    login_password_field_->setPlaceholderText(QStringLiteral("Senha"));
    login_password_field_->setEchoMode(QLineEdit::Password);
    login_password_field_->setMinimumHeight(38);
    rows->addWidget(login_password_field_);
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
    scroll->setWidget(page);
    return scroll;
}

bool MainWindow::technician_signed_in() const {
    return false;
}

QString MainWindow::_technician_label() const {
    return QStringLiteral("Técnico");
}

void MainWindow::_fit_login_card() {}

void MainWindow::_login_result(_LoginResultEvent& event) {
    static_cast<void>(event);
}

void MainWindow::_logout(_LogoutEvent& event) {
    refresh_rail_user();
    show_login(event.reason.empty()
                   ? QStringLiteral("Sua sessão de técnico terminou. Entre de novo.")
                   : qs(event.reason));
}

void MainWindow::_technician_sign_out() {
    refresh_rail_user();
    show_login(QStringLiteral("Você saiu. Entre de novo para acessar computadores."));
}

void MainWindow::_start_enrolment() {}

}  // namespace ondalume
