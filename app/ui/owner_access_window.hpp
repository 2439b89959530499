#pragma once
// OwnerAccessWindow: the panel in which the person at this computer allows or refuses an access,
// and which stays on screen for the whole access as their control point (who is connected, chat
// with the technician, end the access).
//
// It is a top-level window that stays on top, shows without taking the keyboard focus, has no
// close or maximise button, and whose buttons never take the focus, so keys the technician
// injects (Space, Enter) can never press them. While it is visible and not minimised it
// publishes its outer frame rectangle through the region callback; the host refuses injected
// pointer input there and paints it over in every captured frame, so the technician can neither
// see nor click the panel. The region is cleared on hide, on minimise and by finish().
//
// States: pending (asks for the decision) → connecting (allowed, admission continues) → active
// (mark_active) ⇄ waiting (mark_waiting: the connection dropped, the technician may resume) →
// ending (the owner confirmed "Encerrar atendimento") → finished (finish(): hidden, region
// cleared, deleted on the next turn of the event loop).
//
// The controller label comes from the host in two lines: "Técnico <name><note>" and
// "Dispositivo <fingerprint>". On the LAN the name is whatever the peer chose, so the panel never
// shows the label as it stands: it parses the note off the END of the first line (the host
// appends it after the name), shows the name as one plain-text line elided to the panel's width,
// words the identity note itself in a label of its own, shows the device line plain, and ignores
// anything past the second line. A peer therefore cannot fake a "verified" note or a fingerprint,
// nor push the note and the buttons off the panel.
//
// Threads: GUI thread only. The callbacks are called on the GUI thread and must not block.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "platform/screen_capture.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QTextEdit;

namespace ondalume {

class LayerMirror;

class OwnerAccessWindow : public QWidget {
    Q_OBJECT

public:
    using DecisionCallback = std::function<void(bool allow)>;
    using EndCallback = std::function<void()>;
    // Where the panel, and its question box while one is open, stand on the desktop the
    // technician sees; empty when nothing is shown or no place is known.
    using RegionCallback = std::function<void(const std::vector<DesktopRect>& regions)>;
    using ChatCallback = std::function<void(const QString& text)>;

    static constexpr int PANEL_WIDTH = 400;

    // Builds the panel hidden, in the pending state; the caller places and shows it. Without a
    // chat callback the chat area never shows.
    OwnerAccessWindow(QString session_token, QString controller_label, QString origin,
                      DecisionCallback decision, EndCallback end, RegionCallback region,
                      ChatCallback chat = {});
    ~OwnerAccessWindow() override;

    void mark_active();
    void mark_waiting();
    void receive_chat(const QString& text);
    // Closes the panel for good: clears the region, hides, deletes later. Safe to call again.
    void finish();

    // Where the toolkit cannot tell the panel's place on the desktop the technician sees (a
    // portal desktop with the interface on Wayland, a scaled one), the panel publishes no
    // rectangle: painting a wrong place would hide the wrong part of the picture and refuse the
    // technician's input there, while the panel itself stayed in view.
    void set_place_known(bool known) { place_known_ = known; }
    // Shows the panel through a layer surface in the top-right corner, `margin` in (a wlroots
    // desktop without sway's IPC whose compositor offers one), where its place is then known;
    // should the surface fail, the panel is a plain window again whose place is unknown. Call
    // before the first show.
    void show_on_layer(int margin);

    const QString& session_token() const { return session_token_; }
    bool is_pending() const { return pending_; }
    bool is_closing() const { return closing_; }

    // Widgets that tests and the owner's actions reach.
    // The technician's line ("Técnico <name>"): one plain-text line, elided with "…".
    QLabel* controller_name_label() const { return controller_name_label_; }
    // The identity note the panel words itself: "Pedravale (identidade verificada)" (style
    // OwnerIdentityVerified), or "LAN, identidade não verificada" / "identidade não verificada"
    // (style OwnerIdentityUnverified).
    QLabel* identity_note_label() const { return identity_note_label_; }
    // The "Dispositivo <fingerprint>" line; hidden when the label's second line is missing or
    // is not a device line.
    QLabel* device_label() const { return device_label_; }
    // Initials of the technician's name.
    QLabel* avatar_label() const { return avatar_label_; }
    QLabel* state_label() const { return state_label_; }
    QPushButton* allow_button() const { return allow_button_; }
    QPushButton* refuse_button() const { return refuse_button_; }
    QPushButton* minimize_button() const { return minimize_button_; }
    QPushButton* end_button() const { return end_button_; }
    QWidget* decision_row() const { return decision_row_; }
    QWidget* active_row() const { return active_row_; }
    QWidget* chat_area() const { return chat_area_; }
    QTextEdit* chat_log() const { return chat_log_; }
    QLineEdit* chat_input() const { return chat_input_; }
    // The open end confirmation, or null.
    QMessageBox* end_confirmation() const { return confirmation_; }

    // Whether the person's keyboard types into the panel's layer surface (see show_on_layer).
    bool holds_keyboard() const;

signals:
    // The question box opened (emitted before it shows) or closed.
    void asking_changed();
    // The panel's layer surface took the person's keyboard or gave it back.
    void keyboard_changed();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void _build(const QString& controller_label, const QString& origin);
    void _decide(bool allow);
    void _confirm_end();
    void _end_confirmed();
    void _send_chat();
    void _append_chat(const QString& sender, const QString& text);
    void _set_state(const QString& text, const char* object_name);
    void _restore_and_raise();
    void _schedule_region();
    void _publish_region();
    std::optional<DesktopRect> _place_of(const QWidget* window) const;
    void _pin_on_compositor();
    bool eventFilter(QObject* watched, QEvent* event) override;

    QString session_token_;
    DecisionCallback decision_;
    EndCallback end_;
    RegionCallback region_;
    ChatCallback chat_;
    bool pending_ = true;
    bool closing_ = false;
    bool place_known_ = true;
    std::unique_ptr<LayerMirror> mirror_;
    // Where a Wayland compositor places the panel: the attempts to pin it so far, and the timer
    // that reads its place again (the person may move it; no event says so).
    int pin_attempts_ = 0;
    QTimer* placement_timer_ = nullptr;

    QLabel* avatar_label_ = nullptr;
    QLabel* controller_name_label_ = nullptr;
    QLabel* identity_note_label_ = nullptr;
    QLabel* device_label_ = nullptr;
    QLabel* state_label_ = nullptr;
    QWidget* decision_row_ = nullptr;
    QPushButton* refuse_button_ = nullptr;
    QPushButton* allow_button_ = nullptr;
    QWidget* active_row_ = nullptr;
    QPushButton* minimize_button_ = nullptr;
    QPushButton* end_button_ = nullptr;
    QWidget* chat_area_ = nullptr;
    QTextEdit* chat_log_ = nullptr;
    QLineEdit* chat_input_ = nullptr;
    QPointer<QMessageBox> confirmation_;
};

}  // namespace ondalume
