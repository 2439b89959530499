#include "platform/wayland/portal_capture.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/platform_error.hpp"

namespace ondalume {

PortalCapture::PortalCapture(std::shared_ptr<PortalDesktop> desktop)
    : desktop_(std::move(desktop)) {}

PortalCapture::~PortalCapture() = default;

void PortalCapture::_open() {
    if (stream_) {
        return;
    }
    access_ = desktop_->acquire();
    try {
        int fd = access_->session->take_pipewire_fd();
        if (fd < 0) {
            fd = access_->session->open_pipewire_remote();  // a second reader of the session
        }
        stream_ = std::make_unique<pipewire::VideoStream>(fd, access_->cast.node);
        stream_->on_new_frame(on_change_);
    } catch (const PlatformError&) {
        desktop_->forget(access_);
        access_.reset();
        throw;
    }
}

void PortalCapture::_broken(const char* why) {
    stream_.reset();
    if (access_) desktop_->forget(access_);
    access_.reset();
    grabbed_ = false;
    throw PlatformError(why);
}

MonitorGeometry PortalCapture::_cast_geometry() const {
    const portal::CastStream& cast = access_->cast;
    MonitorGeometry monitor{cast.x, cast.y, cast.width, cast.height, true};
    // A portal that does not tell the size: the picture's own.
    if (monitor.width <= 0 || monitor.height <= 0) {
        monitor.width = stream_->frame().width;
        monitor.height = stream_->frame().height;
    }
    return monitor;
}

std::vector<MonitorGeometry> PortalCapture::monitors() {
    _open();
    if (access_->cast.width <= 0 || access_->cast.height <= 0) {
        grab(MonitorGeometry{access_->cast.x, access_->cast.y, 1, 1, true});
    }
    return {_cast_geometry()};
}

const CapturedFrame& PortalCapture::grab(const MonitorGeometry& monitor) {
    _open();
    try {
        if (stream_->frame().width == 0) {
            // In slices, so that quitting does not wait for a first picture.
            const auto deadline = std::chrono::steady_clock::now() + FIRST_FRAME_LIMIT;
            bool arrived = false;
            while (!arrived && std::chrono::steady_clock::now() < deadline) {
                if (portal::waits_abandoned()) {
                    throw PlatformError(portal::QUITTING_TEXT);
                }
                arrived = stream_->take_newest(std::chrono::milliseconds(100));
            }
            if (!arrived) {
                _broken("A tela compartilhada pelo portal não enviou nenhuma imagem");
            }
        } else {
            stream_->take_newest(std::chrono::milliseconds(0));
        }
    } catch (const PlatformError&) {
        stream_.reset();
        desktop_->forget(access_);
        access_.reset();
        grabbed_ = false;
        throw;
    }
    const CapturedFrame& frame = stream_->frame();
    const MonitorGeometry cast = _cast_geometry();
    const int left = std::max(monitor.left, cast.left);
    const int top = std::max(monitor.top, cast.top);
    const int right = std::min(monitor.left + monitor.width, cast.left + cast.width);
    const int bottom = std::min(monitor.top + monitor.height, cast.top + cast.height);
    if (right <= left || bottom <= top) {
        throw PlatformError("A tela solicitada está fora da área de trabalho");
    }
    // The picture may have more pixels than the portal's logical size (a scaled monitor): the
    // cut is made in the picture's own pixels.
    const auto scale_x = [&](int x) {
        return static_cast<int>(static_cast<long long>(x - cast.left) * frame.width / cast.width);
    };
    const auto scale_y = [&](int y) {
        return static_cast<int>(static_cast<long long>(y - cast.top) * frame.height / cast.height);
    };
    const int x0 = scale_x(left);
    const int y0 = scale_y(top);
    const int x1 = std::max(x0 + 1, scale_x(right));
    const int y1 = std::max(y0 + 1, scale_y(bottom));
    cut_ = {x1 - x0, y1 - y0, frame.stride,
            frame.data + static_cast<std::size_t>(frame.stride) * y0 +
                static_cast<std::size_t>(x0) * CAPTURE_BYTES_PER_PIXEL};
    grabbed_ = true;
    last_grabbed_ = monitor;
    return cut_;
}

bool PortalCapture::watch_changes(std::function<void()> on_change) {
    on_change_ = std::move(on_change);
    if (stream_) {
        stream_->on_new_frame(on_change_);
    }
    return true;
}

bool PortalCapture::changed_since_last_grab(const MonitorGeometry& monitor) {
    if (!stream_ || !grabbed_ || !(monitor == last_grabbed_)) {
        return true;
    }
    return stream_->newer_waiting();
}

}  // namespace ondalume
