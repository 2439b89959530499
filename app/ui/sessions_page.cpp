// The sessions page ("Central de sessões"): the open controller sessions as tabs or as a split
// grid, their tab markers and the summary text, the immersive look and closing sessions.

#include "app/ui/sessions_page.hpp"

#include <algorithm>

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/controller/widgets/remote_screen.hpp"
#include "app/controller/widgets/remote_session.hpp"
#include "app/ui/rail_glyph.hpp"
#include "theme/app_qss.hpp"

namespace ondalume {

namespace {

// The two view modes: view_mode_ always holds one of them, and set_session_view ignores any other
// string.
const QString TABS = QStringLiteral("tabs");
const QString SPLIT = QStringLiteral("split");

// A checkable header button; its check mark is kept in step with view_mode_ by _sync_view_buttons,
// not by the click alone.
QPushButton* view_button(const QString& text, const QString& glyph, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QStringLiteral("ViewMode"));
    button->setCheckable(true);
    button->setCursor(Qt::PointingHandCursor);
    // Drawn, not a character: no font the program relies on has to carry the symbol.
    button->setIcon(QIcon(rail_glyph(glyph, theme::theme_color(theme::INK_2))));
    button->setIconSize(QSize(17, 17));
    return button;
}

}  // namespace

SessionsPage::SessionsPage(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QFrame(this);
    header_ = header;
    header->setObjectName(QStringLiteral("Header"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(18, 10, 18, 10);
    row->setSpacing(8);
    auto* title = new QLabel(QStringLiteral("Central de sessões"), header);
    title->setObjectName(QStringLiteral("SectionTitle"));
    row->addWidget(title);
    count_label_ = new QLabel(QStringLiteral("Nenhuma sessão"), header);
    count_label_->setObjectName(QStringLiteral("SessionCount"));
    row->addWidget(count_label_);
    row->addStretch(1);
    tabs_mode_button_ = view_button(QStringLiteral("Abas"), QStringLiteral("tabs"), header);
    tabs_mode_button_->setChecked(true);
    // A click toggles the check mark, so set_session_view sets both marks again whether or not the
    // mode changes.
    connect(tabs_mode_button_, &QPushButton::clicked, this, [this] { set_session_view(TABS); });
    row->addWidget(tabs_mode_button_);
    split_mode_button_ =
        view_button(QStringLiteral("Dividir tela"), QStringLiteral("split"), header);
    // Split starts disabled; _update_summary enables it once two sessions are open.
    split_mode_button_->setEnabled(false);
    split_mode_button_->setToolTip(
        QStringLiteral("Mostra dois ou mais computadores ao mesmo tempo"));
    connect(split_mode_button_, &QPushButton::clicked, this, [this] { set_session_view(SPLIT); });
    row->addWidget(split_mode_button_);
    new_access_button_ = new QPushButton(QStringLiteral("+  Novo acesso"), header);
    new_access_button_->setObjectName(QStringLiteral("PrimaryCompact"));
    connect(new_access_button_, &QPushButton::clicked, this, &SessionsPage::newAccessRequested);
    row->addWidget(new_access_button_);
    fullscreen_button_ = new QPushButton(QStringLiteral("Tela cheia"), header);
    fullscreen_button_->setToolTip(
        QStringLiteral("F11 ou %1 (com a tela remota em foco, só %1)  •  em tela cheia, encoste "
                       "o mouse no topo para a barra")
            .arg(QString::fromLatin1(LOCAL_CHORD_TEXT)));
    connect(fullscreen_button_, &QPushButton::clicked, this,
            &SessionsPage::fullscreenToggleRequested);
    row->addWidget(fullscreen_button_);
    for (QPushButton* button :
         {tabs_mode_button_, split_mode_button_, new_access_button_, fullscreen_button_}) {
        // Each keeps the width of its text; the count's label gives way instead.
        button->setSizePolicy(QSizePolicy::Fixed, button->sizePolicy().verticalPolicy());
    }
    column->addWidget(header);

    // The stack holds the tab widget and the split page; a session widget sits in only one of them
    // at a time, and set_session_view moves them all between the two.
    views_ = new QStackedWidget(this);
    tabs_ = new QTabWidget(views_);
    tabs_->setTabsClosable(true);
    tabs_->setMovable(true);
    tabs_->setDocumentMode(true);
    tabs_->setUsesScrollButtons(true);
    tabs_->tabBar()->setExpanding(false);
    // Closing a tab goes through _close_tab, which ends the session; the tab goes away only when
    // the session reports closed.
    connect(tabs_, &QTabWidget::tabCloseRequested, this, &SessionsPage::_close_tab);
    connect(tabs_, &QTabWidget::currentChanged, this, &SessionsPage::_current_changed);
    views_->addWidget(tabs_);
    split_page_ = new QWidget(views_);
    split_page_->setObjectName(QStringLiteral("SplitPage"));
    split_grid_ = new QGridLayout(split_page_);
    split_grid_->setContentsMargins(8, 8, 8, 8);
    split_grid_->setHorizontalSpacing(8);
    split_grid_->setVerticalSpacing(8);
    views_->addWidget(split_page_);
    column->addWidget(views_, 1);

    // In the split view the clipboard follows the tile the technician works in.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget*) {
        if (view_mode_ == SPLIT) {
            select_clipboard_session();
        }
    });
}

