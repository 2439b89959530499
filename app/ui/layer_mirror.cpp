#include "app/ui/layer_mirror.hpp"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QSocketNotifier>
#include <QTimer>

#include "platform/platform_error.hpp"
#include "protocol/diagnostic_log.hpp"
#include "platform/wayland/layer_surface.hpp"

namespace ondalume {
namespace {

// How often the widget's picture is looked at for changes while shown.
constexpr int RENDER_INTERVAL_MS = 60;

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
        const QPointF local = target->mapFrom(shown, QPointF(at));
        QMouseEvent event(press ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease, local,
                          QPointF(at), QPointF(at), Qt::LeftButton,
                          press ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }
    _render();  // a press usually changes what the widget shows
}

void LayerMirror::_fail(const char* what) {
    log_warning("ui", "", std::string("painel de acesso fora da camada do compositor: ") + what);
    failed_ = true;
    timer_->stop();
    delete notifier_;
    notifier_ = nullptr;
    surface_.reset();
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
