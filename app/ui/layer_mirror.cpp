#include "app/ui/layer_mirror.hpp"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QSocketNotifier>
#include <QTimer>

#include <optional>

#include "platform/platform_error.hpp"
#include "protocol/diagnostic_log.hpp"
#include "platform/wayland/layer_surface.hpp"

namespace ondalume {
namespace {

// How often the widget's picture is looked at for changes while shown.
constexpr int RENDER_INTERVAL_MS = 60;

// The toolkit's key for an XKB keysym: the editing and moving keys by name, a typed character
// by its upper-case form (as the toolkit numbers letter keys), anything else unknown.
int toolkit_key(std::uint32_t keysym, const QString& text) {
    switch (keysym) {
    case XKB_KEY_Return:
    case XKB_KEY_KP_Enter:
        return Qt::Key_Return;
    case XKB_KEY_BackSpace:
        return Qt::Key_Backspace;
    case XKB_KEY_Delete:
        return Qt::Key_Delete;
    case XKB_KEY_Tab:
        return Qt::Key_Tab;
    case XKB_KEY_ISO_Left_Tab:
        return Qt::Key_Backtab;
    case XKB_KEY_Escape:
        return Qt::Key_Escape;
    case XKB_KEY_Left:
        return Qt::Key_Left;
    case XKB_KEY_Right:
        return Qt::Key_Right;
    case XKB_KEY_Up:
        return Qt::Key_Up;
    case XKB_KEY_Down:
        return Qt::Key_Down;
    case XKB_KEY_Home:
        return Qt::Key_Home;
    case XKB_KEY_End:
        return Qt::Key_End;
    case XKB_KEY_space:
        return Qt::Key_Space;
    default:
        break;
    }
    if (text.size() == 1) {
        return text.toUpper().at(0).unicode();
    }
    return Qt::Key_unknown;
}

}  // namespace

LayerMirror::LayerMirror(QWidget* widget, int margin, std::function<void()> placed)
    : widget_(widget), margin_(margin), placed_(std::move(placed)) {
    widget->setAttribute(Qt::WA_DontShowOnScreen, true);
    timer_ = new QTimer(this);
    timer_->setInterval(RENDER_INTERVAL_MS);
    connect(timer_, &QTimer::timeout, this, [this] { _render(); });
}

LayerMirror::~LayerMirror() = default;

void LayerMirror::_open() {
    const QSize size = widget_->size().expandedTo(QSize(1, 1));
    surface_ = std::make_unique<wayland::LayerSurface>(std::string(), size.width(),
                                                       size.height(), margin_);
    notifier_ = new QSocketNotifier(surface_->fd(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { _input(); });
    last_ = QImage();
}

std::optional<DesktopRect> LayerMirror::place() const {
    if (!surface_ || last_.isNull()) {
        return std::nullopt;
    }
    return surface_->place();
}

void LayerMirror::set_shown(bool shown) {
    if (failed_) {
        return;
    }
    try {
        if (shown && !surface_) {
            _open();
        } else if (!shown && surface_) {
            timer_->stop();
            delete notifier_;
            notifier_ = nullptr;
            surface_.reset();  // unmapped: the compositor shows nothing of it
            last_ = QImage();
            pressed_ = nullptr;
            typing_ = false;
            _set_keyboard(false);
        }
        if (shown) {
            _render();
            timer_->start();
        }
    } catch (const PlatformError& error) {
        _fail(error.what());
    }
}

void LayerMirror::cover_with(QWidget* cover) {
    if (cover != nullptr) {
        cover->setAttribute(Qt::WA_DontShowOnScreen, !failed_);
    }
    cover_ = cover;
    pressed_ = nullptr;
    _render();
}

QWidget* LayerMirror::_cover() const {
    QWidget* cover = cover_.data();
    return cover != nullptr && cover->isVisible() ? cover : nullptr;
}

void LayerMirror::_render() {
    if (!surface_) {
        return;
    }
    // A cover is drawn over the middle of the widget, as a window-modal box stands over its
    // window; the surface keeps the widget's size, and with it its place and its stacking.
    QWidget* cover = _cover();
    QSize size = widget_->size();
    if (cover != nullptr) {
        size = size.expandedTo(cover->size());
    }
    QImage image(size.expandedTo(QSize(1, 1)), QImage::Format_RGB32);
    image.fill(widget_->palette().window().color());
    widget_->render(&image);
    if (cover != nullptr) {
        cover_at_ = QPoint((size.width() - cover->width()) / 2,
                           (size.height() - cover->height()) / 2);
        cover->render(&image, cover_at_);
    }
    if (image == last_) {
        return;
    }
    try {
        // Format_RGB32 lies in memory as B, G, R, X: what the surface takes.
        surface_->show(image.constBits(), image.width(), image.height(),
                       static_cast<int>(image.bytesPerLine()));
        const bool moved = last_.size() != image.size();
        last_ = image;
        if (surface_->input_waiting()) {
            // Read while the picture went out: handled next, as no wake-up will come for it.
            QTimer::singleShot(0, this, [this] { _input(); });
        }
        if (moved && placed_) {
            placed_();  // shown for the first time, or at a new size: a new place
        }
    } catch (const PlatformError& error) {
        _fail(error.what());
    }
}

void LayerMirror::_input() {
    if (!surface_) {
        return;
    }
    std::vector<wayland::LayerPointerEvent> events;
    try {
        events = surface_->dispatch();
    } catch (const PlatformError& error) {
        _fail(error.what());
        return;
    }
    using Kind = wayland::LayerPointerEvent::Kind;
    std::optional<bool> typing;  // set by a press
    for (const auto& e : events) {
        if ((e.kind != Kind::press && e.kind != Kind::release) || e.button != 1) {
            continue;
        }
        // While a cover is shown only it takes clicks, in its own coordinates.
        QWidget* cover = _cover();
        QWidget* shown = cover != nullptr ? cover : widget_;
        QPoint at(static_cast<int>(e.x), static_cast<int>(e.y));
        if (cover != nullptr) {
            at -= cover_at_;
        }
        const bool press = e.kind == Kind::press;
        QWidget* pressed = pressed_.data();
        QWidget* target = nullptr;
        if (!press && pressed != nullptr && (pressed == shown || shown->isAncestorOf(pressed))) {
            target = pressed;
        } else if (shown->rect().contains(at)) {
            target = shown->childAt(at);
            if (target == nullptr) {
                target = shown;
            }
        }
        pressed_ = press ? target : nullptr;
        if (target == nullptr) {
            continue;  // beside the cover
        }
        if (press) {
            // A click on a line to type in asks for the person's keyboard, and the keys go
            // there; any other click gives it back to the desktop, as the panel has nothing
            // else to type into.
            typing = target->testAttribute(Qt::WA_InputMethodEnabled);
            if (*typing) {
                target->setFocus(Qt::MouseFocusReason);
            }
        }
        const QPointF local = target->mapFrom(shown, QPointF(at));
        QMouseEvent event(press ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease, local,
                          QPointF(at), QPointF(at), Qt::LeftButton,
                          press ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }
    std::vector<wayland::LayerKeyEvent> keys = surface_->take_keys();
    for (const auto& key : keys) {
        _key(key);
        // A line is sent with Enter, or left with Escape: the keyboard goes back.
        if (key.press && (key.keysym == XKB_KEY_Return || key.keysym == XKB_KEY_KP_Enter ||
                          key.keysym == XKB_KEY_Escape)) {
            typing = false;
        }
    }
    try {
        if (typing && *typing != typing_) {
            typing_ = *typing;
            surface_->take_keyboard(typing_);
        }
    } catch (const PlatformError& error) {
        _fail(error.what());
        return;
    }
    _set_keyboard(surface_->has_keyboard());
    _render();  // a press usually changes what the widget shows
}

void LayerMirror::_key(const wayland::LayerKeyEvent& key) {
    QWidget* shown = _cover();
    if (shown == nullptr) {
        shown = widget_;
    }
    QWidget* target = shown->focusWidget();
    if (target == nullptr) {
        target = shown;
    }
    // Control characters (Enter's, Backspace's) are said by the key, not as text.
    QString text = QString::fromStdString(key.text);
    if (!text.isEmpty() && (text.at(0).unicode() < 0x20 || text.at(0).unicode() == 0x7F)) {
        text.clear();
    }
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    if (key.shift) modifiers |= Qt::ShiftModifier;
    if (key.control) modifiers |= Qt::ControlModifier;
    if (key.alt) modifiers |= Qt::AltModifier;
    QKeyEvent event(key.press ? QEvent::KeyPress : QEvent::KeyRelease,
                    toolkit_key(key.keysym, text), modifiers, key.press ? text : QString());
    QApplication::sendEvent(target, &event);
}

void LayerMirror::_set_keyboard(bool keyboard) {
    if (keyboard_ == keyboard) {
        return;
    }
    keyboard_ = keyboard;
    if (keyboard_changed_) {
        keyboard_changed_();
    }
}

void LayerMirror::_fail(const char* what) {
    log_warning("ui", "", std::string("painel de acesso fora da camada do compositor: ") + what);
    failed_ = true;
    timer_->stop();
    delete notifier_;
    notifier_ = nullptr;
    surface_.reset();
    _set_keyboard(false);
    if (placed_) {
        placed_();  // its place is unknown now
    }
    // Back on screen as plain windows, whose place is unknown; after the event that failed.
    for (QWidget* shown : {widget_, cover_.data()}) {
        if (shown == nullptr) {
            continue;
        }
        QTimer::singleShot(0, shown, [shown] {
            const bool visible = shown->isVisible();
            shown->hide();
            shown->setAttribute(Qt::WA_DontShowOnScreen, false);
            if (visible) {
                shown->show();
            }
        });
    }
}

}  // namespace ondalume
