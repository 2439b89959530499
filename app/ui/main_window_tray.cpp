// The tray icon, its menu and notice, and starting with the user's session.

#include <QAction>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QSignalBlocker>
#include <QSystemTrayIcon>

#include "app/core/constants.hpp"
#include "app/core/format.hpp"
#include "app/core/paths.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/ui_text.hpp"
#include "platform/autostart.hpp"
#include "platform/platform.hpp"
#include "protocol/diagnostic_log.hpp"

namespace ondalume {

void MainWindow::_build_tray() {
    if (!options_.tray || !QSystemTrayIcon::isSystemTrayAvailable()) {
        return;  // the rest of the window checks for the missing icon
    }
    tray_ = new QSystemTrayIcon(windowIcon(), this);
    const QString pretty = qs(pretty_id(computer_id_));
    tray_->setToolTip(qs(APP_NAME) + QStringLiteral(" — ID ") + pretty);

    auto* menu = new QMenu(this);
    connect(menu->addAction(QStringLiteral("Abrir Ondalume")), &QAction::triggered, this,
            [this] { _restore_from_tray(); });
    connect(menu->addAction(QStringLiteral("Copiar ID ") + pretty), &QAction::triggered, this,
            [this] { QGuiApplication::clipboard()->setText(qs(computer_id_)); });
    connect(menu->addAction(QStringLiteral("Copiar diagnóstico")), &QAction::triggered, this,
            [this] { copy_diagnostics(); });

    const bool offer_autostart =
        options_.offer_autostart ? *options_.offer_autostart : is_packaged_build();
    if (offer_autostart) {
        std::filesystem::path executable = options_.executable;
        if (executable.empty()) {
            executable = utf8(QCoreApplication::applicationFilePath());
        }
        autostart_ = make_autostart(executable, options_.autostart_folder);
        menu->addSeparator();
        autostart_action_ = menu->addAction(QStringLiteral("Iniciar com o sistema"));
        autostart_action_->setCheckable(true);
        autostart_action_->setChecked(autostart_->enabled());
        connect(autostart_action_, &QAction::toggled, this,
                [this](bool on) { _toggle_autostart(on); });
    }

    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Sair")), &QAction::triggered, this,
            [this] { quit_app(); });
    tray_->setContextMenu(menu);
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                _tray_activated(static_cast<int>(reason));
            });
    tray_->show();
}

void MainWindow::copy_diagnostics() {
    QStringList lines;
    lines << qs(APP_NAME) + QStringLiteral(" ") + qs(APP_VERSION) + QStringLiteral(" — ID ") +
                 qs(computer_id_);
    for (const std::string& line : recent_log_lines()) {
        lines << qs(line);
    }
    QGuiApplication::clipboard()->setText(lines.join(QLatin1Char('\n')));
}

void MainWindow::_tray_activated(int reason) {
    const auto why = static_cast<QSystemTrayIcon::ActivationReason>(reason);
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) {
        _restore_from_tray();
    }
}

void MainWindow::_restore_from_tray() {
    setWindowState((windowState() & ~(Qt::WindowMinimized | Qt::WindowFullScreen)));
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::_toggle_autostart(bool on) {
    if (!autostart_) {
        return;
    }
    try {
        autostart_->set_enabled(on);
    } catch (const std::exception& error) {
        {
            const QSignalBlocker quiet(autostart_action_);
            autostart_action_->setChecked(!on);
        }
        auto* box = new QMessageBox(
            QMessageBox::Warning, qs(APP_NAME),
            QStringLiteral("Não foi possível alterar o início automático.\n\n") + qs(error.what()),
            QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose, true);
        box->open();
    }
}

void MainWindow::_show_tray_notice() {
    if (tray_ == nullptr || tray_notice_shown_) {
        return;
    }
    tray_notice_shown_ = true;
    ++tray_notices_shown_;
    tray_->showMessage(
        qs(APP_NAME),
        QStringLiteral("O Ondalume continua ativo na bandeja. Use \"Sair\" no menu para encerrar."),
        QSystemTrayIcon::Information, 4000);
}

}  // namespace ondalume
