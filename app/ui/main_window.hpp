#pragma once
// MainWindow: owns everything for the life of the process — the device identity and pinned
// peers, the bridge from worker threads, the tray icon, the services (discovery, host, relay),
// the owner access panels and every page.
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
#include "app/ui/recents.hpp"
#include "security/identity.hpp"
#include "security/known_peers.hpp"

class QAction;
class QGridLayout;
class QImage;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QSystemTrayIcon;
class QTabWidget;
class QTimer;
class QVBoxLayout;

namespace ondalume {

class Autostart;
struct DebianUpdateOptions;
class WaitCancel;
class DiscoveryService;
class HostService;
class OwnerAccessWindow;
class CancelSignal;
class PeerLocator;
class RelayClient;
class RemoteSession;
struct PeerRecord;
class ResponseRecord;
class UiBridge;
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
    QSystemTrayIcon* tray_icon() const { return tray_; }
    // The period of automatic update checks, or nothing when only the first check runs.
    std::optional<std::chrono::milliseconds> periodic_update_interval() const;
    // How often the "still running in the tray" notice was shown (at most once per run).
    int tray_notices_shown() const { return tray_notices_shown_; }
    // True once the ordered shutdown has run.
    bool has_shut_down() const { return shut_down_; }
    // Whether an access is in progress (updates wait for it to end).
    bool _session_in_progress() const;
    // Open controller sessions (the sessions page).
    int open_session_count() const;
    // Whether a technician is signed in (technician builds).
    bool technician_signed_in() const;

    // Widgets of the bands and the dashboard.
    QStackedWidget* stack() const { return stack_; }
    QWidget* dashboard_page() const { return dashboard_page_; }
    QWidget* remote_page() const { return remote_page_; }
    QWidget* login_page() const { return login_page_; }
    QLabel* lan_badge() const { return lan_badge_; }
    QLabel* internet_badge() const { return internet_badge_; }
    QLabel* activity_label() const { return activity_label_; }
    QLabel* id_value() const { return id_value_; }
    QLabel* pin_value() const { return pin_value_; }
    QPushButton* copy_id_button() const { return copy_id_button_; }
    QPushButton* copy_pin_button() const { return copy_pin_button_; }
    QWidget* incoming_banner() const { return incoming_banner_; }
    QLabel* incoming_label() const { return incoming_label_; }
    QWidget* sessions_banner() const { return sessions_banner_; }
    QWidget* banner_gap() const { return banner_gap_; }
    QWidget* banner_spacer() const { return banner_spacer_; }
    QWidget* connect_card() const { return connect_card_; }
    QWidget* rail() const { return rail_; }
    QWidget* status_bar_band() const { return status_bar_; }
    QPushButton* rail_dashboard_button() const { return rail_dashboard_button_; }
    QPushButton* rail_sessions_button() const { return rail_sessions_button_; }
    QPushButton* update_button() const { return update_button_; }
    QPushButton* rollback_button() const { return rollback_button_; }
    QPushButton* enrol_link() const { return enrol_link_; }
    QPushButton* technician_signin_link() const { return technician_signin_link_; }
    // The account menu the link opens while a technician is signed in (null before the first).
    QMenu* technician_menu() const { return technician_menu_; }
    QAction* autostart_action() const { return autostart_action_; }

    // The connect form and the sessions page.
    QLineEdit* remote_id_field() const { return remote_id_field_; }
    QLineEdit* remote_pin_field() const { return remote_pin_field_; }
    QPushButton* connect_button() const { return connect_button_; }
    QLabel* connect_hint() const { return connect_hint_; }
    QLabel* session_count_label() const { return session_count_label_; }
    QPushButton* tabs_mode_button() const { return tabs_mode_button_; }
    QPushButton* split_mode_button() const { return split_mode_button_; }
    QPushButton* fullscreen_button() const { return fullscreen_button_; }
    QWidget* sessions_header() const { return sessions_header_; }
    QTabWidget* session_tabs() const { return session_tabs_; }
    QWidget* split_page() const { return split_page_; }
    QGridLayout* split_grid() const { return split_grid_; }
    // Open controller sessions in display order, with their titles and states.
    const std::vector<RemoteSession*>& sessions() const { return sessions_; }
    QString session_title(RemoteSession* session) const;
    QString session_state(RemoteSession* session) const;
    // "tabs" or "split".
    const QString& session_view_mode() const { return session_view_mode_; }
    bool immersive() const { return immersive_; }

