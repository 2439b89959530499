/*
 * Builds the main window and runs the program's services behind it. It opens the protected
 * identity and known peers from the data folder, creates the discovery, host and relay services
 * around that identity, builds the pages and only then starts the services. Service threads reach
 * the window through UiBridge signals delivered as queued connections, and through custom events
 * posted to the window and sorted in customEvent. With a tray, closing only hides the window.
 * Quitting or destroying the window runs _shutdown once, which stops the services in a fixed order
 * and joins worker threads before any remaining panels are deleted.
 */
#include "app/ui/main_window.hpp"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include "app/controller/engine/peer_locator.hpp"
#include "app/controller/widgets/engine_retirement.hpp"
#include "app/controller/widgets/remote_screen.hpp"
#include "app/core/constants.hpp"
#include "app/core/host_info.hpp"
#include "app/core/host_settings.hpp"
#include "app/core/paths.hpp"
#include "app/core/random_pin.hpp"
#include "app/host/discovery.hpp"
#include "app/host/host_service.hpp"
#include "app/ui/custom_events.hpp"
#include "app/ui/dashboard_page.hpp"
#include "app/ui/keyring_prompt.hpp"
#include "app/ui/login_page.hpp"
#include "app/ui/owner_access_window.hpp"
#include "app/ui/sessions_page.hpp"
#include "app/ui/tray_menu.hpp"
#include "app/ui/ui_bridge.hpp"
#include "app/ui/ui_text.hpp"
#include "app/ui/updates_controller.hpp"
#include "internet/host_tunnels.hpp"
#include "internet/relay_client.hpp"
#include "platform/autostart.hpp"
#include "platform/platform.hpp"
#include "protocol/diagnostic_log.hpp"
#include "security/identity_protection.hpp"
#include "updates/process_launch.hpp"

namespace ondalume {

namespace {

// Loads the same icon file that main sets for the whole application, from the resource folder.
QIcon app_icon() {
    return QIcon(QString::fromStdString(resource_path("assets/ondalume.ico").string()));
}

}  // namespace

// The numbered steps depend on each other's order: the identity comes before the services that use
// its keys, the bridge before the services that send events through it, the services before the
// pages that read their state, and start-up only after everything is wired. The role comes from
// the options when one is given, else from the build.
MainWindow::MainWindow(MainWindowOptions options, QWidget* parent)
    : QMainWindow(parent),
      options_(std::move(options)),
      role_(options_.role ? *options_.role : build_role()) {
    // 1. The frame.
    setWindowTitle(QStringLiteral("Ondalume - Suporte Remoto"));
    setWindowIcon(app_icon());
    resize(1180, 780);
    setMinimumSize(980, 680);

    // 2-3. Identity, pinned peers, the first temporary code.
    _load_identity();
    computer_id_ = identity_.device_id;
    // A new temporary code is drawn at every start. The host service and the dashboard are both
    // given this value.
    current_pin_ = random_pin();

    // 4-5. Recents and the session bookkeeping start empty; the sessions page fills them.

    // 6-7. The bridge and the clipboard watch.
    bridge_ = new UiBridge(this);
    _connect_bridge();
    last_clipboard_received_.reset();
    last_clipboard_sent_.reset();
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this,
            &MainWindow::_local_clipboard_changed);

    // 8. The tray.
    quitting_ = false;
    _build_tray();

    // 9. Notices and code changes (the updater connects its own when it is made).
    connect(bridge_, &UiBridge::notify, this, &MainWindow::_notify, Qt::QueuedConnection);
    connect(bridge_, &UiBridge::pin_changed, this, &MainWindow::set_new_code, Qt::QueuedConnection);

    // 10-11. The services and their access-log wiring.
    _create_services();

    // 12. Shell and pages (they read the services' state).
    _build_ui();

    // 13. Start: discovery, host listener, relay.
    if (discovery_) {
        // discovery_ exists only when options_.discovery asked for it; the host and relay are
        // always made.
        discovery_->start();
    }
    host_->start();
    relay_->start();

    // 14-15.
    _install_shortcuts();
    updates_->schedule();
}

// _shutdown does nothing if closeEvent already ran it. Deleting through data() is harmless for
// panels whose QPointer has already become null.
MainWindow::~MainWindow() {
    _shutdown();
    // Panels that were finished but not yet deleted, and any left over, go now, so that none of
    // their callbacks can run once the services are gone.
    for (auto& panel : all_panels_) {
        delete panel.data();
    }
    all_panels_.clear();
}

