// The window's side of updates: scheduled and manual checks, the offers, the rollback button.
// Checks, downloads and installs run on background threads and answer through UiBridge signals.
//
// On Debian-family systems the verified package is downloaded with the check, offered, and on
// "Sim" installed through the system's privilege prompt; the package it replaces is kept for
// "Restaurar versão anterior". Elsewhere on Linux the offer opens the download page.

#include <QCoreApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include "app/core/constants.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/ui_bridge.hpp"
#include "app/ui/ui_text.hpp"
#include "app/ui/update_schedule.hpp"
#include "updates/debian_update.hpp"
#include "updates/installer.hpp"
#include "updates/update_check.hpp"

namespace ondalume {

namespace {

// The button label that is restored after a check or an offer.
const QString CHECK_TEXT = QStringLiteral("Verificar atualizações");

// The `cancel` field is left unset here; `_debian_update_options` adds the window's shared
// `update_waits_`.
DebianUpdateOptions debian_options(const nlohmann::json& settings,
                                   const std::filesystem::path& data_dir, const std::string& role) {
    DebianUpdateOptions options;
    options.state_dir = data_dir / "updates";
    options.pinned_keys = choose_update_keys(settings, PINNED_UPDATE_PUBLIC_KEYS);
    options.role = role;
    return options;
}

// A Yes/No question over `parent` that runs `on_yes` when answered Yes. Never blocks.
void ask(QWidget* parent, const QString& title, const QString& text, std::function<void()> on_yes) {
    // The box has `parent` as its parent and deletes itself on close; because `parent` is also the
    // connection's context, `on_yes` is dropped if `parent` goes away first.
    auto* box = new QMessageBox(QMessageBox::Question, title, text,
                                QMessageBox::Yes | QMessageBox::No, parent);
    box->setAttribute(Qt::WA_DeleteOnClose, true);
    QObject::connect(box, &QMessageBox::finished, parent, [on_yes = std::move(on_yes)](int result) {
        if (result == QMessageBox::Yes) {
            on_yes();
        }
    });
    box->open();
}

void critical(QWidget* parent, const QString& title, const QString& text) {
    auto* box = new QMessageBox(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
    // Plain text, so an exception message is never read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose, true);
    box->open();
}

}  // namespace

void MainWindow::_schedule_update_checks() {
    // A fresh WaitCancel is made each time checks are scheduled; Debian options built later carry
    // it as their `cancel`.
    update_waits_ = std::make_shared<WaitCancel>();
    const double hours = auto_check_hours(_update_settings());
    first_update_timer_ = new QTimer(this);
    first_update_timer_->setSingleShot(true);
    connect(first_update_timer_, &QTimer::timeout, this, [this] { _automatic_update_check(); });
    // The first check is one-shot after `options_.first_update_check`; the repeating timer exists
    // only when `periodic_check_interval` returns a value for the configured hours.
    first_update_timer_->start(static_cast<int>(options_.first_update_check.count()));
    if (auto interval = periodic_check_interval(hours)) {
        periodic_update_timer_ = new QTimer(this);
        connect(periodic_update_timer_, &QTimer::timeout, this,
                [this] { _automatic_update_check(); });
        periodic_update_timer_->start(static_cast<int>(interval->count()));
    }
}

std::optional<std::chrono::milliseconds> MainWindow::periodic_update_interval() const {
    // No repeating timer means no periodic checks, reported as nullopt.
    if (periodic_update_timer_ == nullptr) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(periodic_update_timer_->interval());
}

bool MainWindow::_session_in_progress() const {
    return open_session_count() > 0 || incoming_count_ > 0 || !owner_windows_.empty();
}

void MainWindow::_manual_update_check() {
    // A deferred offer is replayed instead of contacting the server; it is reset first, so if a
    // session still blocks it, `_offer_update` stores it again.
    if (pending_update_) {
        auto [path, version] = *pending_update_;
        pending_update_.reset();
        _offer_update(path, version);
        set_update_status(CHECK_TEXT);
        return;
    }
    set_update_status(QStringLiteral("Verificando…"));
    _start_update_check(true);
}

void MainWindow::_automatic_update_check() {
    if (shut_down_) {
        return;
    }
    // Automatic checks never start during an access; they retry every `options_.update_retry`
    // until no session, incoming access or owner window remains.
    if (_session_in_progress()) {
        QTimer::singleShot(options_.update_retry, this, [this] { _automatic_update_check(); });
        return;
    }
    _start_update_check(false);
}

void MainWindow::_start_update_check(bool manual) {
    if (shut_down_) {
        return;
    }
    // The task runs on a background thread, so it takes copies of everything it needs and answers
    // only through the bridge's signals.
    UiBridge* bridge = bridge_;
    tasks_.run([bridge, manual, settings = _update_settings(), role = std::string(role_name(role_)),
                data_dir = data_dir_, debian = _debian_update_options()] {
        try {
            const std::string platform = current_platform();
            UpdateClientOptions options;
            options.history_file = data_dir / UPDATE_HISTORY_FILE;
            auto manifest = check_for_update(settings, APP_VERSION, platform, role, options);
            // No manifest means the installed version is current; only a manual check says so.
            if (!manifest) {
                if (manual) {
                    bridge->emit_notify("Atualizações", "O Ondalume já está atualizado.");
                }
            } else if (platform == "linux" && is_debian_system()) {
                check_debian_manifest(*manifest);
                auto package = download_installer(*manifest, settings, data_dir, {}, options);
                keep_pending_manifest(*manifest, debian);
                bridge->emit_update_ready(package.string(), manifest_text(*manifest, "version"));
            } else if (platform != "windows") {
                bridge->emit_update_available(manifest_text(*manifest, "version"),
                                              manifest_text(*manifest, "installer_url"));
            } else {
                auto installer = download_installer(*manifest, settings, data_dir, {}, options);
                bridge->emit_update_ready(installer.string(), manifest_text(*manifest, "version"));
            }
        } catch (const std::exception& error) {
            // Failures of automatic checks are silent; only a manual check shows the error.
            if (manual) {
                bridge->emit_notify("Atualizações", error.what());
            }
        }
        // A manual check always restores the button label, whether it succeeded or failed.
        if (manual) {
            bridge->emit_update_status("Verificar atualizações");
        }
    });
}

void MainWindow::_offer_update(const QString& installer_path, const QString& version) {
    // During an access the offer is parked and the button reads "Instalar <version>", so pressing
    // it later replays the offer through `_manual_update_check`.
    if (_session_in_progress()) {
        pending_update_ = std::make_pair(installer_path, version);
        set_update_status(QStringLiteral("Instalar ") + version);
        return;
    }
    ask(this, QStringLiteral("Atualização verificada"),
        QStringLiteral("A versão %1 foi baixada e teve assinatura e SHA-256 validados.\n\n"
                       "Instalar agora?")
            .arg(version),
        [this, installer_path, version] {
            // An access may have begun while the question was open: it wins, the offer waits.
            if (_session_in_progress()) {
                pending_update_ = std::make_pair(installer_path, version);
                set_update_status(QStringLiteral("Instalar ") + version);
                return;
            }
            // On Debian the install runs in the background and the program keeps running;
            // elsewhere the installer is started and the program quits so it can be replaced.
            if (is_debian_system()) {
                _install_debian_package(installer_path, version);
                return;
            }
            try {
                apply_update(std::filesystem::path(utf8(installer_path)));
            } catch (const std::exception& error) {
                // If the installer cannot start, an error box is shown and the program keeps
                // running.
                critical(this, QStringLiteral("Atualizações"), qs(error.what()));
                return;
            }
            _quit_for_installer();
        });
}

void MainWindow::_offer_download(const QString& version, const QString& installer_url) {
    // Nothing is downloaded here; answering Yes only opens the installer URL.
    ask(this, QStringLiteral("Atualização disponível"),
        QStringLiteral("A versão %1 do Ondalume já está disponível.\n\nAbrir o download agora?")
            .arg(version),
        [installer_url] { QDesktopServices::openUrl(QUrl(installer_url)); });
}

void MainWindow::_install_debian_package(const QString& package, const QString& version) {
    // The task reports success or failure by notification and resets the label in both cases.
    set_update_status(QStringLiteral("Instalando…"));
    UiBridge* bridge = bridge_;
    tasks_.run([bridge, package = utf8(package), version = utf8(version),
                options = _debian_update_options()] {
        try {
            install_pending_update(package, options);
            bridge->emit_notify("Atualizações", "A versão " + version +
                                                    " foi instalada. Reinicie o Ondalume para "
                                                    "usá-la.");
        } catch (const std::exception& error) {
            bridge->emit_notify("Atualizações", error.what());
        }
        bridge->emit_update_status("Verificar atualizações");
    });
}

DebianUpdateOptions MainWindow::_debian_update_options() const {
    auto options = debian_options(_update_settings(), data_dir_, std::string(role_name(role_)));
    // The shared `update_waits_` object lets Debian operations see the window's cancel state.
    options.cancel = update_waits_;
    return options;
}

bool MainWindow::_rollback_offered() const {
    // Debian availability comes from its own state; other systems ask by role.
    if (is_debian_system()) {
        return debian_rollback_available(_debian_update_options());
    }
    return rollback_available(role_name(role_));
}

void MainWindow::_rollback() {
    if (is_debian_system()) {
        ask(this, QStringLiteral("Restaurar versão anterior"),
            QStringLiteral("Deseja instalar de novo a versão anterior verificada?\n\n"
                           "O sistema pedirá a senha de administrador."),
            [this] {
                // Unlike an install offer, a rollback during an access is refused, not deferred.
                if (_session_in_progress()) {
                    critical(this, QStringLiteral("Restauração"),
                             QStringLiteral("Termine o acesso em andamento antes de restaurar a "
                                            "versão anterior."));
                    return;
                }
                UiBridge* bridge = bridge_;
                // The rollback runs on a background thread and reports only by notification.
                tasks_.run([bridge, options = _debian_update_options()] {
                    try {
                        rollback_debian_update(options);
                        bridge->emit_notify("Restauração",
                                            "A versão anterior foi instalada. Reinicie o "
                                            "Ondalume para usá-la.");
                    } catch (const std::exception& error) {
                        bridge->emit_notify("Restauração", error.what());
                    }
                });
            });
        return;
    }
    // Elsewhere the previous installer runs and the program quits so it can replace the files.
    ask(this, QStringLiteral("Restaurar versão anterior"),
        QStringLiteral("Deseja executar o instalador da versão anterior verificada?"), [this] {
            try {
                apply_rollback(role_name(role_));
            } catch (const std::exception& error) {
                critical(this, QStringLiteral("Restauração"), qs(error.what()));
                return;
            }
            _quit_for_installer();
        });
}

void MainWindow::_quit_for_installer() {
    // The installer closes and restarts the program; the services stop in order when the
    // window goes away after the event loop.
    quitting_ = true;
    QCoreApplication::quit();
}

}  // namespace ondalume