// An empty string for a session that was never added or has already closed.
QString SessionsPage::session_title(RemoteSession* session) const {
    auto it = titles_.find(session);
    return it != titles_.end() ? it->second : QString();
}

QString SessionsPage::session_state(RemoteSession* session) const {
    auto it = states_.find(session);
    return it != states_.end() ? it->second : QString();
}

void SessionsPage::add_session(RemoteSession* session, const QString& name) {
    // Appended, so a new session is last in the grid order; its state starts as "connecting",
    // shown with the ◌ marker.
    sessions_.push_back(session);
    titles_[session] = name;
    states_[session] = QStringLiteral("connecting");
    if (view_mode_ == SPLIT) {
        session->set_compact_mode(true);
        _refresh_split_layout();
    } else {
        _add_tab(session);
        // Making it current runs _current_changed, which records it as the last tab and hands it
        // the clipboard.
        tabs_->setCurrentWidget(session);
    }
    // The lambdas keep the raw pointer; the handlers check the maps, so a signal arriving after
    // the session closed changes nothing.
    connect(session, &RemoteSession::titleChanged, this,
            [this, session](const QString& title) { _session_connected(session, title); });
    connect(session, &RemoteSession::stateChanged, this,
            [this, session](const QString& state) { _state_changed(session, state); });
    connect(session, &RemoteSession::closed, this, &SessionsPage::_session_closed);
    connect(session, &RemoteSession::fullscreenExitRequested, this,
            &SessionsPage::fullscreenExitRequested);
    _update_summary();
    if (immersive_) {
        set_immersive(true);  // the new session takes the look too
    }
}

// ---- summary and tab texts ----

void SessionsPage::_update_summary() {
    // The set of sessions may have changed, so the clipboard choice is redone before the count.
    select_clipboard_session();
    const int count = open_session_count();
    int connected = 0;
    // Only the exact state "connected" counts. For example, three open with two connected reads "3
    // sessões abertas  •  2 conectadas".
    for (const auto& [session, state] : states_) {
        connected += state == QLatin1String("connected") ? 1 : 0;
    }
    QString text = count == 0   ? QStringLiteral("Nenhuma sessão")
                   : count == 1 ? QStringLiteral("1 sessão aberta")
                                : QStringLiteral("%1 sessões abertas").arg(count);
    if (connected > 0) {
        text += QStringLiteral("  •  %1 conectada").arg(connected);
        if (connected != 1) {
            text += QStringLiteral("s");
        }
    }
    count_label_->setText(text);
    split_mode_button_->setEnabled(count >= 2);
    // Fewer than two sessions cannot stay split; going back to tabs moves the remaining session
    // into the tab widget.
    if (count < 2 && view_mode_ == SPLIT) {
        set_session_view(TABS);
    }
    emit sessionsChanged(count);
}

QString SessionsPage::_tab_text(RemoteSession* session) const {
    const QString state = session_state(session);
    // Any state other than the three named, "connecting" included, gets the ◌ marker.
    const QString marker = state == QLatin1String("connected")      ? QStringLiteral("●")
                           : state == QLatin1String("failed")       ? QStringLiteral("!")
                           : state == QLatin1String("disconnected") ? QStringLiteral("○")
                                                                    : QStringLiteral("◌");
    QString title = session_title(session);
    // The title is empty only when the name given to add_session was empty and the host has not
    // named itself.
    if (title.isEmpty()) {
        title = QStringLiteral("Computador");
    }
    return marker + QStringLiteral("  ") + title;
}

void SessionsPage::_refresh_tab(RemoteSession* session) {
    // In the split view sessions are not tabs, so indexOf gives -1 and nothing changes; _add_tab
    // recomputes the text when they return.
    const int index = tabs_->indexOf(session);
    if (index >= 0) {
        tabs_->setTabText(index, _tab_text(session));
    }
}

void SessionsPage::_add_tab(RemoteSession* session) {
    tabs_->addTab(session, _tab_text(session));
}

