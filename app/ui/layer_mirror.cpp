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

void LayerMirror::_render() {
    if (!surface_) {
        return;
    }
    QImage image(widget_->size().expandedTo(QSize(1, 1)), QImage::Format_RGB32);
    image.fill(widget_->palette().window().color());
    widget_->render(&image);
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
        const QPoint at(static_cast<int>(e.x), static_cast<int>(e.y));
        QWidget* pressed = pressed_.data();
        QWidget* target = e.kind == Kind::release && pressed != nullptr ? pressed
                                                                        : widget_->childAt(at);
        if (target == nullptr) {
            target = widget_;
        }
        const QPointF local = target->mapFrom(widget_, QPointF(at));
        const bool press = e.kind == Kind::press;
        QMouseEvent event(press ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease, local,
                          QPointF(at), QPointF(at), Qt::LeftButton,
                          press ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        pressed_ = press ? target : nullptr;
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
    // Back on screen as a plain window, whose place is unknown; after the event that failed.
    QTimer::singleShot(0, widget_, [widget = widget_] {
        const bool visible = widget->isVisible();
        widget->hide();
        widget->setAttribute(Qt::WA_DontShowOnScreen, false);
        if (visible) {
            widget->show();
        }
    });
}

}  // namespace ondalume
