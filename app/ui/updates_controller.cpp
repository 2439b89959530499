// The window's side of updates: scheduled and manual checks, the offers, the rollback button.

#include "app/ui/updates_controller.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include "app/core/constants.hpp"
#include "app/ui/background_tasks.hpp"
#include "app/ui/page_widgets.hpp"
#include "app/ui/ui_bridge.hpp"
#include "app/ui/ui_text.hpp"
#include "app/ui/update_schedule.hpp"
#include "protocol/diagnostic_log.hpp"
#include "updates/debian_update.hpp"
#include "updates/installer.hpp"
#include "updates/update_check.hpp"

namespace ondalume {

namespace {

// This is the idle label. The workers restore the same literal through update_status, and
// set_status keeps the button enabled for it.
const QString CHECK_TEXT = QStringLiteral("Verificar atualizações");

// Each call builds a fresh value. The cancel handle is added separately by _debian_options.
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
    // The box is parented to `parent` and deletes itself when closed. open() returns at once, and
    // the `finished` handler runs on_yes only for the Yes button. Using parent as the connection
    // context drops the callback if parent is destroyed first.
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
    // Plain text keeps error messages containing "<" or "&" from being read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose, true);
    box->open();
}

}  // namespace

UpdatesController::UpdatesController(UpdatesSetup setup, UiBridge& bridge, BackgroundTasks& tasks,
                                     QWidget* window, QWidget* buttons_parent)
    : QObject(window), setup_(std::move(setup)), bridge_(bridge), tasks_(tasks), window_(window) {
    // Every DebianUpdateOptions from _debian_options carries this same pointer. A stop() therefore
    // reaches background tasks that already hold their own copy of the options.
    waits_ = std::make_shared<WaitCancel>();
    update_button_ = named_button(CHECK_TEXT, "FooterButton", buttons_parent);
    connect(update_button_, &QPushButton::clicked, this, [this] { _manual_check(); });
    rollback_button_ =
        named_button(QStringLiteral("Restaurar versão anterior"), "FooterButton", buttons_parent);
    connect(rollback_button_, &QPushButton::clicked, this, [this] { _rollback(); });
    // Visibility is decided once here, from the rollback state found at construction.
    rollback_button_->setVisible(_rollback_offered());

    // Queued delivery runs these slots on the GUI thread, even though the emit_* calls come from
    // BackgroundTasks threads.
    const auto queued = Qt::QueuedConnection;
    connect(&bridge_, &UiBridge::update_ready, this, &UpdatesController::_offer_update, queued);
    connect(&bridge_, &UiBridge::update_available, this, &UpdatesController::_offer_download,
            queued);
    // The worker's final "Verificar atualizações" lands here and re-enables the button.
    connect(&bridge_, &UiBridge::update_status, this, &UpdatesController::set_status, queued);
}

UpdatesController::~UpdatesController() = default;

// Each call creates new timers parented to this object; first_timer_ and periodic_timer_ keep only
// the latest ones.
void UpdatesController::schedule() {
    // A std::runtime_error from an unreadable interval leaves schedule before any timer is
    // created.
    const double hours = auto_check_hours(setup_.settings());
    first_timer_ = new QTimer(this);
    first_timer_->setSingleShot(true);
    connect(first_timer_, &QTimer::timeout, this, [this] { _automatic_check(); });
    // The first check is always scheduled, even when the interval is negative and no periodic
    // timer follows.
    first_timer_->start(static_cast<int>(setup_.first_check.count()));
    // For zero or negative hours, periodic_timer_ stays null and periodic_interval() reports
    // nothing.
    if (auto interval = periodic_check_interval(hours)) {
        periodic_timer_ = new QTimer(this);
        connect(periodic_timer_, &QTimer::timeout, this, [this] { _automatic_check(); });
        periodic_timer_->start(static_cast<int>(interval->count()));
    }
}

