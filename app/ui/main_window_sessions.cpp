// The sessions page ("Central de sessões") and the connect form's entry point. This computer's
// own controller sessions open here; the page shell is built now, sessions join it through
// _open_session once the controller widgets are in place.

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/ui/custom_events.hpp"
#include "app/ui/main_window.hpp"

namespace ondalume {

QWidget* MainWindow::_build_remote_page() {
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QFrame(page);
    header->setObjectName(QStringLiteral("Header"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(18, 10, 18, 10);
    row->setSpacing(8);
    auto* title = new QLabel(QStringLiteral("Central de sessões"), header);
    title->setObjectName(QStringLiteral("SectionTitle"));
    row->addWidget(title);
    session_count_label_ = new QLabel(QStringLiteral("Nenhuma sessão"), header);
    session_count_label_->setObjectName(QStringLiteral("SessionCount"));
    row->addWidget(session_count_label_);
    row->addStretch(1);
    auto* tabs_mode = new QPushButton(QStringLiteral("▣  Abas"), header);
    tabs_mode->setObjectName(QStringLiteral("ViewMode"));
    tabs_mode->setCheckable(true);
    tabs_mode->setChecked(true);
    row->addWidget(tabs_mode);
    auto* split_mode = new QPushButton(QStringLiteral("▦  Dividir tela"), header);
    split_mode->setObjectName(QStringLiteral("ViewMode"));
    split_mode->setCheckable(true);
    split_mode->setEnabled(false);
    split_mode->setToolTip(QStringLiteral("Mostra dois ou mais computadores ao mesmo tempo"));
    row->addWidget(split_mode);
    auto* new_access = new QPushButton(QStringLiteral("＋  Novo acesso"), header);
    new_access->setObjectName(QStringLiteral("PrimaryCompact"));
    connect(new_access, &QPushButton::clicked, this, [this] { show_dashboard(); });
    row->addWidget(new_access);
    fullscreen_button_ = new QPushButton(QStringLiteral("Tela cheia"), header);
    fullscreen_button_->setToolTip(QStringLiteral(
        "F11 ou Ctrl+Shift+F  •  em tela cheia, encoste o mouse no topo para a barra"));
    connect(fullscreen_button_, &QPushButton::clicked, this, [this] { _toggle_fullscreen(); });
    row->addWidget(fullscreen_button_);
    column->addWidget(header);

    auto* views = new QStackedWidget(page);
    auto* tabs = new QTabWidget(views);
    tabs->setTabsClosable(true);
    tabs->setMovable(true);
    tabs->setDocumentMode(true);
    tabs->setUsesScrollButtons(true);
    views->addWidget(tabs);
    auto* split = new QWidget(views);
    split->setObjectName(QStringLiteral("SplitPage"));
    views->addWidget(split);
    column->addWidget(views, 1);
    return page;
}

int MainWindow::open_session_count() const {
    return 0;
}

void MainWindow::_update_session_ui() {
    const int count = open_session_count();
    if (session_count_label_ != nullptr) {
        session_count_label_->setText(count == 0 ? QStringLiteral("Nenhuma sessão")
                                      : count == 1
                                          ? QStringLiteral("1 sessão aberta")
                                          : QStringLiteral("%1 sessões abertas").arg(count));
    }
    if (sessions_banner_ != nullptr) {
        sessions_banner_->setVisible(count > 0);
        sessions_banner_title_->setText(
            count == 1 ? QStringLiteral("1 sessão continua aberta")
                       : QStringLiteral("%1 sessões continuam abertas").arg(count));
        update_banner_spacer();
    }
    sync_rail();
}

void MainWindow::_focus_current_session() {}

void MainWindow::_disconnect_all_sessions() {}

void MainWindow::connect_remote() {
    if (is_technician_build() && !technician_signed_in()) {
        show_login(QStringLiteral("Entre como técnico para acessar um computador."));
    }
}

void MainWindow::_open_session(_OpenSessionEvent& event) {
    static_cast<void>(event);
}

void MainWindow::_relay_fallback(_RelayFallbackEvent& event) {
    static_cast<void>(event);
}

void MainWindow::_toggle_fullscreen() {
    if (stack_->currentWidget() != remote_page_) {
        return;
    }
    if (isFullScreen()) {
        _leave_fullscreen();
        return;
    }
    showFullScreen();
    fullscreen_button_->setText(QStringLiteral("Sair da tela cheia"));
}

void MainWindow::_leave_fullscreen() {
    fullscreen_button_->setText(QStringLiteral("Tela cheia"));
    showNormal();
    QTimer::singleShot(200, this, [this] {
        if (isFullScreen()) {
            setWindowState(windowState() & ~Qt::WindowFullScreen);
            showNormal();
        }
    });
}

void MainWindow::_leave_fullscreen_if_needed() {
    if (isFullScreen()) {
        _leave_fullscreen();
    }
}

void MainWindow::_escape_action() {
    _leave_fullscreen_if_needed();
}

}  // namespace ondalume
