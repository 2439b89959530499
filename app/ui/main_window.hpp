#pragma once
// MainWindow: owns everything for the life of the process — the device identity and pinned
// peers, the bridge from worker threads, the services (discovery, host, relay), the owner access
// panels — and the frame around the pages: the title bar with the LAN and internet badges, the
// rail, the status bar and the page stack. The pages (DashboardPage, SessionsPage, LoginPage),
// the tray (TrayMenu) and the updates (UpdatesController) own their widgets; the window tells
// them what the services report and answers their requests (signals), and it runs what reaches
// the network: connecting (main_window_connect.cpp), signing in, the host's side of an access.
//
// Construction order (later steps rely on earlier ones): identity and known peers, the first
// temporary code, the bridge and its connections, the clipboard watch, the tray, the services,
// their access-log wiring, the window shell and pages, then the services are started
// (discovery, host listener, relay), the application-wide shortcuts installed and the update
// checks scheduled. Any failure while loading the identity or the peers throws out of the
// constructor; main() turns that into the security failure box.
//
// Closing the window only hides it while a tray icon exists; "Sair" (quit_app) shuts down in
// order: controller sessions, owner panels, the host (every controller is told "session_ended"
// "app_closed"), up to 3 s to deliver the access log, the relay, discovery; then the event loop
// ends with status 0.
//
// Threads: GUI thread only. Workers reach it through UiBridge signals (queued) and the custom
// events of custom_events.hpp (posted).

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <nlohmann/json.hpp>

#include "app/core/build_role.hpp"
#include "app/ui/background_tasks.hpp"
#include "app/ui/main_window_options.hpp"
#include "security/identity.hpp"
#include "security/known_peers.hpp"

class QLabel;
class QPushButton;
class QStackedWidget;