void MainWindow::_load_identity() {
    // The same rule main uses: the folder from the options if one is given, else the application's
    // data folder.
    data_dir_ = options_.data_dir.empty() ? app_data_dir() : options_.data_dir;
    // The folder holds who this account deals with and pictures of their screens: owner only,
    // also for installations that older versions left readable.
    prepare_data_dir(data_dir_);
    // Injected secrets open the identity directly. Otherwise the protected path is used: it may
    // ask the person through the keyring prompt and also seals the writable relay config.
    if (options_.secrets) {
        identity_ = load_or_create_identity(data_dir_, options_.secrets);
    } else {
        ProtectedIdentityOptions protection;
        protection.data_dir = data_dir_;
        protection.key_file =
            options_.key_file.empty() ? default_key_file_path() : options_.key_file;
        protection.other_sealed_files = {_writable_relay_config()};
        protection.ask = options_.keyring_prompt ? options_.keyring_prompt : ask_keyring_choice;
        identity_ = open_protected_identity(protection);
    }
    known_peers_ = load_known_peers(data_dir_);
}

std::filesystem::path MainWindow::_writable_relay_config() const {
    // The identity protection and the relay client both get their path from here, so they always
    // agree on which file is sealed and used.
    return options_.writable_relay_config.empty() ? data_dir_ / RELAY_CONFIG_FILE
                                                  : options_.writable_relay_config;
}

void MainWindow::_connect_bridge() {
    const auto queued = Qt::QueuedConnection;
    connect(bridge_, &UiBridge::host_status, this, &MainWindow::set_lan_status, queued);
    connect(bridge_, &UiBridge::internet_status, this, &MainWindow::set_internet_status, queued);
    connect(bridge_, &UiBridge::host_connections, this, &MainWindow::set_incoming_count, queued);
    connect(bridge_, &UiBridge::ask_accept, this, &MainWindow::_ask_accept_ui, queued);
    // Only the token is passed on; the two other strings of the signal are dropped.
    connect(
        bridge_, &UiBridge::host_session_started, this,
        [this](const QString& token, const QString&, const QString&) {
            _host_session_started(token);
        },
        queued);
    connect(bridge_, &UiBridge::host_session_ended, this, &MainWindow::_host_session_ended, queued);
    connect(bridge_, &UiBridge::host_session_waiting, this, &MainWindow::_host_session_waiting,
            queued);
    connect(bridge_, &UiBridge::chat_received, this, &MainWindow::_chat_received, queued);
    connect(bridge_, &UiBridge::clipboard_received, this, &MainWindow::_clipboard_received, queued);
    connect(bridge_, &UiBridge::ask_file, this, &MainWindow::_ask_file_ui, queued);
}

void MainWindow::_create_services() {
    const BuildRole role = role_;

    if (options_.discovery) {
        DiscoveryOptions discovery;
        // Only the client role announces itself on the network, and discovery listens and
        // broadcasts on the same port.
        discovery.announce = role == BuildRole::client;
        discovery.listen_port = options_.discovery_port;
        discovery.broadcast_port = options_.discovery_port;
        discovery.bind_address = options_.discovery_bind_address;
        discovery.broadcast_address = options_.broadcast_address;
        discovery.local_ip = local_ip();
        discovery.session_port = options_.tcp_port;
        // A callable rather than a fixed string, so each announcement asks for the current display
        // name.
        discovery.display_name = [role] { return host_display_name(role); };
        discovery_ = std::make_unique<DiscoveryService>(computer_id_, std::move(discovery));
    }

    HostOptions host;
    host.bind_address = options_.bind_address;
    host.port = options_.tcp_port;
    host.display_name = host_display_name(role);
    host.home = options_.home;
    host.clock = options_.host_clock;
    if (options_.capture_factory) {
        host.capture_factory = options_.capture_factory;
    } else {
        // A Wayland desktop's portal may remember the person's choice in its dialog: its token
        // is a host setting. Captures are made per access, after the person allowed it here;
        // the portal's own dialog comes then, never at start-up.
        const std::filesystem::path folder = data_dir_;
        // The folder is captured by value, so the portal grant store's load and save lambdas do
        // not depend on the window.
        set_portal_grant_store(
            {[folder] { return load_portal_restore_token(folder); },
             [folder](const std::string& token) { save_portal_restore_token(folder, token); }});
        host.capture_factory = [] { return make_screen_capture(); };
    }
    if (options_.input) {
        host.input = options_.input;
    } else {
        try {
            // If this throws, host.input stays unset and the host runs without remote input.
            host.input = make_input_injector();
        } catch (const std::exception& error) {
            // No reachable desktop: sessions still run, without remote input.
            log_warning("host", "", std::string("sem controle remoto de entrada: ") + error.what());
        }
    }
    // The host is made before the relay because the relay's tunnel handler is built from *host_.
    host_ = std::make_unique<HostService>(computer_id_, current_pin_, identity_.private_key,
                                          known_peers_, bridge_->host_events(), std::move(host));

    RelayClientOptions relay;
    relay.queue_dir = data_dir_;
    relay.writable_config = _writable_relay_config();
    relay.secrets = identity_.secrets;
    const std::filesystem::path shipped = options_.shipped_relay_config.empty()
                                              ? resource_path(RELAY_CONFIG_FILE)
                                              : options_.shipped_relay_config;
    relay_ = std::make_unique<RelayClient>(
        computer_id_, identity_, host_tunnel_handler(*host_), bridge_->relay_events(), shipped,
        std::string(APP_VERSION), std::string(role_name(role)), std::move(relay));

    // Consent decisions and session events go to the relay's access log.
    RelayClient* log = relay_.get();
    host_->set_audit_callback(
        [log](const std::string& token, bool accepted) { log->record_consent(token, accepted); });
    host_->set_event_callback(
        [log](const std::string& event, const std::string& token, const nlohmann::json& detail) {
            log->record_event(event, token, detail);
        });
    // The relay ended the technician's login; told on one of its threads.
    relay_->set_on_logout([this](const std::string& reason) {
        // Qt takes ownership of the posted event. customEvent then runs _logout on the window's
        // thread with the relay's reason.
        QCoreApplication::postEvent(this, new _LogoutEvent(reason));
    });
    _create_locator();
}

