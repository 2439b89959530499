#pragma once
// RemoteScreen: the label inside a session panel that shows the host's screen and turns the
// technician's mouse, wheel, keyboard and file drops into signals.
//
// The owning RemoteSession scales each new picture into it (place_picture below), tells it the
// remote size and where the picture lies (draw_rect), and turns its signals into session
// messages. Positions go out in remote pixels of the streamed monitor; a position outside the
// picture (the empty bands beside a "fit" picture) translates to nothing and sends nothing.
// The host's own pointer is drawn on top as an arrow while its position is known.
//
// GUI thread only.

#include <optional>

#include <QKeyCombination>
#include <QLabel>
#include <QPointF>
#include <QRect>
#include <QSize>
#include <QStringList>

namespace ondalume {

// Where a picture of `pixels` lands in a widget.
struct PicturePlacement {
    QSize scaled;   // device pixels of the pixmap to show ("real": the picture itself)
    QSize shown;    // logical size of that pixmap on screen
    QSize area;     // the widget's size the picture is centred in
    QPoint origin;  // top-left of the picture inside the widget
};

// The placement of a picture of `pixels` for a view mode ("fit", "stretch", "real"; anything
// else counts as "fit"). `area` is the widget's size for "fit" and "stretch" and the scroll
// viewport's size for "real", where the widget grows to at least the picture's size. `ratio`
// is the device pixel ratio (0 counts as 1). "fit" keeps the aspect ratio and "stretch" fills
// the area; both at most twice the picture's pixel size. "real" shows one picture pixel per
// device pixel.
PicturePlacement place_picture(const QString& mode, QSize area, QSize pixels, qreal ratio);

class RemoteScreen : public QLabel {
    Q_OBJECT

public:
    explicit RemoteScreen(QWidget* parent = nullptr);

    // The look outside full screen (and the one set at construction).
    static const char* const NORMAL_STYLE;
    // The flat dark look of the immersive (full-screen) panel.
    static const char* const IMMERSIVE_STYLE;

    void set_remote_size(int width, int height);  // each at least 1
    void set_draw_rect(const QRect& rect);        // logical widget units
    void set_remote_cursor(int x, int y);         // cleared when x or y is negative; repaints

    int remote_width() const { return remote_w_; }
    int remote_height() const { return remote_h_; }
    std::optional<QRect> draw_rect() const { return draw_rect_; }
    std::optional<QPoint> remote_cursor() const { return remote_cursor_; }

    // Widget position to remote pixels: none without a draw rect or outside it.
    std::optional<QPoint> _translate(QPointF position) const;
    // Remote pixels to widget position (fractional): none without a draw rect.
    std::optional<QPointF> _to_widget(int x, int y) const;
    // The name a key is sent by, or an empty text for keys that are not forwarded.
    static QString _key_name(int key, const QString& text);

signals:
    void mouseMoveRemote(int x, int y);
    void mouseButtonRemote(int x, int y, const QString& button, bool pressed);
    // One step of the wheel: 1 away from the user (up), -1 towards.
    void wheelRemote(int delta);
    void keyDownRemote(const QString& key);
    void keyUpRemote(const QString& key);
    void filesDropped(const QStringList& paths);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void _button(QMouseEvent* event, bool pressed);

    int remote_w_ = 1;
    int remote_h_ = 1;
    int wheel_rest_ = 0;  // vertical angle not yet sent, below one step
    std::optional<QRect> draw_rect_;
    std::optional<QPoint> remote_cursor_;
};

// The one key chord the picture leaves to this application (full screen on and off): every
// other key, Esc, F11, Tab and Shift+Tab included, goes to the remote computer while the picture
// has the focus. A remote computer practically never needs this chord.
inline constexpr QKeyCombination LOCAL_CHORD{Qt::ControlModifier | Qt::AltModifier |
                                                 Qt::ShiftModifier,
                                             Qt::Key_F};
inline constexpr const char* LOCAL_CHORD_TEXT = "Ctrl+Alt+Shift+F";
// Wheel angle that makes one step of the remote wheel (one notch of a common mouse).
inline constexpr int WHEEL_STEP_ANGLE = 120;

// The local paths among `urls` that name existing regular files (folders and remote URLs are
// left out).
QStringList droppable_files(const QList<QUrl>& urls);

}  // namespace ondalume