void SessionsPage::_session_connected(RemoteSession* session, const QString& title) {
    // A session that already closed has left the maps, so its late signal is dropped.
    if (titles_.count(session) == 0) {
        return;
    }
    titles_[session] = title;
    _refresh_tab(session);
    emit sessionConnected(session, title);
}

void SessionsPage::_state_changed(RemoteSession* session, const QString& state) {
    if (states_.count(session) == 0) {
        return;
    }
    states_[session] = state;
    _refresh_tab(session);
    _update_summary();
}

void SessionsPage::focus_current_session() {
    // In the split view the technician picks the tile by clicking it, so nothing is focused here.
    if (view_mode_ != TABS) {
        return;
    }
    if (auto* session = qobject_cast<RemoteSession*>(tabs_->currentWidget())) {
        session->screen()->setFocus();
    }
}

// ---- tabs and split view ----

void SessionsPage::set_session_view(const QString& mode) {
    if (mode != TABS && mode != SPLIT) {
        return;
    }
    // Split is refused with fewer than two sessions, and the check marks the click toggled are put
    // back.
    if (mode == SPLIT && sessions_.size() < 2) {
        tabs_mode_button_->setChecked(true);
        split_mode_button_->setChecked(false);
        return;
    }
    // Same mode: only the marks are fixed, since clicking a checked button unchecks it.
    if (mode == view_mode_) {
        _sync_view_buttons();
        return;
    }
    if (mode == SPLIT) {
        // Remembered so the same session is current again when the view goes back to tabs.
        last_tab_session_ = qobject_cast<RemoteSession*>(tabs_->currentWidget());
        // Tabs can be dragged: their order becomes the order of the grid.
        std::vector<RemoteSession*> tab_order;
        for (int i = 0; i < tabs_->count(); ++i) {
            auto* session = qobject_cast<RemoteSession*>(tabs_->widget(i));
            if (session != nullptr && states_.count(session) != 0) {
                tab_order.push_back(session);
            }
        }
        // The tab order replaces sessions_ only if it holds every session; otherwise the previous
        // order stays.
        if (tab_order.size() == sessions_.size()) {
            sessions_ = tab_order;
        }
        {
            // Signals are blocked so removing tabs one by one does not run _current_changed, which
            // would overwrite last_tab_session_ and the clipboard choice with passing indexes.
            const QSignalBlocker block(tabs_);
            for (RemoteSession* session : sessions_) {
                const int index = tabs_->indexOf(session);
                if (index >= 0) {
                    tabs_->removeTab(index);
                }
            }
        }
        for (RemoteSession* session : sessions_) {
            session->set_compact_mode(true);
        }
        view_mode_ = mode;
        _refresh_split_layout();
        views_->setCurrentWidget(split_page_);
    } else {
        // The tiles are taken out of the grid and hidden before each is made a tab again.
        _clear_split_grid();
        RemoteSession* remembered = last_tab_session_;
        {
            const QSignalBlocker block(tabs_);
            for (RemoteSession* session : sessions_) {
                session->set_compact_mode(false);
                _add_tab(session);
            }
            // The remembered session may have closed meanwhile; _session_closed clears it, and the
            // states_ check catches it as well.
            if (remembered != nullptr && states_.count(remembered) != 0) {
                tabs_->setCurrentWidget(remembered);
            }
        }
        // Signals were blocked, so _current_changed did not run; the session the tab widget made
        // current is recorded here instead.
        last_tab_session_ = qobject_cast<RemoteSession*>(tabs_->currentWidget());
        view_mode_ = mode;
        views_->setCurrentWidget(tabs_);
    }
    _sync_view_buttons();
    // The candidates for the clipboard changed with the view, so the choice is made again.
    select_clipboard_session();
    if (immersive_) {
        set_immersive(true);
    }
}

void SessionsPage::_sync_view_buttons() {
    tabs_mode_button_->setChecked(view_mode_ == TABS);
    split_mode_button_->setChecked(view_mode_ == SPLIT);
}

void SessionsPage::_clear_split_grid() {
    // takeAt(0) repeats until the layout is empty; only the layout item is deleted, and each
    // widget is hidden but stays a child of the split page.
    while (QLayoutItem* item = split_grid_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
        }
        delete item;
    }
}

void SessionsPage::_refresh_split_layout() {
    _clear_split_grid();
    const int count = static_cast<int>(sessions_.size());
    // One column for one session, two for two to four, and three from five on. For example, five
    // sessions fill row 0 with 0, 1, 2 and row 1 with 3, 4.
    const int columns = count <= 1 ? 1 : count <= 4 ? 2 : 3;
    for (int i = 0; i < count; ++i) {
        RemoteSession* session = sessions_[static_cast<std::size_t>(i)];
        if (count == 3 && i == 2) {
            split_grid_->addWidget(session, 1, 0, 1, 2);  // the third fills the second row
        } else {
            split_grid_->addWidget(session, i / columns, i % columns);
        }
        // Shown again because _clear_split_grid hid every tile.
        session->show();
    }
}

