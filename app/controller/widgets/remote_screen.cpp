/*
 * Draws the remote screen's picture and turns local input into signals in remote pixel
 * coordinates. place_picture works out the size and position of each frame. The owner then calls
 * set_remote_size and set_draw_rect, and _translate/_to_widget use both values to convert between
 * widget and remote positions. Until a draw rect is set, pointer events send nothing and no cursor
 * arrow is drawn. event() reroutes shortcut overrides and Tab so that keys reach
 * keyPressEvent/keyReleaseEvent. There _key_name decides which keys are forwarded, and keys
 * without a name fall back to QLabel.
 */
#include "app/controller/widgets/remote_screen.hpp"

#include <algorithm>
#include <cmath>

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QUrl>
#include <QWheelEvent>

namespace ondalume {
namespace {

constexpr const char* CONNECTING_TEXT = "Conectando ao computador remoto…";

// Rounds toward negative infinity, unlike integer division. A picture five pixels wider than its
// area gives -3, not -2.
int floor_half(int value) {
    return static_cast<int>(std::floor(value / 2.0));
}

int truncated(qreal value) {
    return static_cast<int>(value);
}

}  // namespace

const char* const RemoteScreen::NORMAL_STYLE =
    "QLabel { background:#242929; color:#94A3B8; border-radius:16px; border:1px solid #4A5050; "
    "font-size:11pt; }";
const char* const RemoteScreen::IMMERSIVE_STYLE =
    "QLabel { background:#1B1F1F; color:#94A3B8; border:none; border-radius:0px; }";

PicturePlacement place_picture(const QString& mode, QSize area, QSize pixels, qreal ratio) {
    // A zero or negative device pixel ratio would divide by zero below, so it counts as 1.
    if (ratio <= 0) {
        ratio = 1.0;
    }
    // A picture with a zero side is treated as one pixel, so the divisions and scaling below never
    // see zero.
    pixels = QSize(std::max(1, pixels.width()), std::max(1, pixels.height()));
    PicturePlacement out;
    if (mode == QLatin1String("real")) {
        out.scaled = pixels;
        // In "real" the shown size is the picture in logical units. For example, 1920x1080 at
        // ratio 1.5 gives 1280x720. The area then grows to at least that size, so the scroll area
        // gets a widget as large as the picture and scrolls it.
        out.shown = QSize(std::max(1, truncated(pixels.width() / ratio)),
                          std::max(1, truncated(pixels.height() / ratio)));
        out.area = QSize(std::max(out.shown.width(), area.width()),
                         std::max(out.shown.height(), area.height()));
    } else {
        out.area = area;
        // The target is the area in device pixels, capped at twice the picture's size. For
        // example, an 800x600 area at ratio 2 gives 1600x1200, and a 640x480 picture caps this at
        // 1280x960.
        const QSize target(
            std::max(1, std::min(truncated(area.width() * ratio), 2 * pixels.width())),
            std::max(1, std::min(truncated(area.height() * ratio), 2 * pixels.height())));
        if (mode == QLatin1String("stretch")) {
            out.scaled = target;
        } else {
            // "fit" shrinks to the largest size with the picture's aspect that lies inside the
            // target. For example, 1920x1080 into 1600x1200 gives 1600x900. An extreme aspect can
            // round one side to 0, hence the clamp to 1 that follows.
            out.scaled = pixels.scaled(target, Qt::KeepAspectRatio);
            out.scaled = QSize(std::max(1, out.scaled.width()), std::max(1, out.scaled.height()));
        }
        // Converts back to logical units. For example, 1600x900 at ratio 2 is shown as 800x450.
        out.shown =
            QSize(truncated(out.scaled.width() / ratio), truncated(out.scaled.height() / ratio));
    }
    // Centres the picture in the area. When the picture is larger than the area, the origin goes
    // negative rather than being clamped.
    out.origin = QPoint(floor_half(out.area.width() - out.shown.width()),
                        floor_half(out.area.height() - out.shown.height()));
    return out;
}

// Keeps the order of the URLs, and keeps duplicates. Remote URLs are skipped, and isFile() drops
// folders and paths that no longer exist.
QStringList droppable_files(const QList<QUrl>& urls) {
    QStringList files;
    for (const QUrl& url : urls) {
        if (!url.isLocalFile()) {
            continue;
        }
        const QString path = url.toLocalFile();
        if (QFileInfo(path).isFile()) {
            files.push_back(path);
        }
    }
    return files;
}

// The placeholder text stays until the owner sets the first pixmap, and _on_failed can replace it.
RemoteScreen::RemoteScreen(QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignCenter);
    // Tab gives the focus; a click gives it only inside the picture (mousePressEvent), so a
    // click in the empty band beside a "fit" picture leaves the focus where it was.
    setFocusPolicy(Qt::TabFocus);
    // Without mouse tracking, moves would only arrive while a button is held, and hovering the
    // remote screen would send nothing.
    setMouseTracking(true);
    setAcceptDrops(true);
    setText(QString::fromUtf8(CONNECTING_TEXT));
    setStyleSheet(QString::fromLatin1(NORMAL_STYLE));
}