void MainWindow::_build_ui() {
    // The stack holds the dashboard, the sessions page and, in technician builds only, the login
    // page.
    stack_ = new QStackedWidget(this);
    DashboardSetup dashboard;
    dashboard.computer_id = computer_id_;
    dashboard.pin = current_pin_;
    dashboard.technician = is_technician_build();
    dashboard.data_dir = data_dir_;
    dashboard_ = new DashboardPage(std::move(dashboard), this);
    stack_->addWidget(dashboard_);
    sessions_page_ = new SessionsPage(this);
    stack_->addWidget(sessions_page_);
    if (is_technician_build()) {
        login_page_ = new LoginPage(this);
        stack_->addWidget(login_page_);
    }

    auto* root = new QWidget(this);
    root->setObjectName(QStringLiteral("Root"));
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    title_bar_ = _build_title_bar();
    column->addWidget(title_bar_);
    auto* middle = new QHBoxLayout();
    middle->setContentsMargins(0, 0, 0, 0);
    middle->setSpacing(0);
    rail_ = _build_rail();
    middle->addWidget(rail_);
    middle->addWidget(stack_, 1);
    column->addLayout(middle, 1);
    status_bar_ = _build_status_bar();
    column->addWidget(desktop_notice_);
    column->addWidget(status_bar_);
    setCentralWidget(root);

    _wire_pages();

    // Technician builds open on the login page, every other build on the dashboard.
    stack_->setCurrentWidget(login_page_ != nullptr ? static_cast<QWidget*>(login_page_)
                                                    : static_cast<QWidget*>(dashboard_));
    // Sets up the window for the start, when no session is open.
    _sessions_changed(0);
}

void MainWindow::_wire_pages() {
    // The technician link and the enrolment offer reflect the relay's state at the moment the
    // pages are built.
    dashboard_->set_technician_link_enabled(_relay_ready());
    dashboard_->set_enrol_offered(_relay_enabled() && !_device_has_token());
    connect(dashboard_, &DashboardPage::connectRequested, this, [this] { connect_remote(); });
    connect(dashboard_, &DashboardPage::sessionsRequested, this, [this] { show_remote(); });
    connect(dashboard_, &DashboardPage::ownerAccessRequested, this,
            [this] { show_owner_access_windows(); });
    connect(dashboard_, &DashboardPage::technicianLinkClicked, this,
            [this] { _technician_link_clicked(); });
    connect(dashboard_, &DashboardPage::signOutRequested, this, [this] { _technician_sign_out(); });
    connect(dashboard_, &DashboardPage::enrolRequested, this, [this] { _start_enrolment(); });

    _wire_sessions_page();

    if (login_page_ != nullptr) {
        connect(login_page_, &LoginPage::signInRequested, this, &MainWindow::_sign_in);
        connect(login_page_, &LoginPage::passwordChangeRequested, this,
                &MainWindow::_change_password);
    }
}

void MainWindow::_install_shortcuts() {
    // Each shortcut has application scope, so it fires while any window of the program is active,
    // not only this one.
    auto add = [this](const QKeySequence& keys, void (MainWindow::*action)()) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::ApplicationShortcut);
        connect(shortcut, &QShortcut::activated, this, action);
    };
    add(QKeySequence(Qt::Key_F11), &MainWindow::_toggle_fullscreen);
    // F11 and Esc act only while the remote picture does not have the focus (it takes every key
    // but LOCAL_CHORD); the chord works everywhere.
    add(QKeySequence(LOCAL_CHORD), &MainWindow::_toggle_fullscreen);
    add(QKeySequence(Qt::Key_Escape), &MainWindow::_escape_action);
}