void UpdatesController::stop() {
    // stopped_ makes _automatic_check and _start_check return early, which ends retry chains
    // already queued with singleShot.
    stopped_ = true;
    if (first_timer_ != nullptr) {
        first_timer_->stop();
    }
    if (periodic_timer_ != nullptr) {
        periodic_timer_->stop();
    }
    waits_->cancel();
}

std::optional<std::chrono::milliseconds> UpdatesController::periodic_interval() const {
    if (periodic_timer_ == nullptr) {
        return std::nullopt;
    }
    // This is the period actually set on the timer, after the INT_MAX cap.
    return std::chrono::milliseconds(periodic_timer_->interval());
}

void UpdatesController::set_status(const QString& text) {
    update_button_->setText(text);
    // Only the exact checking label disables the button. Every other text, including "Instalar
    // <version>" and "Instalando…", leaves it clickable.
    update_button_->setEnabled(text != QStringLiteral("Verificando…"));
}

void UpdatesController::_manual_check() {
    // When an offer was deferred for being busy, the button reads "Instalar <version>", and a
    // click replays that offer instead of checking again.
    if (pending_) {
        // The pair is copied out before reset, since _offer_update may store a new pending_.
        auto [path, version] = *pending_;
        pending_.reset();
        _offer_update(path, version);
        set_status(CHECK_TEXT);
        return;
    }
    set_status(QStringLiteral("Verificando…"));
    _start_check(true);
}

void UpdatesController::_automatic_check() {
    if (stopped_) {
        return;
    }
    if (setup_.busy()) {
        // Rechecks after setup_.retry for as long as an access lasts; each retry is another
        // single-shot tied to this object.
        QTimer::singleShot(setup_.retry, this, [this] { _automatic_check(); });
        return;
    }
    _start_check(false);
}

void UpdatesController::_start_check(bool manual) {
    if (stopped_) {
        return;
    }
    // The task copies the bridge pointer, settings, role, data directory and options by value, so
    // the worker thread never reads controller members.
    UiBridge* bridge = &bridge_;
    tasks_.run([bridge, manual, settings = setup_.settings(), role = setup_.role,
                data_dir = setup_.data_dir, debian = _debian_options()] {
        try {
            const std::string platform = current_platform();
            UpdateClientOptions options;
            options.history_file = data_dir / UPDATE_HISTORY_FILE;
            auto manifest = check_for_update(settings, APP_VERSION, platform, role, options);
            // An empty result means no newer version. Only a manual check says so.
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
            // An automatic check that fails is told to nobody but the log; the next one retries.
            log_warning("updates", "", std::string("verificação de atualização: ") + error.what());
            // An automatic check shows nothing to the user; the next timer tick tries again.
            if (manual) {
                bridge->emit_notify("Atualizações", error.what());
            }
        }
        // After a manual check, whether it succeeded or failed, the label is restored and the
        // button re-enabled. Automatic checks never touch the label.
        if (manual) {
            bridge->emit_update_status("Verificar atualizações");
        }
    });
}

void UpdatesController::_offer_update(const QString& installer_path, const QString& version) {
    // If an access is running, the offer is stored and the button shows "Instalar <version>" until
    // the user clicks it.
    if (setup_.busy()) {
        pending_ = std::make_pair(installer_path, version);
        set_status(QStringLiteral("Instalar ") + version);
        return;
    }
    ask(window_, QStringLiteral("Atualização verificada"),
        QStringLiteral("A versão %1 foi baixada e teve assinatura e SHA-256 validados.\n\n"
                       "Instalar agora?")
            .arg(version),
        [this, installer_path, version] {
            // An access may have begun while the question was open: it wins, the offer waits.
            if (setup_.busy()) {
                // The busy state is checked again at answer time, because the question does not
                // block.
                pending_ = std::make_pair(installer_path, version);
                set_status(QStringLiteral("Instalar ") + version);
                return;
            }
            // On Debian, the install runs on a background task. Elsewhere, apply_update runs here
            // on the GUI thread and the program quits only if it did not throw.
            if (is_debian_system()) {
                _install_debian_package(installer_path, version);
                return;
            }
            try {
                apply_update(std::filesystem::path(utf8(installer_path)));
            } catch (const std::exception& error) {
                log_failure("updates", "", std::string("instalação: ") + error.what());
                critical(window_, QStringLiteral("Atualizações"), qs(error.what()));
                return;
            }
            setup_.quit_for_installer();
        });
}