    // Technician sign-in (login page; null in client builds).
    QLineEdit* login_user_field() const { return login_user_field_; }
    QLineEdit* login_password_field() const { return login_password_field_; }
    QLineEdit* login_mfa_field() const { return login_mfa_field_; }
    QLineEdit* login_new_password_field() const { return login_new_password_field_; }
    QLineEdit* login_repeat_field() const { return login_repeat_field_; }
    QPushButton* login_button() const { return login_button_; }
    QLabel* login_status() const { return login_status_; }
    QLabel* login_server_label() const { return login_server_label_; }
    QWidget* login_card() const { return login_card_; }
    // Whether the page asks for the definitive password.
    bool login_change_mode() const { return login_change_mode_; }

    // Recent accesses, newest first (recent.json), and their thumbnail folder.
    const std::vector<RecentEntry>& recents() const { return recents_; }
    std::filesystem::path recent_previews_folder() const;
    // An access to this computer began: it goes to the head of the list.
    void remember_access(const std::string& computer_id, const QString& name);
    // "Usar este ID": the ID into the connect form, the code field cleared and focused.
    void use_recent(const std::string& computer_id);
    // Makes the computer's thumbnail from a picture of its screen.
    void _update_recent_preview(const std::string& computer_id, const QImage& image);

    // ---- slots of the bands (driven by UiBridge) ----
    void set_lan_status(const QString& text, bool online);
    void set_internet_status(const QString& text, bool online);
    void set_incoming_count(int count);
    void set_new_code(const QString& code);
    void set_update_status(const QString& text);
    void sync_rail();
    void refresh_rail_user();
    void update_banner_spacer();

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
    QWidget* _build_title_bar();
    QWidget* _build_rail();
    QWidget* _build_status_bar();
    // A vertically scrolling page (what the stack shows) whose "Main" widget holds `column`.
    QScrollArea* _scroll_page(QVBoxLayout*& column);
    QWidget* _build_dashboard();
    QWidget* _build_connect_card();
    QWidget* _build_recents_area();
    QWidget* _build_remote_page();
    QWidget* _build_login_page();
    QPushButton* _rail_button(const QString& label, const QString& kind);
    void _install_shortcuts();
    void _schedule_update_checks();

    // Bands and dashboard.
    void _copy_value(QPushButton* button, const QString& value, const QString& label);
    void _set_rail_button_on(QPushButton* button, bool on);

    // Owner access (host side).
    void _ask_accept_ui(const QString& controller_label, const QString& origin,
                        const QString& session_token, std::shared_ptr<ResponseRecord> record);
    void _host_session_started(const QString& session_token);
    void _host_session_ended(const QString& session_token);
    void _host_session_waiting(const QString& session_token);
    void _chat_received(const QString& session_token, const QString& text);
    void _clipboard_received(const QString& text);
    void _local_clipboard_changed();
    void _ask_file_ui(std::shared_ptr<ResponseRecord> record);
    void _notify(const QString& title, const QString& message);

    // Tray and autostart.
    void _build_tray();
    void _tray_activated(int reason);
    void _restore_from_tray();

public:
    // "Copiar diagnóstico": the program's version and ID and the newest lines of the
    // diagnostic log, for a support call.
    void copy_diagnostics();

private:
    void _toggle_autostart(bool on);
    void _show_tray_notice();