// ---- pages ----

void MainWindow::show_dashboard() {
    _leave_fullscreen_if_needed();
    // A technician build without a signed-in technician goes to the login page instead of the
    // dashboard.
    if (is_technician_build() && !technician_signed_in()) {
        show_login(QString());
        return;
    }
    stack_->setCurrentWidget(dashboard_);
    sync_rail();
    dashboard_->focus_connect_form();
}

void MainWindow::show_login(const QString& message) {
    // Builds without a login page ignore the call.
    if (login_page_ == nullptr) {
        return;
    }
    _leave_fullscreen_if_needed();
    login_page_->show_message(message);
    login_page_->set_server_ready(_relay_ready());
    stack_->setCurrentWidget(login_page_);
    // The card is fitted after the stack has laid out the page. Because login_page_ is the timer's
    // context, the call is dropped if the page is destroyed first.
    QTimer::singleShot(0, login_page_, [page = login_page_] { page->fit_card(); });
    sync_rail();
    login_page_->focus_first_field();
}

void MainWindow::show_remote() {
    // With no open session the sessions page would be empty, so the dashboard, or the login page,
    // is shown instead.
    if (open_session_count() == 0) {
        show_dashboard();
        return;
    }
    stack_->setCurrentWidget(sessions_page_);
    sync_rail();
    sessions_page_->focus_current_session();
}

void MainWindow::copy_diagnostics() {
    copy_diagnostics_to_clipboard(computer_id_);
}

int MainWindow::open_session_count() const {
    // Guards against calls made before _build_ui has created the sessions page.
    return sessions_page_ != nullptr ? sessions_page_->open_session_count() : 0;
}

// ---- ending ----

void MainWindow::quit_app() {
    // Setting quitting_ makes the following closeEvent shut the program down instead of hiding it
    // in the tray.
    quitting_ = true;
    close();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // With a tray and no quit request, closing only hides the window, tells the person it is still
    // running, and ignores the event.
    if (tray_ != nullptr && !quitting_) {
        hide();
        tray_->show_running_notice();
        event->ignore();
        return;
    }
    _shutdown();
    event->accept();
    // Needed because main turns off quitting when the last window closes; without it the event
    // loop would keep running.
    QCoreApplication::exit(0);
}

void MainWindow::_shutdown() {
    // Both closeEvent and the destructor call this; the flag lets only the first call do the work.
    if (shut_down_) {
        return;
    }
    shut_down_ = true;
    // Searches, relay tunnels being opened and sessions' reconnectors end at once.
    if (locator_) {
        locator_->stop();
    }
    if (updates_ != nullptr) {
        updates_->stop();
    }
    if (sessions_page_ != nullptr) {
        sessions_page_->disconnect_all();
    }
    // The map is moved out and emptied first, so the loop walks its own copy whatever finish does
    // to owner_windows_.
    auto panels = std::move(owner_windows_);
    owner_windows_.clear();
    for (auto& [token, panel] : panels) {
        if (panel) {
            panel->finish();
        }
    }
    // A portal's sharing dialog may still be open: the thread waiting for its answer lets go.
    abandon_desktop_waits();
    if (host_) {
        // Stopped before the relay, whose pointer the host's audit and event callbacks still hold.
        host_->stop();
    }
    _stop_relay();
    if (discovery_) {
        discovery_->stop();
    }
    if (tray_ != nullptr) {
        tray_->hide();
    }
    // Background tasks and retired engines are joined last, after every service they might read
    // has stopped.
    tasks_.join_all();
    // Engines of closed sessions may still be inside a reconnector that reads the services.
    join_retired_engines();
}

// ---- custom events ----

void MainWindow::customEvent(QEvent* event) {
    const auto type = event->type();
    // Events posted from other threads arrive here on the window's thread; any other type goes to
    // the base class.
    if (type == _LoginResultEvent::TYPE) {
        _login_result(*static_cast<_LoginResultEvent*>(event));
    } else if (type == _LogoutEvent::TYPE) {
        _logout(*static_cast<_LogoutEvent*>(event));
    } else if (type == _OpenSessionEvent::TYPE) {
        _open_session(*static_cast<_OpenSessionEvent*>(event));
    } else if (type == _RelayFallbackEvent::TYPE) {
        _relay_fallback(*static_cast<_RelayFallbackEvent*>(event));
    } else {
        QMainWindow::customEvent(event);
    }
}

}  // namespace ondalume
