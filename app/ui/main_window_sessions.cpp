// The window's side of the sessions page: the counts it reports to the dashboard and the rail,
// the recent accesses its sessions open, and full screen (the window's state, its bands and the
// page's immersive look).

#include <QEvent>
#include <QImage>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

#include "app/controller/widgets/remote_session.hpp"
#include "app/ui/dashboard_page.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/sessions_page.hpp"
#include "app/ui/ui_text.hpp"

namespace ondalume {

// The window is the context of every connection, so Qt drops them all when the window is
// destroyed; the lambdas capture only `this`.
void MainWindow::_wire_sessions_page() {
    connect(sessions_page_, &SessionsPage::sessionsChanged, this, &MainWindow::_sessions_changed);
    connect(sessions_page_, &SessionsPage::allSessionsClosed, this, [this] {
        // When the last session closes during shutdown, the switch back to the dashboard is
        // skipped, so tearing sessions down at exit does not bring a page forward.
        if (!shut_down_) {
            show_dashboard();
        }
    });
    connect(sessions_page_, &SessionsPage::sessionConnected, this,
            &MainWindow::_recent_access_opened);
    connect(sessions_page_, &SessionsPage::newAccessRequested, this, [this] { show_dashboard(); });
    connect(sessions_page_, &SessionsPage::fullscreenToggleRequested, this,
            [this] { _toggle_fullscreen(); });
    // Escape from the page only leaves full screen; outside full screen `_escape_action` does
    // nothing.
    connect(sessions_page_, &SessionsPage::fullscreenExitRequested, this,
            [this] { _escape_action(); });
    connect(sessions_page_, &SessionsPage::immersiveChanged, this, [this] { sync_rail(); });
}

void MainWindow::_sessions_changed(int count) {
    dashboard_->set_session_count(count);
    sync_rail();
}

void MainWindow::_recent_access_opened(RemoteSession* session, const QString& title) {
    // The digits of the host id are the single key for the recent row: the remembered access and
    // both later preview updates use it.
    const std::string computer_id = digits_only(utf8(session->host_id()));
    dashboard_->remember_access(computer_id, title);
    // The session's first picture becomes the row's thumbnail; its last one replaces it when
    // the session closes.
    connect(session, &RemoteSession::previewReady, this,
            [this, computer_id](const QString&, const QImage& image) {
                dashboard_->update_recent_preview(computer_id, image);
            });
    // The closing session's last picture overwrites whatever preview the row got before.
    connect(session, &RemoteSession::closed, this, [this, computer_id](RemoteSession* closing) {
        dashboard_->update_recent_preview(computer_id, closing->last_image());
    });
}

// ---- full screen ----

void MainWindow::_set_immersive(bool on) {
    sessions_page_->set_immersive(on);  // the bands follow through sync_rail
}

void MainWindow::_toggle_fullscreen() {
    // Full screen is offered only while the sessions page is the current page.
    if (stack_->currentWidget() != sessions_page_) {
        return;
    }
    if (isFullScreen()) {
        _leave_fullscreen();
        return;
    }
    // Immersive is set before the window goes full screen, so the WindowStateChange that follows
    // finds it already on and `changeEvent` does not set it a second time.
    _set_immersive(true);
    showFullScreen();
    sessions_page_->set_fullscreen_shown(true);
}

void MainWindow::_leave_fullscreen() {
    _set_immersive(false);
    sessions_page_->set_fullscreen_shown(false);
    showNormal();
    // After 200 ms the window is checked once more: if it is still full screen, the full-screen
    // flag is cleared and `showNormal` runs again.
    QTimer::singleShot(200, this, [this] {
        if (isFullScreen()) {
            setWindowState(windowState() & ~Qt::WindowFullScreen);
            showNormal();
        }
    });
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Only state changes matter here; `sessions_page_` may still be null when a state change
    // arrives.
    if (event->type() != QEvent::WindowStateChange || sessions_page_ == nullptr) {
        return;
    }
    // A full-screen change made outside `_toggle_fullscreen` is mirrored on the page: leaving
    // drops immersive, and entering while the sessions page is current turns it on.
    if (!isFullScreen() && sessions_page_->immersive()) {
        _set_immersive(false);
        sessions_page_->set_fullscreen_shown(false);
    } else if (isFullScreen() && !sessions_page_->immersive() &&
               stack_->currentWidget() == sessions_page_) {
        _set_immersive(true);
        sessions_page_->set_fullscreen_shown(true);
    }
}

// This also clears immersive when the window is not full screen, so no immersive look is left
// behind.
void MainWindow::_leave_fullscreen_if_needed() {
    if (isFullScreen()) {
        _leave_fullscreen();
    } else if (sessions_page_->immersive()) {
        _set_immersive(false);
    }
}

void MainWindow::_escape_action() {
    if (isFullScreen()) {
        _leave_fullscreen();
    }
}

}  // namespace ondalume