    // Updates.
    void _manual_update_check();
    void _automatic_update_check();
    void _start_update_check(bool manual);
    void _offer_update(const QString& installer_path, const QString& version);
    void _offer_download(const QString& version, const QString& installer_url);
    void _rollback();
    void _quit_for_installer();
    // Installs a downloaded, verified package through the privilege prompt, in the background.
    void _install_debian_package(const QString& package, const QString& version);
    // Where Debian updates are kept and which keys their manifests must verify with.
    DebianUpdateOptions _debian_update_options() const;
    // Whether "Restaurar versão anterior" has a verified previous version to go back to.
    bool _rollback_offered() const;

    // Sessions page (controller sessions, connect form, full screen).
    // Reads the connect form's ID and code fields and starts the search for that computer.
    void connect_remote();
    void _wire_connect_form();
    void _format_remote_id(const QString& text);
    void _format_remote_pin(const QString& text);
    void _set_field_invalid(QLineEdit* field, bool invalid);
    void _show_connect_hint(const QString& text, bool error);
    // The button back to "Conectar" and the default hint.
    void _reset_connect_form();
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
    void _update_session_ui();
    // Gives the clipboard to the session the technician works in (current tab, or in the split
    // view the tile holding the focus) and takes it from every other.
    void _select_clipboard_session();
    void _focus_current_session();
    void _disconnect_all_sessions();
    void _open_session(_OpenSessionEvent& event);
    void _relay_fallback(_RelayFallbackEvent& event);
    QString _session_tab_text(RemoteSession* session) const;
    void _refresh_session_tab(RemoteSession* session);
    void _add_session_tab(RemoteSession* session);
    void _session_connected(RemoteSession* session, const QString& title);
    void _session_state_changed(RemoteSession* session, const QString& state);
    void _close_tab(int index);
    void _close_session_widget(RemoteSession* session);
    void _set_session_view(const QString& mode);
    void _sync_view_buttons();
    void _refresh_split_layout();
    void _clear_split_grid();
    void _current_session_changed(int index);
    void _set_immersive(bool on);
    void _toggle_fullscreen();
    void _leave_fullscreen();
    void _leave_fullscreen_if_needed();
    void _escape_action();

    // Technician sign-in (login page).
    // The main button and Return: the action of the current mode.
    void _login_submit();
    void _login_action();
    void _change_password_action();
    void _set_login_change_mode(bool on);
    void _fit_login_card();
    void _login_result(_LoginResultEvent& event);
    void _logout(_LogoutEvent& event);
    void _technician_sign_out();
    // Signed out: the login page. Signed in: the account menu (name, "Sair do técnico").
    void _technician_link_clicked();
    QString _technician_label() const;
    void _start_enrolment();

    // Recent accesses.
    // A session reached its host: the sessions page calls this once per session. Remembers the
    // access and makes the session's first picture the row's thumbnail.
    void _recent_access_opened(const QString& computer_id, const QString& label,
                               RemoteSession* session);
    // Loads recent.json and prunes the thumbnails once (the first list build does it).
    void _load_recents();
    std::vector<std::string> _recent_ids() const;
    void _refresh_recents();
    void _clear_recents();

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
    bool tray_notice_shown_ = false;
    int tray_notices_shown_ = 0;
    bool shut_down_ = false;
    int incoming_count_ = 0;
    std::optional<std::pair<QString, QString>> pending_update_;  // installer path, version
    // Cancelled when the window shuts down: an install waiting for the administrator prompt or
    // apt-get is then left to finish by itself instead of holding up quitting.
    std::shared_ptr<WaitCancel> update_waits_;
    QString session_view_mode_ = QStringLiteral("tabs");

    std::map<QString, QPointer<OwnerAccessWindow>> owner_windows_;
    // Every panel made, until it is deleted (the map drops finished ones at once).
    std::vector<QPointer<OwnerAccessWindow>> all_panels_;

    // Tray.
    QSystemTrayIcon* tray_ = nullptr;
    QAction* autostart_action_ = nullptr;
    std::unique_ptr<Autostart> autostart_;

    // Services, destroyed in the reverse order: the workers first, then the relay (whose tunnel
    // threads run host sessions), the host, discovery; the bridge (a child object) after all.
    std::unique_ptr<DiscoveryService> discovery_;
    std::unique_ptr<HostService> host_;
    std::unique_ptr<RelayClient> relay_;
    std::unique_ptr<PeerLocator> locator_;  // uses discovery, the relay and the known peers
    BackgroundTasks tasks_;

