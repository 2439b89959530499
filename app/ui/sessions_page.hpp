#pragma once
// SessionsPage: "Central de sessões", the technician's open sessions as tabs or as a split
// grid, with the page's header (count, view buttons, "Novo acesso", full screen), the tab
// markers, the clipboard's choice of the session being worked in, and the immersive look of
// full screen.
//
// The page owns its widgets and the session widgets placed in it (it deletes a session once it
// closed). MainWindow opens the sessions (add_session), owns the window's full-screen state and
// its bands, and learns from the signals what changed: the count, a session reaching its host,
// the requests for a new access, full screen and its end.
//
// GUI thread only.

#include <map>
#include <vector>

#include <QString>
#include <QWidget>

class QGridLayout;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTabWidget;

namespace ondalume {

class RemoteSession;

class SessionsPage : public QWidget {
    Q_OBJECT

public:
    explicit SessionsPage(QWidget* parent = nullptr);

    // Places a new session (a tab, or a tile in the split view) and follows it until it closes.
    // `name` is its title until the host tells its own.
    void add_session(RemoteSession* session, const QString& name);
    // Ends every session now (quitting): each engine goes to its retirement thread at once.
    void disconnect_all();
    // The session being worked in takes the keyboard focus (tabs view).
    void focus_current_session();
    // Gives the clipboard to the session being worked in (current tab, or in the split view the
    // tile holding the focus) and takes it from every other.
    void select_clipboard_session();
    // "tabs" or "split" (split needs two sessions or more).
    void set_session_view(const QString& mode);
    // The full-screen look: the page's header and tab bar hidden, the session (or every tile)
    // immersive. Emits immersiveChanged.
    void set_immersive(bool on);
    // The full-screen button's text follows the window's state.
    void set_fullscreen_shown(bool on);

    int open_session_count() const { return static_cast<int>(sessions_.size()); }
    // Open sessions in display order, with their titles and states.
    const std::vector<RemoteSession*>& sessions() const { return sessions_; }
    QString session_title(RemoteSession* session) const;
    QString session_state(RemoteSession* session) const;
    const QString& session_view_mode() const { return view_mode_; }
    bool immersive() const { return immersive_; }

    // ---- widgets (tests) ----
    QLabel* session_count_label() const { return count_label_; }
    QPushButton* tabs_mode_button() const { return tabs_mode_button_; }
    QPushButton* split_mode_button() const { return split_mode_button_; }
    QPushButton* new_access_button() const { return new_access_button_; }
    QPushButton* fullscreen_button() const { return fullscreen_button_; }
    QWidget* sessions_header() const { return header_; }
    QTabWidget* session_tabs() const { return tabs_; }
    QWidget* split_page() const { return split_page_; }
    QGridLayout* split_grid() const { return split_grid_; }

signals:
    // The number of open sessions changed (a session opened, closed or changed its state).
    void sessionsChanged(int count);
    // The last session closed.
    void allSessionsClosed();
    // A session reached its host, which named itself `title`.
    void sessionConnected(ondalume::RemoteSession* session, const QString& title);
    void newAccessRequested();
    void fullscreenToggleRequested();
    // A session's overlay asked to leave full screen.
    void fullscreenExitRequested();
    void immersiveChanged(bool on);

private:
    QString _tab_text(RemoteSession* session) const;
    void _refresh_tab(RemoteSession* session);
    void _add_tab(RemoteSession* session);
    void _update_summary();
    void _session_connected(RemoteSession* session, const QString& title);
    void _state_changed(RemoteSession* session, const QString& state);
    void _close_tab(int index);
    void _session_closed(RemoteSession* session);
    void _sync_view_buttons();
    void _refresh_split_layout();
    void _clear_split_grid();
    void _current_changed(int index);

    QWidget* header_ = nullptr;
    QLabel* count_label_ = nullptr;
    QPushButton* tabs_mode_button_ = nullptr;
    QPushButton* split_mode_button_ = nullptr;
    QPushButton* new_access_button_ = nullptr;
    QPushButton* fullscreen_button_ = nullptr;
    QStackedWidget* views_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QWidget* split_page_ = nullptr;
    QGridLayout* split_grid_ = nullptr;

    QString view_mode_ = QStringLiteral("tabs");
    std::vector<RemoteSession*> sessions_;
    std::map<RemoteSession*, QString> titles_;
    std::map<RemoteSession*, QString> states_;
    RemoteSession* last_tab_session_ = nullptr;
    RemoteSession* clipboard_session_ = nullptr;  // compared only; may name a closed session
    bool immersive_ = false;
};

}  // namespace ondalume