void RemoteScreen::set_remote_size(int width, int height) {
    // Keeping both values at 1 or more means _to_widget never divides by zero.
    remote_w_ = std::max(1, width);
    remote_h_ = std::max(1, height);
}

void RemoteScreen::set_draw_rect(const QRect& rect) {
    draw_rect_ = rect;
}

void RemoteScreen::set_remote_cursor(int x, int y) {
    // A negative coordinate stands for "position unknown" and removes the arrow. update() is
    // called in both cases so that the arrow appears, moves or disappears.
    if (x < 0 || y < 0) {
        remote_cursor_.reset();
    } else {
        remote_cursor_ = QPoint(x, y);
    }
    update();
}

std::optional<QPoint> RemoteScreen::_translate(QPointF position) const {
    // A draw rect with a zero side would divide by zero below, so it is treated as no picture.
    if (!draw_rect_ || draw_rect_->width() <= 0 || draw_rect_->height() <= 0) {
        return std::nullopt;
    }
    const QRect& r = *draw_rect_;
    const qreal px = position.x();
    const qreal py = position.y();
    // The right and bottom edges are excluded, so x stays below remote_w_ and y below remote_h_.
    if (px < r.x() || px >= r.x() + r.width() || py < r.y() || py >= r.y() + r.height()) {
        return std::nullopt;
    }
    // For example, with draw rect (100, 50, 800x450) and a 1920x1080 remote, the point (500, 275)
    // gives (400/800*1920, 225/450*1080) = (960, 540).
    return QPoint(truncated((px - r.x()) / r.width() * remote_w_),
                  truncated((py - r.y()) / r.height() * remote_h_));
}

// This is the inverse of _translate, without a bounds check. With the same numbers, (960, 540)
// maps back to (500, 275).
std::optional<QPointF> RemoteScreen::_to_widget(int x, int y) const {
    if (!draw_rect_) {
        return std::nullopt;
    }
    const QRect& r = *draw_rect_;
    return QPointF(r.x() + static_cast<qreal>(x) * r.width() / remote_w_,
                   r.y() + static_cast<qreal>(y) * r.height() / remote_h_);
}

// Named keys are tried first, then function keys, then printable text.
QString RemoteScreen::_key_name(int key, const QString& text) {
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return QStringLiteral("return");
        case Qt::Key_Escape:
            return QStringLiteral("escape");
        case Qt::Key_Backspace:
            return QStringLiteral("backspace");
        case Qt::Key_Tab:
        case Qt::Key_Backtab:  // Shift+Tab: the shift goes down and up on its own
            return QStringLiteral("tab");
        case Qt::Key_Delete:
            return QStringLiteral("delete");
        case Qt::Key_Insert:
            return QStringLiteral("insert");
        case Qt::Key_Home:
            return QStringLiteral("home");
        case Qt::Key_End:
            return QStringLiteral("end");
        case Qt::Key_PageUp:
            return QStringLiteral("pageup");
        case Qt::Key_PageDown:
            return QStringLiteral("pagedown");
        case Qt::Key_Left:
            return QStringLiteral("left");
        case Qt::Key_Right:
            return QStringLiteral("right");
        case Qt::Key_Up:
            return QStringLiteral("up");
        case Qt::Key_Down:
            return QStringLiteral("down");
        case Qt::Key_Space:
            return QStringLiteral("space");
        case Qt::Key_Control:
            return QStringLiteral("ctrl");
        case Qt::Key_Shift:
            return QStringLiteral("shift");
        case Qt::Key_Alt:
            return QStringLiteral("alt");
        case Qt::Key_Meta:
            return QStringLiteral("meta");
        default:
            break;
    }
    // This relies on F1 to F12 being consecutive key codes. Key_F5 gives "f5".
    if (key >= Qt::Key_F1 && key <= Qt::Key_F12) {
        return QStringLiteral("f") + QString::number(key - Qt::Key_F1 + 1);
    }
    // Printable keys go by their lowercased text, so Shift+A sends "a" and the shift goes down and
    // up as its own key. Keys with empty or multi-character text give an empty name and are not
    // forwarded.
    if (text.size() == 1) {
        return text.toLower();
    }
    return {};
}

bool RemoteScreen::event(QEvent* event) {
    // With the picture focused, keys are the remote computer's: no shortcut of this window
    // (Esc, F11, …) takes them, except the one local chord.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Accepting the shortcut override makes Qt deliver the key as a normal key press to this
        // widget instead of firing a window shortcut. LOCAL_CHORD is left to the normal handling,
        // so the application's full-screen shortcut still works.
        if (key->keyCombination() != LOCAL_CHORD) {
            event->accept();
            return true;
        }
        return QLabel::event(event);
    }
    // Tab and Shift+Tab are keys of the remote computer here, not focus moves of this window.
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        auto* key = static_cast<QKeyEvent*>(event);
        // QWidget::event would use Tab to move the focus to the next widget before keyPressEvent
        // ever ran. Calling the handlers directly sends it to the remote computer instead.
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            if (event->type() == QEvent::KeyPress) {
                keyPressEvent(key);
            } else {
                keyReleaseEvent(key);
            }
            return true;
        }
    }
    return QLabel::event(event);
}

