// The tray icon, its menu and notice, and starting with the user's session.

#include "app/ui/tray_menu.hpp"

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
#include "app/ui/ui_text.hpp"
#include "platform/autostart.hpp"
#include "platform/platform.hpp"
#include "protocol/diagnostic_log.hpp"

namespace ondalume {

// Parented to the window, so the tray menu object is destroyed with it; the icon is this object's
// child.
TrayMenu::TrayMenu(TraySetup setup, QWidget* window)
    : QObject(window), setup_(std::move(setup)), window_(window) {
    icon_ = new QSystemTrayIcon(setup_.icon, this);
    // The pretty form is for display only; "Copiar ID" puts the raw ID on the clipboard.
    const QString pretty = qs(pretty_id(setup_.computer_id));
    icon_->setToolTip(qs(APP_NAME) + QStringLiteral(" — ID ") + pretty);

    auto* menu = new QMenu(window);
    connect(menu->addAction(QStringLiteral("Abrir Ondalume")), &QAction::triggered, this,
            &TrayMenu::openRequested);
    connect(menu->addAction(QStringLiteral("Copiar ID ") + pretty), &QAction::triggered, this,
            [this] { QGuiApplication::clipboard()->setText(qs(setup_.computer_id)); });
    connect(menu->addAction(QStringLiteral("Copiar diagnóstico")), &QAction::triggered, this,
            [this] { copy_diagnostics_to_clipboard(setup_.computer_id); });

    // Without the offer, autostart_ and autostart_action_ stay null and _toggle_autostart is never
    // connected.
    if (setup_.offer_autostart) {
        std::filesystem::path executable = setup_.executable;
        if (executable.empty()) {
            // An empty executable means the program that is running now.
            executable = utf8(QCoreApplication::applicationFilePath());
        }
        autostart_ = make_autostart(executable, setup_.autostart_folder);
        menu->addSeparator();
        autostart_action_ = menu->addAction(QStringLiteral("Iniciar com o sistema"));
        autostart_action_->setCheckable(true);
        // The mark is set from the current state before toggled is connected, so this first
        // setChecked does not run _toggle_autostart.
        autostart_action_->setChecked(autostart_->enabled());
        connect(autostart_action_, &QAction::toggled, this,
                [this](bool on) { _toggle_autostart(on); });
    }

    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Sair")), &QAction::triggered, this,
            &TrayMenu::quitRequested);
    icon_->setContextMenu(menu);
    connect(icon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // A click or a double click opens the window; the context menu appears through the
                // icon.
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                    emit openRequested();
                }
            });
    icon_->show();
}

TrayMenu::~TrayMenu() = default;

void copy_diagnostics_to_clipboard(const std::string& computer_id) {
    QStringList lines;
    // A header with name, version and ID, then the newest log lines, joined by newlines.
    lines << qs(APP_NAME) + QStringLiteral(" ") + qs(APP_VERSION) + QStringLiteral(" — ID ") +
                 qs(computer_id);
    for (const std::string& line : recent_log_lines()) {
        lines << qs(line);
    }
    QGuiApplication::clipboard()->setText(lines.join(QLatin1Char('\n')));
}

void TrayMenu::_toggle_autostart(bool on) {
    try {
        autostart_->set_enabled(on);
    } catch (const std::exception& error) {
        log_failure("app", "", std::string("início automático: ") + error.what());
        {
            // The mark goes back with signals blocked, so _toggle_autostart does not run again for
            // the reverted state.
            const QSignalBlocker quiet(autostart_action_);
            autostart_action_->setChecked(!on);
        }
        auto* box = new QMessageBox(
            QMessageBox::Warning, qs(APP_NAME),
            QStringLiteral("Não foi possível alterar o início automático.\n\n") + qs(error.what()),
            QMessageBox::Ok, window_);
        // The box is opened without blocking and deletes itself once closed.
        box->setAttribute(Qt::WA_DeleteOnClose, true);
        box->open();
    }
}

void TrayMenu::show_running_notice() {
    // The counter keeps the notice to one showing per run.
    if (notices_shown_ > 0) {
        return;
    }
    ++notices_shown_;
    // The balloon stays for 4000 milliseconds.
    icon_->showMessage(
        qs(APP_NAME),
        QStringLiteral("O Ondalume continua ativo na bandeja. Use \"Sair\" no menu para encerrar."),
        QSystemTrayIcon::Information, 4000);
}

void TrayMenu::hide() {
    icon_->hide();
}

}  // namespace ondalume
