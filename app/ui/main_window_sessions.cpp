// The sessions page ("Central de sessões"): the open controller sessions as tabs or as a split
// grid, their tab markers and the summary texts, full screen with the immersive look, and
// closing sessions. Sessions join the page in _open_session (main_window_connect.cpp).

#include <algorithm>

#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/controller/widgets/remote_screen.hpp"
#include "app/controller/widgets/remote_session.hpp"
#include "app/ui/main_window.hpp"

namespace ondalume {

QWidget* MainWindow::_build_remote_page() {
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QFrame(page);
    sessions_header_ = header;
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
    tabs_mode_button_ = new QPushButton(QStringLiteral("▣  Abas"), header);
    tabs_mode_button_->setObjectName(QStringLiteral("ViewMode"));
    tabs_mode_button_->setCheckable(true);
    tabs_mode_button_->setChecked(true);
    connect(tabs_mode_button_, &QPushButton::clicked, this,
            [this] { _set_session_view(QStringLiteral("tabs")); });
    row->addWidget(tabs_mode_button_);
    split_mode_button_ = new QPushButton(QStringLiteral("▦  Dividir tela"), header);
    split_mode_button_->setObjectName(QStringLiteral("ViewMode"));
    split_mode_button_->setCheckable(true);
    split_mode_button_->setEnabled(false);
    split_mode_button_->setToolTip(
        QStringLiteral("Mostra dois ou mais computadores ao mesmo tempo"));
    connect(split_mode_button_, &QPushButton::clicked, this,
            [this] { _set_session_view(QStringLiteral("split")); });
    row->addWidget(split_mode_button_);
    auto* new_access = new QPushButton(QStringLiteral("+  Novo acesso"), header);
    new_access->setObjectName(QStringLiteral("PrimaryCompact"));
    connect(new_access, &QPushButton::clicked, this, [this] { show_dashboard(); });
    row->addWidget(new_access);
    fullscreen_button_ = new QPushButton(QStringLiteral("Tela cheia"), header);
    fullscreen_button_->setToolTip(
        QStringLiteral("F11 ou %1 (com a tela remota em foco, só %1)  •  em tela cheia, encoste "
                       "o mouse no topo para a barra")
            .arg(QString::fromLatin1(LOCAL_CHORD_TEXT)));
    connect(fullscreen_button_, &QPushButton::clicked, this, [this] { _toggle_fullscreen(); });
    row->addWidget(fullscreen_button_);
    column->addWidget(header);

    session_views_ = new QStackedWidget(page);
    session_tabs_ = new QTabWidget(session_views_);
    session_tabs_->setTabsClosable(true);
    session_tabs_->setMovable(true);
    session_tabs_->setDocumentMode(true);
    session_tabs_->setUsesScrollButtons(true);
    session_tabs_->tabBar()->setExpanding(false);
    connect(session_tabs_, &QTabWidget::tabCloseRequested, this, &MainWindow::_close_tab);
    connect(session_tabs_, &QTabWidget::currentChanged, this,
            &MainWindow::_current_session_changed);
    session_views_->addWidget(session_tabs_);
    split_page_ = new QWidget(session_views_);
    split_page_->setObjectName(QStringLiteral("SplitPage"));
    split_grid_ = new QGridLayout(split_page_);
    split_grid_->setContentsMargins(8, 8, 8, 8);
    split_grid_->setHorizontalSpacing(8);
    split_grid_->setVerticalSpacing(8);
    session_views_->addWidget(split_page_);
    column->addWidget(session_views_, 1);
    return page;
}

int MainWindow::open_session_count() const {
    return static_cast<int>(sessions_.size());
}

QString MainWindow::session_title(RemoteSession* session) const {
    auto it = session_titles_.find(session);
    return it != session_titles_.end() ? it->second : QString();
}

QString MainWindow::session_state(RemoteSession* session) const {
    auto it = session_states_.find(session);
    return it != session_states_.end() ? it->second : QString();
}

// ---- summary and tab texts ----

void MainWindow::_update_session_ui() {
    _select_clipboard_session();
    const int count = open_session_count();
    int connected = 0;
    for (const auto& [session, state] : session_states_) {
        connected += state == QLatin1String("connected") ? 1 : 0;
    }
    if (session_count_label_ != nullptr) {
        QString text = count == 0   ? QStringLiteral("Nenhuma sessão")
                       : count == 1 ? QStringLiteral("1 sessão aberta")
                                    : QStringLiteral("%1 sessões abertas").arg(count);
        if (connected > 0) {
            text += QStringLiteral("  •  %1 conectada").arg(connected);
            if (connected != 1) {
                text += QStringLiteral("s");
            }
        }
        session_count_label_->setText(text);
    }
    if (split_mode_button_ != nullptr) {
        split_mode_button_->setEnabled(count >= 2);
    }
    if (sessions_banner_ != nullptr) {
        sessions_banner_->setVisible(count > 0);
        sessions_banner_title_->setText(
            count == 1 ? QStringLiteral("1 sessão continua aberta")
                       : QStringLiteral("%1 sessões continuam abertas").arg(count));
        update_banner_spacer();
    }
    sync_rail();
    if (immersive_) {
        _set_immersive(true);  // the rail's refresh shows the bands again
    }
    if (count < 2 && session_view_mode_ == QLatin1String("split")) {
        _set_session_view(QStringLiteral("tabs"));
    }
}

QString MainWindow::_session_tab_text(RemoteSession* session) const {
    const QString state = session_state(session);
    const QString marker = state == QLatin1String("connected")      ? QStringLiteral("●")
                           : state == QLatin1String("failed")       ? QStringLiteral("!")
                           : state == QLatin1String("disconnected") ? QStringLiteral("○")
                                                                    : QStringLiteral("◌");
    QString title = session_title(session);
    if (title.isEmpty()) {
        title = QStringLiteral("Computador");
    }
    return marker + QStringLiteral("  ") + title;
}

void MainWindow::_refresh_session_tab(RemoteSession* session) {
    const int index = session_tabs_->indexOf(session);
    if (index >= 0) {
        session_tabs_->setTabText(index, _session_tab_text(session));
    }
}

void MainWindow::_add_session_tab(RemoteSession* session) {
    session_tabs_->addTab(session, _session_tab_text(session));
}

void MainWindow::_session_state_changed(RemoteSession* session, const QString& state) {
    if (session_states_.count(session) == 0) {
        return;
    }
    session_states_[session] = state;
    _refresh_session_tab(session);
    _update_session_ui();
}

void MainWindow::_focus_current_session() {
    if (session_view_mode_ != QLatin1String("tabs")) {
        return;
    }
    if (auto* session = qobject_cast<RemoteSession*>(session_tabs_->currentWidget())) {
        session->screen()->setFocus();
    }
}

// ---- tabs and split view ----

void MainWindow::_set_session_view(const QString& mode) {
    if (mode != QLatin1String("tabs") && mode != QLatin1String("split")) {
        return;
    }
    if (mode == QLatin1String("split") && sessions_.size() < 2) {
        tabs_mode_button_->setChecked(true);
        split_mode_button_->setChecked(false);
        return;
    }
    if (mode == session_view_mode_) {
        _sync_view_buttons();
        return;
    }
    if (mode == QLatin1String("split")) {
        last_tab_session_ = qobject_cast<RemoteSession*>(session_tabs_->currentWidget());
        // Tabs can be dragged: their order becomes the order of the grid.
        std::vector<RemoteSession*> tab_order;
        for (int i = 0; i < session_tabs_->count(); ++i) {
            auto* session = qobject_cast<RemoteSession*>(session_tabs_->widget(i));
            if (session != nullptr && session_states_.count(session) != 0) {
                tab_order.push_back(session);
            }
        }
        if (tab_order.size() == sessions_.size()) {
            sessions_ = tab_order;
        }
        {
            const QSignalBlocker block(session_tabs_);
            for (RemoteSession* session : sessions_) {
                const int index = session_tabs_->indexOf(session);
                if (index >= 0) {
                    session_tabs_->removeTab(index);
                }
            }
        }
        for (RemoteSession* session : sessions_) {
            session->set_compact_mode(true);
        }
        session_view_mode_ = mode;
        _refresh_split_layout();
        session_views_->setCurrentWidget(split_page_);
    } else {
        _clear_split_grid();
        RemoteSession* remembered = last_tab_session_;
        {
            const QSignalBlocker block(session_tabs_);
            for (RemoteSession* session : sessions_) {
                session->set_compact_mode(false);
                _add_session_tab(session);
            }
            if (remembered != nullptr && session_states_.count(remembered) != 0) {
                session_tabs_->setCurrentWidget(remembered);
            }
        }
        last_tab_session_ = qobject_cast<RemoteSession*>(session_tabs_->currentWidget());
        session_view_mode_ = mode;
        session_views_->setCurrentWidget(session_tabs_);
    }
    _sync_view_buttons();
    _select_clipboard_session();
    if (immersive_) {
        _set_immersive(true);
    }
}

void MainWindow::_sync_view_buttons() {
    tabs_mode_button_->setChecked(session_view_mode_ == QLatin1String("tabs"));
    split_mode_button_->setChecked(session_view_mode_ == QLatin1String("split"));
}

void MainWindow::_clear_split_grid() {
    while (QLayoutItem* item = split_grid_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
        }
        delete item;
    }
}