void SessionsPage::select_clipboard_session() {
    RemoteSession* selected = nullptr;
    if (view_mode_ == SPLIT) {
        // Walks up from the focused widget to the first RemoteSession that holds it.
        for (QWidget* widget = QApplication::focusWidget(); widget != nullptr;
             widget = widget->parentWidget()) {
            if (auto* session = qobject_cast<RemoteSession*>(widget)) {
                selected = session;
                break;
            }
        }
        if (selected == nullptr || states_.count(selected) == 0) {
            selected = clipboard_session_;  // the focus left the sessions: the last one keeps it
        }
    } else {
        selected = qobject_cast<RemoteSession*>(tabs_->currentWidget());
    }
    // The fallback may name a session that has since closed; the states_ check drops it, so the
    // clipboard can end up with no session.
    if (selected != nullptr && states_.count(selected) == 0) {
        selected = nullptr;
    }
    clipboard_session_ = selected;
    // Every open session is told whether it is the one, so at most one holds the clipboard.
    for (RemoteSession* session : sessions_) {
        session->set_clipboard_selected(session == selected);
    }
}

void SessionsPage::_current_changed(int index) {
    select_clipboard_session();
    // After the last tab goes the index is -1, widget() gives null and only the clipboard is
    // updated.
    auto* session = qobject_cast<RemoteSession*>(tabs_->widget(index));
    if (session == nullptr || states_.count(session) == 0) {
        return;
    }
    last_tab_session_ = session;
    // Applied again so the new current tab takes the immersive look and the previous one loses it.
    if (immersive_) {
        set_immersive(true);
    }
}

// ---- closing ----

void SessionsPage::_close_tab(int index) {
    QWidget* widget = tabs_->widget(index);
    auto* session = qobject_cast<RemoteSession*>(widget);
    if (session != nullptr && states_.count(session) != 0) {
        session->disconnect();  // emits closed, which removes the tab
        return;
    }
    // A tab holding anything other than a followed session is simply removed.
    tabs_->removeTab(index);
}

void SessionsPage::_session_closed(RemoteSession* session) {
    auto listed = std::find(sessions_.begin(), sessions_.end(), session);
    // A closed signal from a session no longer listed, such as a second one, is ignored.
    if (listed == sessions_.end()) {
        return;
    }
    const int index = tabs_->indexOf(session);
    if (index >= 0) {
        tabs_->removeTab(index);
    }
    // removeWidget does nothing when the session is a tab and not a tile.
    split_grid_->removeWidget(session);
    session->hide();
    sessions_.erase(listed);
    titles_.erase(session);
    states_.erase(session);
    if (last_tab_session_ == session) {
        last_tab_session_ = nullptr;
    }
    // deleteLater because this runs inside the session's own closed signal; deleting the sender
    // here would destroy it during its emit.
    session->deleteLater();
    // When none are left the grid stays empty; _update_summary then goes back to tabs.
    if (view_mode_ == SPLIT && !sessions_.empty()) {
        _refresh_split_layout();
    }
    _update_summary();
    if (sessions_.empty()) {
        emit allSessionsClosed();
    }
}

void SessionsPage::disconnect_all() {
    // disconnect can close a session, and _session_closed erases it from sessions_, so the loop
    // works on a copy; QPointer turns null for any session destroyed meanwhile.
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
        // A null data() is deleted as a no-op, so sessions already destroyed are skipped.
        delete session.data();
    }
}

// ---- full screen ----

void SessionsPage::set_immersive(bool on) {
    immersive_ = on;
    header_->setVisible(!on);
    // In the tabs view only the current session takes the look; in the split view every tile does.
    tabs_->tabBar()->setVisible(!on);
    const bool split = view_mode_ == SPLIT;
    auto* current = qobject_cast<RemoteSession*>(tabs_->currentWidget());
    for (RemoteSession* session : sessions_) {
        const bool look = on && (split || session == current);
        // set_immersive on a session is called only when its look really changes.
        if (session->immersive() != look) {
            session->set_immersive(look);
        }
    }
    emit immersiveChanged(on);
}

void SessionsPage::set_fullscreen_shown(bool on) {
    fullscreen_button_->setText(on ? QStringLiteral("Sair da tela cheia")
                                   : QStringLiteral("Tela cheia"));
}

}  // namespace ondalume
