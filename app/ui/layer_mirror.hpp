#pragma once
// Shows a top-level widget through a layer surface of the program's own instead of a window. On a
// wlroots desktop without sway's IPC a window's place is unknown, so the owner's access panel
// could be neither painted over in the technician's picture nor kept out of the technician's
// reach; a layer surface stands in the top-right corner and says where. The widget is never put
// on screen itself (Qt::WA_DontShowOnScreen): it is drawn off-screen into the surface whenever its
// picture changed, and the person's pointer presses on the surface go to the widget under them.
// A window the widget opens over itself (a question box) can be drawn over its middle and then
// takes the clicks, as a window-modal box would. Keys do not reach either (the surface takes no keyboard).
//
// Errors: a compositor that closes the surface or goes away puts the widget back on screen as a
// plain window (its place unknown again) and leaves a log line.
//
// Threads: the window thread only.

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "platform/screen_capture.hpp"

class QSocketNotifier;
class QTimer;

namespace ondalume {

namespace wayland {
class LayerSurface;
struct LayerKeyEvent;
}

class LayerMirror : public QObject {
public:
    // For a compositor that offers layer surfaces (DesktopBackend::layer_shell); the surface is
    // opened when the widget is shown. Make it before the widget is first shown. `placed` is
    // called whenever the place changes (shown, resized, lost).
    LayerMirror(QWidget* widget, int margin, std::function<void()> placed);
    ~LayerMirror() override;

    // Where the widget stands on the desktop while it is shown through the surface.
    std::optional<DesktopRect> place() const;
    // Whether the surface still carries the widget (false once it failed and gave it back).
    bool working() const { return !failed_; }
    // Whether the person's keyboard types into the surface; `changed` is called when that
    // changes.
    bool has_keyboard() const { return keyboard_; }
    void on_keyboard(std::function<void()> changed) { keyboard_changed_ = std::move(changed); }

    // The widget was shown, hidden or minimized: the surface follows.
    void set_shown(bool shown);
    // Draws `cover` (a window the widget opened, before it is shown) over the middle of the
    // widget and hands it the person's clicks, the widget none; null, or the cover hidden or
    // gone, gives the surface back to the widget.
    void cover_with(QWidget* cover);

private:
    void _open();
    void _render();
    void _input();
    void _fail(const char* what);
    void _key(const wayland::LayerKeyEvent& key);
    void _set_keyboard(bool keyboard);
    QWidget* _cover() const;

    QWidget* widget_;  // owns this mirror, so outlives it
    int margin_ = 0;
    std::function<void()> placed_;
    std::unique_ptr<wayland::LayerSurface> surface_;
    QSocketNotifier* notifier_ = nullptr;
    QTimer* timer_ = nullptr;
    QImage last_;
    QPointer<QWidget> pressed_;
    QPointer<QWidget> cover_;
    QPoint cover_at_;  // where the cover stands in the surface
    bool keyboard_ = false;  // the person's keyboard types into the surface
    bool typing_ = false;    // the surface asked for it
    std::function<void()> keyboard_changed_;
    bool failed_ = false;
};

}  // namespace ondalume