void MainWindow::_refresh_split_layout() {
    _clear_split_grid();
    const int count = static_cast<int>(sessions_.size());
    const int columns = count <= 1 ? 1 : count <= 4 ? 2 : 3;
    for (int i = 0; i < count; ++i) {
        RemoteSession* session = sessions_[static_cast<std::size_t>(i)];
        if (count == 3 && i == 2) {
            split_grid_->addWidget(session, 1, 0, 1, 2);  // the third fills the second row
        } else {
            split_grid_->addWidget(session, i / columns, i % columns);
        }
        session->show();
    }
}

void MainWindow::_select_clipboard_session() {
    RemoteSession* selected = nullptr;
    if (session_view_mode_ == QLatin1String("split")) {
        for (QWidget* widget = QApplication::focusWidget(); widget != nullptr;
             widget = widget->parentWidget()) {
            if (auto* session = qobject_cast<RemoteSession*>(widget)) {
                selected = session;
                break;
            }
        }
        if (selected == nullptr || session_states_.count(selected) == 0) {
            selected = clipboard_session_;  // the focus left the sessions: the last one keeps it
        }
    } else {
        selected = qobject_cast<RemoteSession*>(session_tabs_->currentWidget());
    }
    if (selected != nullptr && session_states_.count(selected) == 0) {
        selected = nullptr;
    }
    clipboard_session_ = selected;
    for (RemoteSession* session : sessions_) {
        session->set_clipboard_selected(session == selected);
    }
}

