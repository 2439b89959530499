// The window's side of the tray: making it where a system tray exists, bringing the window back
// and quitting from its menu.

#include <QCoreApplication>
#include <QSystemTrayIcon>

#include "app/core/paths.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/tray_menu.hpp"

namespace ondalume {

void MainWindow::_build_tray() {
    if (!options_.tray || !QSystemTrayIcon::isSystemTrayAvailable()) {
        return;  // the rest of the window checks for the missing tray
    }
    TraySetup setup;
    setup.icon = windowIcon();
    setup.computer_id = computer_id_;
    setup.offer_autostart =
        options_.offer_autostart ? *options_.offer_autostart : is_packaged_build();
    setup.executable = options_.executable;
    setup.autostart_folder = options_.autostart_folder;
    tray_ = new TrayMenu(std::move(setup), this);
    connect(tray_, &TrayMenu::openRequested, this, [this] { _restore_from_tray(); });
    connect(tray_, &TrayMenu::quitRequested, this, [this] { quit_app(); });
}

void MainWindow::_restore_from_tray() {
    setWindowState((windowState() & ~(Qt::WindowMinimized | Qt::WindowFullScreen)));
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::_quit_for_installer() {
    // The installer closes and restarts the program; the services stop in order when the
    // window goes away after the event loop.
    quitting_ = true;
    QCoreApplication::quit();
}

bool MainWindow::_session_in_progress() const {
    return open_session_count() > 0 || incoming_count_ > 0 || !owner_windows_.empty();
}

}  // namespace ondalume
