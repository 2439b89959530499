#pragma once
// UpdatesController: the window's side of updates — the automatic checks (a first one after
// start-up, then periodically when the relay configuration asks for it), the status bar's
// "Verificar atualizações" and "Restaurar versão anterior" buttons, the offers and the install or
// rollback they lead to.
//
// Checks, downloads and installs run on the window's BackgroundTasks and answer through UiBridge
// signals (update_ready, update_available, update_status, notify). An offer waits while an
// access is in progress (MainWindow says through `busy`). On Debian-family systems the verified
// package is installed through the system's privilege prompt; elsewhere on Linux the offer opens
// the download page. Every failure leaves a line in the diagnostic log.
//
// GUI thread only.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

class QPushButton;
class QTimer;
class QWidget;

namespace ondalume {

class BackgroundTasks;
struct DebianUpdateOptions;
class UiBridge;
class WaitCancel;

struct UpdatesSetup {
    std::filesystem::path data_dir;
    std::string role;
    std::chrono::milliseconds first_check{0};
    std::chrono::milliseconds retry{0};  // a check that found an access in progress waits this
    std::function<nlohmann::json()> settings;  // the `updates` block of the relay configuration
    std::function<bool()> busy;                // an access is in progress
    std::function<void()> quit_for_installer;  // the installer restarts the program
};

class UpdatesController : public QObject {
    Q_OBJECT

public:
    // `window`: the parent of the questions; `buttons_parent`: where the two buttons live.
    UpdatesController(UpdatesSetup setup, UiBridge& bridge, BackgroundTasks& tasks, QWidget* window,
                      QWidget* buttons_parent);
    ~UpdatesController() override;

    // Starts the automatic checks.
    void schedule();
    // Stops the timers and lets an install waiting for the administrator prompt finish by itself.
    void stop();
    // The period of automatic update checks, or nothing when only the first check runs.
    std::optional<std::chrono::milliseconds> periodic_interval() const;
    void set_status(const QString& text);

    QPushButton* update_button() const { return update_button_; }
    QPushButton* rollback_button() const { return rollback_button_; }

private:
    void _manual_check();
    void _automatic_check();
    void _start_check(bool manual);
    void _offer_update(const QString& installer_path, const QString& version);
    void _offer_download(const QString& version, const QString& installer_url);
    void _install_debian_package(const QString& package, const QString& version);
    void _rollback();
    DebianUpdateOptions _debian_options() const;
    bool _rollback_offered() const;

    UpdatesSetup setup_;
    UiBridge& bridge_;
    BackgroundTasks& tasks_;
    QWidget* window_;
    QPushButton* update_button_ = nullptr;
    QPushButton* rollback_button_ = nullptr;
    QTimer* first_timer_ = nullptr;
    QTimer* periodic_timer_ = nullptr;
    bool stopped_ = false;
    std::optional<std::pair<QString, QString>> pending_;  // installer path, version
    // Cancelled at stop(): an install waiting for the administrator prompt or apt-get is then
    // left to finish by itself instead of holding up quitting.
    std::shared_ptr<WaitCancel> waits_;
};

}  // namespace ondalume