// There is no busy check here, because accepting only opens the URL in the desktop's handler.
void UpdatesController::_offer_download(const QString& version, const QString& installer_url) {
    ask(window_, QStringLiteral("Atualização disponível"),
        QStringLiteral("A versão %1 do Ondalume já está disponível.\n\nAbrir o download agora?")
            .arg(version),
        [installer_url] { QDesktopServices::openUrl(QUrl(installer_url)); });
}

void UpdatesController::_install_debian_package(const QString& package, const QString& version) {
    // The worker ends with update_status "Verificar atualizações" whether the install succeeds or
    // fails.
    set_status(QStringLiteral("Instalando…"));
    UiBridge* bridge = &bridge_;
    tasks_.run(
        [bridge, package = utf8(package), version = utf8(version), options = _debian_options()] {
            try {
                install_pending_update(package, options);
                bridge->emit_notify("Atualizações", "A versão " + version +
                                                        " foi instalada. Reinicie o Ondalume para "
                                                        "usá-la.");
            } catch (const std::exception& error) {
                log_failure("updates", "", std::string("instalação: ") + error.what());
                bridge->emit_notify("Atualizações", error.what());
            }
            bridge->emit_update_status("Verificar atualizações");
        });
}

// Every call rebuilds the options from the current settings, and each result shares waits_.
DebianUpdateOptions UpdatesController::_debian_options() const {
    auto options = debian_options(setup_.settings(), setup_.data_dir, setup_.role);
    options.cancel = waits_;
    return options;
}

bool UpdatesController::_rollback_offered() const {
    if (is_debian_system()) {
        return debian_rollback_available(_debian_options());
    }
    return rollback_available(setup_.role);
}

// On Debian, the rollback runs on a background task after a busy check. Elsewhere, apply_rollback
// runs on the GUI thread and the program quits on success.
void UpdatesController::_rollback() {
    if (is_debian_system()) {
        ask(window_, QStringLiteral("Restaurar versão anterior"),
            QStringLiteral("Deseja instalar de novo a versão anterior verificada?\n\n"
                           "O sistema pedirá a senha de administrador."),
            [this] {
                // Unlike an install offer, a rollback during an access is refused rather than
                // deferred.
                if (setup_.busy()) {
                    critical(window_, QStringLiteral("Restauração"),
                             QStringLiteral("Termine o acesso em andamento antes de restaurar a "
                                            "versão anterior."));
                    return;
                }
                UiBridge* bridge = &bridge_;
                // The button label is left unchanged while the rollback task runs; only a notify
                // reports the outcome.
                tasks_.run([bridge, options = _debian_options()] {
                    try {
                        rollback_debian_update(options);
                        bridge->emit_notify("Restauração",
                                            "A versão anterior foi instalada. Reinicie o "
                                            "Ondalume para usá-la.");
                    } catch (const std::exception& error) {
                        log_failure("updates", "", std::string("restauração: ") + error.what());
                        bridge->emit_notify("Restauração", error.what());
                    }
                });
            });
        return;
    }
    ask(window_, QStringLiteral("Restaurar versão anterior"),
        QStringLiteral("Deseja executar o instalador da versão anterior verificada?"), [this] {
            try {
                apply_rollback(setup_.role);
            } catch (const std::exception& error) {
                log_failure("updates", "", std::string("restauração: ") + error.what());
                critical(window_, QStringLiteral("Restauração"), qs(error.what()));
                return;
            }
            setup_.quit_for_installer();
        });
}

}  // namespace ondalume