namespace ondalume {

class DashboardPage;
class DiscoveryService;
class HostService;
class OwnerAccessWindow;
class CancelSignal;
class PeerLocator;
class RelayClient;
class RemoteSession;
struct PeerRecord;
class ResponseRecord;
class LoginPage;
class SessionsPage;
class TrayMenu;
class UiBridge;
class UpdatesController;
class _LoginResultEvent;
class _LogoutEvent;
class _OpenSessionEvent;
class _RelayFallbackEvent;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(MainWindowOptions options = {}, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Page switching.
    void show_dashboard();
    void show_login(const QString& message = {});
    void show_remote();
    // The only way to end the program from the tray menu.
    void quit_app();
    // Every owner access panel restored from minimised and raised ("Ver acesso ativo").
    void show_owner_access_windows();
    // "Copiar diagnóstico": the program's version and ID and the newest lines of the
    // diagnostic log, for a support call.
    void copy_diagnostics();

    // ---- state that the pages and tests read ----
    BuildRole role() const { return role_; }
    bool is_technician_build() const { return role_ == BuildRole::technician; }
    const std::string& computer_id() const { return computer_id_; }
    const std::string& current_pin() const { return current_pin_; }
    const DeviceIdentity& identity() const { return identity_; }
    std::shared_ptr<KnownPeers> known_peers() const { return known_peers_; }
    UiBridge& bridge() { return *bridge_; }
    HostService& host() { return *host_; }
    DiscoveryService* discovery() { return discovery_.get(); }
    RelayClient& relay() { return *relay_; }
    int incoming_count() const { return incoming_count_; }
    const std::map<QString, QPointer<OwnerAccessWindow>>& owner_windows() const {
        return owner_windows_;
    }
    // True once the ordered shutdown has run.
    bool has_shut_down() const { return shut_down_; }
    // Whether an access is in progress (updates wait for it to end).
    bool _session_in_progress() const;
    // Open controller sessions (the sessions page).
    int open_session_count() const;
    // Whether a technician is signed in (technician builds).
    bool technician_signed_in() const;

    // ---- the pages and parts (each owns its widgets) ----
    DashboardPage* dashboard() const { return dashboard_; }
    SessionsPage* sessions_page() const { return sessions_page_; }
    // Null in client builds.
    LoginPage* login_page() const { return login_page_; }
    // Null where no system tray exists or the options turned it off.
    TrayMenu* tray() const { return tray_; }
    UpdatesController* updates() const { return updates_; }

    // ---- the frame ----
    QStackedWidget* stack() const { return stack_; }
    QWidget* title_bar() const { return title_bar_; }
    QLabel* lan_badge() const { return lan_badge_; }
    QLabel* internet_badge() const { return internet_badge_; }
    QLabel* activity_label() const { return activity_label_; }
    QLabel* desktop_label() const { return desktop_label_; }
    // What this desktop cannot offer, in plain words above the status bar; hidden when nothing.
    QLabel* desktop_notice() const { return desktop_notice_; }
    QWidget* rail() const { return rail_; }
    QWidget* status_bar_band() const { return status_bar_; }
    QPushButton* rail_dashboard_button() const { return rail_dashboard_button_; }
    QPushButton* rail_sessions_button() const { return rail_sessions_button_; }

    // ---- slots of the bands (driven by UiBridge) ----
    void set_lan_status(const QString& text, bool online);
    void set_internet_status(const QString& text, bool online);
    void set_incoming_count(int count);
    void set_new_code(const QString& code);
    // The rail's buttons follow the page shown; the rail and the status bar are hidden on the
    // login page and, with the title bar, in full screen.
    void sync_rail();
    void refresh_rail_user();

protected:
    void closeEvent(QCloseEvent* event) override;
    // The full-screen look follows the window's real state, whoever changed it.
    void changeEvent(QEvent* event) override;
    void customEvent(QEvent* event) override;

private:
    // Construction steps.
    void _load_identity();
    // The data folder's relay_config.json unless the options name another.
    std::filesystem::path _writable_relay_config() const;
    void _connect_bridge();
    void _create_services();
    void _build_ui();
    void _wire_pages();
    // (main_window_sessions.cpp: the page's signals carry RemoteSession, whose header cannot
    // share a translation unit with the core's constants.)
    void _wire_sessions_page();
    QWidget* _build_title_bar();
    QWidget* _build_rail();
    QWidget* _build_status_bar();
    QPushButton* _rail_button(const QString& label, const QString& kind);
    void _set_rail_button_on(QPushButton* button, bool on);
    void _install_shortcuts();

    // Owner access (host side).
    void _ask_accept_ui(const QString& controller_label, const QString& origin,
                        const QString& session_token, std::shared_ptr<ResponseRecord> record);
    void _host_session_started(const QString& session_token);
    void _host_session_ended(const QString& session_token);
    void _host_session_waiting(const QString& session_token);
    // While an owner's question box is open, or a panel's layer surface holds the person's
    // keyboard, technicians' key presses are dropped; called when either changes. (Which
    // window has the keyboard is not asked: the toolkit learns of a change up to a few hundred
    // milliseconds late, and the technician's typing into a window the person just chose would
    // be lost. The panel's buttons take no keys.)
    void _update_owner_keyboard();
    void _chat_received(const QString& session_token, const QString& text);
    void _clipboard_received(const QString& text);
    void _local_clipboard_changed();
    void _ask_file_ui(std::shared_ptr<ResponseRecord> record);
    void _notify(const QString& title, const QString& message);

    // Tray.
    void _build_tray();
    void _restore_from_tray();
    void _quit_for_installer();

    // Connecting (main_window_connect.cpp).
    // Reads the connect form's ID and code fields and starts the search for that computer.
    void connect_remote();
    // The locator over discovery, the relay client and the known-peers store.
    void _create_locator();
    void _locate_peer(const std::string& id, const std::string& pin);
    void _connect_via_relay(const std::string& id, const std::string& pin);
    // Finds the host again for a resume (a session's worker thread).
    std::optional<PeerRecord> _resume_peer(const std::string& id, const std::string& mode,
                                           const CancelSignal& cancel);
    // Pins a host's key under "target:" + ID (a session's worker thread).
    void _remember_peer(const std::string& id, const std::string& public_key,
                        const std::string& label);
    void _open_session(_OpenSessionEvent& event);
    void _relay_fallback(_RelayFallbackEvent& event);

    // The sessions page's reports.
    void _sessions_changed(int count);
    // A session reached its host: the access is remembered and the session's first picture
    // becomes the recent row's thumbnail (its last one when it closes).
    void _recent_access_opened(RemoteSession* session, const QString& title);
    void _set_immersive(bool on);
    void _toggle_fullscreen();
    void _leave_fullscreen();
    void _leave_fullscreen_if_needed();
    void _escape_action();

    // Technician sign-in (main_window_login.cpp).
    void _sign_in(const QString& username, const QString& password, const QString& otp);
    void _change_password(const QString& username, const QString& current, const QString& otp,
                          const QString& fresh);
    void _login_result(_LoginResultEvent& event);
    void _logout(_LogoutEvent& event);
    void _technician_sign_out();
    // Signed out: the login page. Signed in: the account menu (name, "Sair do técnico").
    void _technician_link_clicked();
    QString _technician_label() const;
    void _start_enrolment();

    // Relay client.
    bool _relay_enabled() const;
    bool _relay_ready() const;
    bool _device_has_token() const;
    // The `updates` block of the relay configuration.
    nlohmann::json _update_settings() const;
    void _stop_relay();

    // The ordered stop; runs once.
    void _shutdown();

    MainWindowOptions options_;
    BuildRole role_;
    std::filesystem::path data_dir_;
    DeviceIdentity identity_;
    std::shared_ptr<KnownPeers> known_peers_;
    std::string computer_id_;
    std::string current_pin_;

    UiBridge* bridge_ = nullptr;  // child of this window; outlives the services
    std::optional<QString> last_clipboard_received_;
    std::optional<QString> last_clipboard_sent_;
    bool quitting_ = false;
    bool shut_down_ = false;
    int incoming_count_ = 0;

    std::map<QString, QPointer<OwnerAccessWindow>> owner_windows_;
    // Every panel made, until it is deleted (the map drops finished ones at once).
    std::vector<QPointer<OwnerAccessWindow>> all_panels_;

    TrayMenu* tray_ = nullptr;  // child of this window

    // Services, destroyed in the reverse order: the workers first, then the relay (whose tunnel
    // threads run host sessions), the host, discovery; the bridge (a child object) after all.
    std::unique_ptr<DiscoveryService> discovery_;
    std::unique_ptr<HostService> host_;
    std::unique_ptr<RelayClient> relay_;
    std::unique_ptr<PeerLocator> locator_;  // uses discovery, the relay and the known peers
    BackgroundTasks tasks_;

    // Pages and parts (children of this window).
    DashboardPage* dashboard_ = nullptr;
    SessionsPage* sessions_page_ = nullptr;
    LoginPage* login_page_ = nullptr;
    UpdatesController* updates_ = nullptr;

    // The frame.
    QStackedWidget* stack_ = nullptr;
    QWidget* title_bar_ = nullptr;
    QWidget* rail_ = nullptr;
    QWidget* status_bar_ = nullptr;
    QLabel* lan_badge_ = nullptr;
    QLabel* internet_badge_ = nullptr;
    QPushButton* rail_dashboard_button_ = nullptr;
    QPushButton* rail_sessions_button_ = nullptr;
    QLabel* rail_avatar_ = nullptr;
    QLabel* rail_user_name_ = nullptr;
    QLabel* rail_user_meta_ = nullptr;
    QPushButton* technician_signout_button_ = nullptr;
    QLabel* activity_label_ = nullptr;
    QLabel* desktop_label_ = nullptr;
    QLabel* desktop_notice_ = nullptr;
    // Whether the owner's panel knows its place on the desktop the technician sees (not on a
    // portal desktop whose interface runs on Wayland, nor on a scaled one); where it does not,
    // it publishes no rectangle rather than a wrong one, and the status bar says so.
    bool panel_place_known_ = true;
    // The panels are shown through layer surfaces (a wlroots desktop without sway's IPC).
    bool panel_on_layer_ = false;
};

}  // namespace ondalume
