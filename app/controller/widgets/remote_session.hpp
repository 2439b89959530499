#pragma once
// RemoteSession: the technician's side of one session as a panel for a tab or a tile of the
// split view. It owns the session engine (connection, resumption, pictures, transfers), shows
// the remote screen, and carries the session's toolbar, chat, clipboard synchronisation,
// reconnect banner, status line, transfer progress and the full-screen overlay bar.
//
// The engine starts connecting at construction. Everything it learns arrives through a
// SessionBridge as queued signals on the GUI thread; everything the technician does goes out
// through the engine's GUI-thread calls (which never block beyond one frame's send).
//
// For the main window:
//   - signals titleChanged (host name, once connected), stateChanged ("connected", "failed",
//     "disconnected"), closed (after disconnect(); the window removes and deletes the widget),
//     previewReady (host ID and the first picture, once per widget) and
//     fullscreenExitRequested (the overlay's exit button);
//   - set_immersive (full screen) and set_compact_mode (split view), independent flags; a
//     compact tile folds the status line into a transfer line and offers no chat;
//   - disconnect() for the tab's close button; last_image() for the recent preview.
//
// Choices shared by all sessions (view mode, quality preset) are read from and written to the
// per-user settings store. Destroying the widget ends the session (like disconnect(), without
// `closed`) and hands the engine to a background thread that waits for its worker, so the GUI
// never waits for a connect or a reconnect in progress.
//
// GUI thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "app/controller/engine/session_engine.hpp"
#include "app/controller/widgets/move_throttle.hpp"
#include "app/controller/widgets/remote_file_browser.hpp"
#include "security/identity.hpp"

class QComboBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTextEdit;
class QTimer;
class QVBoxLayout;

namespace ondalume {

class RemoteScreen;
class SessionBridge;

class RemoteSession : public QWidget {
    Q_OBJECT

public:
    // peer: where to connect (a relay record carries its open tunnel); host_id: the host's
    // 9-digit ID; pin: the temporary code; identity: this device; controller_name: the
    // technician's name ("Ondalume" when empty); callbacks: access log, key pinning and the
    // reconnector, each optional; options: clock, home folder and timings (tests). The stored
    // quality choice replaces options.quality_preset.
    RemoteSession(PeerRecord peer, const std::string& host_id, const std::string& pin,
                  const DeviceIdentity& identity, const std::string& controller_name,
                  SessionCallbacks callbacks = {}, SessionOptions options = {},
                  QWidget* parent = nullptr);
    ~RemoteSession() override;

    // ---- for the main window ----

    void set_immersive(bool on);
    void set_compact_mode(bool on);
    bool immersive() const { return immersive_; }
    bool compact_mode() const { return compact_; }

    QString host_id() const { return sid_; }
    // The host's display name (the peer's name until the host tells its own).
    QString title() const { return title_; }
    // "connecting", "connected", "failed" or "disconnected".
    QString state() const { return state_; }
    // The last picture shown (null before the first one).
    QImage last_image() const { return last_image_; }

    // Ends the session (also the "Fechar aba" button after it failed or ended) and emits
    // closed. Hides QObject::disconnect inside this class on purpose: call QObject::disconnect
    // explicitly for signal connections.
    void disconnect();

    // ---- session actions ----

    void select_monitor(int monitor_id);
    void set_view_mode(const QString& mode);
    void set_quality_preset(const QString& preset);
    // "Enviar arquivo": a file dialog whose choice goes to send_files.
    void choose_files();
    void send_files(const QStringList& paths);
    // "Receber arquivo": the remote file browser, or with an older host a request that the
    // person there picks a file.
    void request_file();
    void open_file_browser();
    void start_clipboard_sync();
    void stop_clipboard_sync();
    // Only the session the technician is working in takes part in the clipboard: its computer
    // gets what the technician copies, and what is copied there reaches the technician's
    // clipboard; a session in the background does neither (its computer's copies are dropped),
    // so text from one customer never reaches another. The main window selects the session of
    // the current tab, or in the split view the one holding the keyboard focus. A session on
    // its own (no main window) is selected.
    void set_clipboard_selected(bool selected) { clipboard_selected_ = selected; }
    bool clipboard_selected() const { return clipboard_selected_; }

    // ---- panel state (tests and the main window may read it) ----