void MainWindow::_current_session_changed(int index) {
    _select_clipboard_session();
    auto* session = qobject_cast<RemoteSession*>(session_tabs_->widget(index));
    if (session == nullptr || session_states_.count(session) == 0) {
        return;
    }
    last_tab_session_ = session;
    if (immersive_) {
        _set_immersive(true);
    }
}

// ---- closing ----

void MainWindow::_close_tab(int index) {
    QWidget* widget = session_tabs_->widget(index);
    auto* session = qobject_cast<RemoteSession*>(widget);
    if (session != nullptr && session_states_.count(session) != 0) {
        session->disconnect();  // emits closed, which removes the tab
        return;
    }
    session_tabs_->removeTab(index);
}

void MainWindow::_close_session_widget(RemoteSession* session) {
    auto listed = std::find(sessions_.begin(), sessions_.end(), session);
    if (listed == sessions_.end()) {
        return;
    }
    const int index = session_tabs_->indexOf(session);
    if (index >= 0) {
        session_tabs_->removeTab(index);
    }
    split_grid_->removeWidget(session);
    session->hide();
    sessions_.erase(listed);
    session_titles_.erase(session);
    session_states_.erase(session);
    if (last_tab_session_ == session) {
        last_tab_session_ = nullptr;
    }
    session->deleteLater();
    if (session_view_mode_ == QLatin1String("split") && !sessions_.empty()) {
        _refresh_split_layout();
    }
    _update_session_ui();
    if (sessions_.empty() && !shut_down_) {
        show_dashboard();
    }
}

void MainWindow::_disconnect_all_sessions() {
    std::vector<QPointer<RemoteSession>> open;
    open.reserve(sessions_.size());
    for (RemoteSession* session : sessions_) {
        open.emplace_back(session);
    }
    for (auto& session : open) {
        if (session) {
            session->disconnect();
        }
    }
    // Each session's engine is handed to the retirement thread now, not at the next turn of an
    // event loop that may not come.
    for (auto& session : open) {
        delete session.data();
    }
}

// ---- full screen ----

void MainWindow::_set_immersive(bool on) {
    immersive_ = on;
    for (QWidget* band : {title_bar_, rail_, status_bar_, sessions_header_}) {
        if (band != nullptr) {
            band->setVisible(!on);
        }
    }
    session_tabs_->tabBar()->setVisible(!on);
    const bool split = session_view_mode_ == QLatin1String("split");
    auto* current = qobject_cast<RemoteSession*>(session_tabs_->currentWidget());
    for (RemoteSession* session : sessions_) {
        const bool look = on && (split || session == current);
        if (session->immersive() != look) {
            session->set_immersive(look);
        }
    }
}

void MainWindow::_toggle_fullscreen() {
    if (stack_->currentWidget() != remote_page_) {
        return;
    }
    if (isFullScreen()) {
        _leave_fullscreen();
        return;
    }
    _set_immersive(true);
    showFullScreen();
    fullscreen_button_->setText(QStringLiteral("Sair da tela cheia"));
}

void MainWindow::_leave_fullscreen() {
    _set_immersive(false);
    fullscreen_button_->setText(QStringLiteral("Tela cheia"));
    showNormal();
    QTimer::singleShot(200, this, [this] {
        if (isFullScreen()) {
            setWindowState(windowState() & ~Qt::WindowFullScreen);
            showNormal();
        }
    });
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || fullscreen_button_ == nullptr) {
        return;
    }
    if (!isFullScreen() && immersive_) {
        _set_immersive(false);
        fullscreen_button_->setText(QStringLiteral("Tela cheia"));
    } else if (isFullScreen() && !immersive_ && stack_->currentWidget() == remote_page_) {
        _set_immersive(true);
        fullscreen_button_->setText(QStringLiteral("Sair da tela cheia"));
    }
}

void MainWindow::_leave_fullscreen_if_needed() {
    if (isFullScreen()) {
        _leave_fullscreen();
    } else if (immersive_) {
        _set_immersive(false);
    }
}

void MainWindow::_escape_action() {
    if (isFullScreen()) {
        _leave_fullscreen();
    }
}

}  // namespace ondalume
