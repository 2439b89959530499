#pragma once
// TrayMenu: the tray icon and its menu — "Abrir Ondalume", "Copiar ID", "Copiar diagnóstico",
// "Iniciar com o sistema" (packaged builds) and "Sair" — and the one-time notice that the
// program keeps running in the tray.
//
// MainWindow makes it only where a system tray exists and answers its requests (open, quit).
// Starting with the session is the tray's own business: a failure to change it is shown and
// logged, and the check mark goes back.
//
// GUI thread only.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QIcon>
#include <QObject>

class QAction;
class QSystemTrayIcon;
class QWidget;

namespace ondalume {

class Autostart;

struct TraySetup {
    QIcon icon;
    std::string computer_id;
    bool offer_autostart = false;
    std::filesystem::path executable;  // started with the session; empty: this program
    std::filesystem::path autostart_folder;
};

// The program's version and ID and the newest lines of the diagnostic log onto the clipboard,
// for a support call ("Copiar diagnóstico").
void copy_diagnostics_to_clipboard(const std::string& computer_id);

class TrayMenu : public QObject {
    Q_OBJECT

public:
    // `window`: the parent of the menu and of the warning box.
    TrayMenu(TraySetup setup, QWidget* window);
    ~TrayMenu() override;

    QSystemTrayIcon* icon() const { return icon_; }
    // "Iniciar com o sistema" (null when not offered).
    QAction* autostart_action() const { return autostart_action_; }
    // "O Ondalume continua ativo na bandeja…", at most once per run.
    void show_running_notice();
    int notices_shown() const { return notices_shown_; }
    void hide();

signals:
    void openRequested();
    void quitRequested();

private:
    void _toggle_autostart(bool on);

    TraySetup setup_;
    QWidget* window_;
    QSystemTrayIcon* icon_ = nullptr;
    QAction* autostart_action_ = nullptr;
    std::unique_ptr<Autostart> autostart_;
    int notices_shown_ = 0;
};

}  // namespace ondalume