    SessionEngine& engine() { return *engine_; }
    RemoteScreen* screen() const { return screen_; }
    RemoteFileBrowser* file_browser() const { return browser_; }
    QString view_mode() const { return view_mode_; }
    int chat_unread() const { return chat_unread_; }
    bool clipboard_watching() const { return clipboard_watching_; }
    QString status_text() const;
    // The title as the session writes it (the toolbar shows it elided when space is short).
    QString title_text() const;
    // The transfer line of a split-view tile: the transfer's status and percent while it runs,
    // its last status for a few seconds after it ended, then empty.
    QString transfer_text() const;
    QLabel* transfer_line() const { return transfer_line_; }
    QComboBox* view_list() const { return view_list_; }
    QComboBox* quality_list() const { return quality_list_; }
    QWidget* toolbar() const { return toolbar_; }
    QPushButton* chat_toggle() const { return chat_toggle_; }
    QPushButton* disconnect_button() const { return disconnect_button_; }
    QPushButton* send_button() const { return send_button_; }
    QPushButton* receive_button() const { return receive_button_; }
    QLabel* reconnect_banner() const { return banner_; }
    QWidget* monitor_bar() const { return monitor_bar_; }
    QWidget* chat_panel() const { return chat_panel_; }
    QTextEdit* chat_log() const { return chat_log_; }
    QLineEdit* chat_input() const { return chat_input_; }
    QFrame* overlay() const { return overlay_; }
    QComboBox* overlay_monitors() const { return overlay_monitors_; }
    QProgressBar* progress_bar() const { return progress_; }

signals:
    void titleChanged(const QString& title);
    void stateChanged(const QString& state);
    void closed(ondalume::RemoteSession* session);
    void previewReady(const QString& host_id, const QImage& image);
    void fullscreenExitRequested();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _build_panel(const QString& peer_name);
    QWidget* _build_toolbar(const QString& peer_name);
    QWidget* _build_chat_panel();
    QFrame* _build_overlay(const QString& peer_name);
    void _wire_screen();
    void _wire_bridge();

    // Bridge reactions.
    void _on_connected(const QString& host_name, const QString& address);
    void _on_monitors_changed(const std::vector<MonitorRecord>& monitors, int selected);
    void _on_failed(const QString& message);
    void _on_frame(const QImage& image);
    void _on_status(const QString& text);
    void _on_notify(const QString& title, const QString& text);
    void _on_disconnected();
    void _on_progress(int percent);
    void _refresh_transfer_line();
    void _fit_transfer_line();
    void _set_title_text(const QString& text);
    void _fit_title();
    void _on_reconnecting(bool active, const QString& text);
    void _on_chat(const QString& text);
    void _on_clipboard(const QString& text);
    void _on_dir_listing(const DirListing& listing);
    void _on_dir_error(const QString& message);

    void _draw_frame();
    void _rebuild_monitor_bar();
    void _set_state(const QString& state);
    void _set_file_buttons(bool enabled);
    void _warn_not_connected();

    void _mouse_move(int x, int y);
    void _mouse_button(int x, int y, const QString& button, bool pressed);

    void _toggle_chat(bool on);
    void _refresh_chat_toggle();
    void _log_chat(const QString& sender, const QString& text);
    void _send_chat();
    void _local_clipboard_changed();

    void _apply_look();
    void _show_overlay();
    void _place_overlay();
    void _overlay_timeout();

    // Fixed at construction.
    const QString sid_;
    std::unique_ptr<SessionBridge> bridge_;
    std::unique_ptr<SessionEngine> engine_;
    std::unique_ptr<MoveThrottle> throttle_;

    // Session state seen by the panel.
    QString title_;
    QString state_ = QStringLiteral("connecting");
    QImage last_image_;
    std::vector<MonitorRecord> monitors_;
    int current_monitor_ = 1;
    QString view_mode_;
    bool immersive_ = false;
    bool compact_ = false;
    bool drawing_ = false;
    int chat_unread_ = 0;
    std::optional<QString> clipboard_from_host_;
    std::optional<QString> clipboard_sent_;
    bool clipboard_watching_ = false;
    bool clipboard_selected_ = true;
    QMetaObject::Connection clipboard_connection_;
    QPointer<RemoteFileBrowser> browser_;

    // Widgets (owned by Qt's parent tree).
    QVBoxLayout* layout_ = nullptr;
    QWidget* toolbar_ = nullptr;
    QLabel* title_label_ = nullptr;
    QString title_text_;
    QLabel* view_label_ = nullptr;
    QLabel* quality_label_ = nullptr;
    QLabel* transfer_line_ = nullptr;
    QString transfer_text_;
    int transfer_percent_ = -1;  // -1: no transfer running
    QTimer* transfer_linger_ = nullptr;
    QWidget* monitor_bar_ = nullptr;
    QHBoxLayout* monitor_layout_ = nullptr;
    QPushButton* chat_toggle_ = nullptr;
    QComboBox* view_list_ = nullptr;
    QComboBox* quality_list_ = nullptr;
    QPushButton* send_button_ = nullptr;
    QPushButton* receive_button_ = nullptr;
    QPushButton* disconnect_button_ = nullptr;
    QLabel* banner_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    RemoteScreen* screen_ = nullptr;
    QWidget* chat_panel_ = nullptr;
    QTextEdit* chat_log_ = nullptr;
    QLineEdit* chat_input_ = nullptr;
    QWidget* bottom_ = nullptr;
    QLabel* status_label_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QFrame* overlay_ = nullptr;
    QLabel* overlay_title_ = nullptr;
    QComboBox* overlay_monitors_ = nullptr;
    QPushButton* overlay_chat_ = nullptr;
    QTimer* overlay_timer_ = nullptr;
};

}  // namespace ondalume