void RemoteScreen::paintEvent(QPaintEvent* event) {
    // The label first paints the pixmap, and the arrow is drawn over it. With no pixmap there is
    // nothing to point at.
    QLabel::paintEvent(event);
    if (!remote_cursor_ || !draw_rect_ || pixmap().isNull()) {
        return;
    }
    const auto where = _to_widget(remote_cursor_->x(), remote_cursor_->y());
    if (!where) {
        return;
    }
    const qreal px = where->x();
    const qreal py = where->y();
    // The tip of the arrow sits exactly on the remote pointer's position. The offsets are in
    // logical units, so the arrow keeps its size whatever the picture's scale.
    const QPolygonF arrow({{px, py},
                           {px, py + 17},
                           {px + 4.5, py + 13},
                           {px + 7.5, py + 19.5},
                           {px + 10.5, py + 18},
                           {px + 7.5, py + 12},
                           {px + 12.5, py + 12}});
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0xFF, 0xFF, 0xFF), 1.5));
    painter.setBrush(QColor(0x1F, 0x6F, 0xE5));
    painter.drawPolygon(arrow);
}

void RemoteScreen::mouseMoveEvent(QMouseEvent* event) {
    // Positions outside the picture are dropped. Throttling is left to the owner, which receives
    // every translated move.
    if (const auto remote = _translate(event->position())) {
        emit mouseMoveRemote(remote->x(), remote->y());
    }
}

void RemoteScreen::_button(QMouseEvent* event, bool pressed) {
    const auto remote = _translate(event->position());
    if (!remote) {
        return;
    }
    QString button;
    // Only the left and right buttons are forwarded; the middle and extra buttons are ignored.
    if (event->button() == Qt::LeftButton) {
        button = QStringLiteral("left");
    } else if (event->button() == Qt::RightButton) {
        button = QStringLiteral("right");
    } else {
        return;
    }
    if (pressed) {
        // Only a press inside the picture takes the focus. A press outside it already returned
        // above, which matches the Tab-only focus policy set in the constructor.
        setFocus(Qt::MouseFocusReason);
    }
    emit mouseButtonRemote(remote->x(), remote->y(), button, pressed);
}

void RemoteScreen::mousePressEvent(QMouseEvent* event) {
    _button(event, true);
}

void RemoteScreen::mouseReleaseEvent(QMouseEvent* event) {
    _button(event, false);
}

void RemoteScreen::wheelEvent(QWheelEvent* event) {
    // Steps come from the accumulated vertical angle, so a touchpad's many small events make
    // as many steps as one notch would; a sideways scroll moves nothing.
    wheel_rest_ += event->angleDelta().y();
    while (wheel_rest_ >= WHEEL_STEP_ANGLE) {
        wheel_rest_ -= WHEEL_STEP_ANGLE;
        emit wheelRemote(1);
    }
    while (wheel_rest_ <= -WHEEL_STEP_ANGLE) {
        wheel_rest_ += WHEEL_STEP_ANGLE;
        emit wheelRemote(-1);
    }
    event->accept();
}

void RemoteScreen::keyPressEvent(QKeyEvent* event) {
    // Keys with no name go to QLabel, which passes them on to the parent widgets. Named keys are
    // accepted so that nothing else acts on them.
    const QString name = _key_name(event->key(), event->text());
    if (name.isEmpty()) {
        QLabel::keyPressEvent(event);
        return;
    }
    emit keyDownRemote(name);
    event->accept();
}

void RemoteScreen::keyReleaseEvent(QKeyEvent* event) {
    const QString name = _key_name(event->key(), event->text());
    if (name.isEmpty()) {
        QLabel::keyReleaseEvent(event);
        return;
    }
    emit keyUpRemote(name);
    event->accept();
}

void RemoteScreen::dragEnterEvent(QDragEnterEvent* event) {
    const QMimeData* mime = event->mimeData();
    // A drag is accepted only if it carries at least one existing local file, so a folder-only
    // drag shows the "not allowed" cursor.
    if (mime != nullptr && mime->hasUrls() && !droppable_files(mime->urls()).isEmpty()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void RemoteScreen::dragMoveEvent(QDragMoveEvent* event) {
    const QMimeData* mime = event->mimeData();
    // This check does not filter the files again; the files were checked on entry and are checked
    // again at drop.
    if (mime != nullptr && mime->hasUrls()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void RemoteScreen::dropEvent(QDropEvent* event) {
    const QMimeData* mime = event->mimeData();
    // The URLs are filtered again at drop, because files can vanish during the drag. If none
    // remain, the drop is refused and nothing is emitted.
    const QStringList files = mime != nullptr ? droppable_files(mime->urls()) : QStringList();
    if (files.isEmpty()) {
        event->ignore();
        return;
    }
    emit filesDropped(files);
    event->acceptProposedAction();
}

}  // namespace ondalume