    // Shell.
    QStackedWidget* stack_ = nullptr;
    QWidget* dashboard_page_ = nullptr;
    QWidget* remote_page_ = nullptr;
    QWidget* login_page_ = nullptr;
    QWidget* title_bar_ = nullptr;
    QWidget* rail_ = nullptr;
    QWidget* status_bar_ = nullptr;

    // Title bar, rail, status bar.
    QLabel* lan_badge_ = nullptr;
    QLabel* internet_badge_ = nullptr;
    QPushButton* rail_dashboard_button_ = nullptr;
    QPushButton* rail_sessions_button_ = nullptr;
    QLabel* rail_avatar_ = nullptr;
    QLabel* rail_user_name_ = nullptr;
    QLabel* rail_user_meta_ = nullptr;
    QPushButton* technician_signout_button_ = nullptr;
    QLabel* activity_label_ = nullptr;
    QPushButton* update_button_ = nullptr;
    QPushButton* rollback_button_ = nullptr;

    // Dashboard.
    QWidget* incoming_banner_ = nullptr;
    QLabel* incoming_label_ = nullptr;
    QPushButton* owner_access_button_ = nullptr;
    QWidget* sessions_banner_ = nullptr;
    QLabel* sessions_banner_title_ = nullptr;
    QWidget* banner_gap_ = nullptr;
    QWidget* banner_spacer_ = nullptr;
    QLabel* id_value_ = nullptr;
    QLabel* pin_value_ = nullptr;
    QPushButton* copy_id_button_ = nullptr;
    QPushButton* copy_pin_button_ = nullptr;
    QWidget* connect_card_ = nullptr;
    QLineEdit* remote_id_field_ = nullptr;
    QLineEdit* remote_pin_field_ = nullptr;
    QPushButton* connect_button_ = nullptr;
    QLabel* connect_hint_ = nullptr;
    QPushButton* technician_signin_link_ = nullptr;
    QMenu* technician_menu_ = nullptr;
    QPushButton* enrol_link_ = nullptr;
    QWidget* recents_area_ = nullptr;
    QVBoxLayout* recent_list_layout_ = nullptr;
    // Recent accesses.
    std::vector<RecentEntry> recents_;
    bool recents_loaded_ = false;
    QPushButton* recents_clear_button_ = nullptr;

    // Remote page (sessions) and login page.
    QLabel* session_count_label_ = nullptr;
    QPushButton* fullscreen_button_ = nullptr;
    QWidget* sessions_header_ = nullptr;
    QPushButton* tabs_mode_button_ = nullptr;
    QPushButton* split_mode_button_ = nullptr;
    QStackedWidget* session_views_ = nullptr;
    QTabWidget* session_tabs_ = nullptr;
    QWidget* split_page_ = nullptr;
    QGridLayout* split_grid_ = nullptr;
    std::vector<RemoteSession*> sessions_;
    std::map<RemoteSession*, QString> session_titles_;
    std::map<RemoteSession*, QString> session_states_;
    RemoteSession* last_tab_session_ = nullptr;
    RemoteSession* clipboard_session_ = nullptr;  // compared only; may name a closed session
    bool immersive_ = false;
    QLineEdit* login_user_field_ = nullptr;
    QLineEdit* login_password_field_ = nullptr;
    QPushButton* login_button_ = nullptr;
    QLabel* login_status_ = nullptr;
    QLabel* login_server_label_ = nullptr;
    // Technician sign-in.
    QWidget* login_card_ = nullptr;
    QLineEdit* login_mfa_field_ = nullptr;
    QWidget* login_change_rows_ = nullptr;
    QLineEdit* login_new_password_field_ = nullptr;
    QLineEdit* login_repeat_field_ = nullptr;
    bool login_change_mode_ = false;

    QTimer* first_update_timer_ = nullptr;
    QTimer* periodic_update_timer_ = nullptr;
};

}  // namespace ondalume
