#include "platform/x11/x11_capture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/platform_error.hpp"
#include "platform/x11/x11_display.hpp"

namespace ondalume {

namespace {

// Distinct monitor rectangles whose damage state is kept; the oldest is forgotten beyond this
// (it then simply counts as changed at its next check).
constexpr std::size_t MAX_TRACKED_AREAS = 16;

struct Area {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;

    friend bool operator==(const Area&, const Area&) = default;
};

Area area_of(const MonitorGeometry& monitor) {
    return {monitor.left, monitor.top, monitor.width, monitor.height};
}

bool intersects(const Area& area, const XRectangle& rect) {
    return rect.x < area.left + area.width && area.left < rect.x + rect.width &&
           rect.y < area.top + area.height && area.top < rect.y + rect.height;
}

struct RootSize {
    int width = 0;
    int height = 0;
};

std::size_t frame_bytes(int width, int height) {
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
           CAPTURE_BYTES_PER_PIXEL;
}

}  // namespace

// Sleeps on a display connection of its own until the server reports drawing anywhere on the
// screen, then calls back. The DAMAGE object reports only when its region turns non-empty, so
// each report is answered by emptying the region again, which re-arms it.
class DamageWatcher {
public:
    DamageWatcher(const std::string& display_name, std::function<void()> on_change)
        : display_(std::make_unique<x11::DisplayConnection>(display_name)),
          on_change_(std::move(on_change)) {
        Display* dpy = display_->get();
        int error_base = 0;
        if (XDamageQueryExtension(dpy, &event_base_, &error_base) == 0) {
            throw PlatformError("Extensão DAMAGE ausente");
        }
        display_->take_error();
        damage_ = XDamageCreate(dpy, display_->root(), XDamageReportNonEmpty);
        if (display_->sync_and_take_error() != 0) {
            throw PlatformError("Extensão DAMAGE ausente");
        }
        wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) {
            XDamageDestroy(dpy, damage_);
            throw PlatformError("Não foi possível acompanhar a tela");
        }
        thread_ = std::thread([this] { _run(); });
    }

    ~DamageWatcher() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof one);
        thread_.join();
        ::close(wake_fd_);
        if (!display_->lost()) {
            XDamageDestroy(display_->get(), damage_);
            XSync(display_->get(), False);
        } else {
            // A connection that broke while this thread was reading it can leave libX11's
            // reader lock taken, and closing it would then wait forever.
            x11::keep_lost_connection(std::move(display_));
        }
    }

    DamageWatcher(const DamageWatcher&) = delete;
    DamageWatcher& operator=(const DamageWatcher&) = delete;

private:
    void _run() {
        Display* dpy = display_->get();
        for (;;) {
            bool drawn = false;
            while (!display_->lost() && XPending(dpy) > 0) {
                XEvent event;
                XNextEvent(dpy, &event);
                drawn = drawn || event.type == event_base_ + XDamageNotify;
            }
            if (display_->lost()) {
                on_change_();  // the next grab fails and tells why
                return;
            }
            if (drawn) {
                XDamageSubtract(dpy, damage_, None, None);
                XFlush(dpy);
                on_change_();
            }
            pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                on_change_();
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                on_change_();
                return;
            }
        }
    }

    std::unique_ptr<x11::DisplayConnection> display_;
    std::function<void()> on_change_;
    int event_base_ = 0;
    Damage damage_ = 0;
    int wake_fd_ = -1;
    std::thread thread_;
};

struct X11Capture::Impl {
    explicit Impl(const X11CaptureOptions& options);
    ~Impl();

    RootSize root_size();
    std::vector<MonitorGeometry> monitors();
    struct Shared;
    bool ensure_shared_segment(Shared& shared, std::size_t bytes);
    void release_shared_segment(Shared& shared);
    bool grab_shared(int x, int y, int width, int height);
    bool grab_copied(int x, int y, int width, int height);
    void collect_damage();
    struct Tracked;
    Tracked* tracked(const Area& area);

    x11::DisplayConnection display;
    std::string display_name;
    Visual* visual = nullptr;
    int depth = 0;

    bool randr = false;

    bool shared_memory = false;
    // Two buffers of each kind, taken in turn, so the frame of the grab before the last stays
    // as it was while this grab is written (see ScreenCapture::alternates_buffers).
    struct Shared {
        XShmSegmentInfo segment{};
        XImage* image = nullptr;
        std::size_t bytes = 0;
    };
    Shared shared[2];
    int next_shared = 0;
    std::vector<std::uint8_t> copy_buffers[2];
    int next_copy = 0;

    bool damage_tracking = false;
    int damage_event_base = 0;
    Damage damage = 0;
    XserverRegion damaged_region = 0;

    struct Tracked {
        Area area;
        bool dirty = true;
    };
    std::vector<Tracked> areas;

    CapturedFrame frame;

    std::unique_ptr<DamageWatcher> watcher;  // declared last: stopped first
};

X11Capture::Impl::Impl(const X11CaptureOptions& options)
    : display(options.display_name), display_name(options.display_name) {
    Display* dpy = display.get();
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(dpy, display.root(), &attributes) == 0) {
        throw PlatformError("Não foi possível ler a tela X11");
    }
    visual = attributes.visual;
    depth = attributes.depth;

    // The frame promises BGRX bytes: 32 bits per pixel, 8-bit channels, little-endian order.
    int bits_per_pixel = 0;
    int format_count = 0;
    if (XPixmapFormatValues* formats = XListPixmapFormats(dpy, &format_count)) {
        for (int i = 0; i < format_count; ++i) {
            if (formats[i].depth == depth) {
                bits_per_pixel = formats[i].bits_per_pixel;
            }
        }
        XFree(formats);
    }
    if (bits_per_pixel != 32 || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
        visual->blue_mask != 0xFF || ImageByteOrder(dpy) != LSBFirst) {
        throw PlatformError("Formato de cor da tela X11 não suportado");
    }

    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    randr = XRRQueryExtension(dpy, &event_base, &error_base) != 0 &&
            XRRQueryVersion(dpy, &major, &minor) != 0 && (major > 1 || (major == 1 && minor >= 5));

    if (options.use_shared_memory && XShmQueryExtension(dpy) != 0) {
        std::size_t largest = 0;
        for (const MonitorGeometry& monitor : monitors()) {
            largest = std::max(largest, frame_bytes(monitor.width, monitor.height));
        }
        shared_memory =
            ensure_shared_segment(shared[0], largest) && ensure_shared_segment(shared[1], largest);
        if (!shared_memory) {
            for (Shared& each : shared) {
                release_shared_segment(each);
            }
        }
    }

    int damage_error_base = 0;
    int fixes_event_base = 0;
    int fixes_error_base = 0;
    if (XDamageQueryExtension(dpy, &damage_event_base, &damage_error_base) != 0 &&
        XFixesQueryExtension(dpy, &fixes_event_base, &fixes_error_base) != 0) {
        int damage_major = 0;
        int damage_minor = 0;
        int fixes_major = 0;
        int fixes_minor = 0;
        XDamageQueryVersion(dpy, &damage_major, &damage_minor);
        XFixesQueryVersion(dpy, &fixes_major, &fixes_minor);
        if (damage_major >= 1 && fixes_major >= 2) {
            display.take_error();
            damage = XDamageCreate(dpy, display.root(), XDamageReportNonEmpty);
            damaged_region = XFixesCreateRegion(dpy, nullptr, 0);
            damage_tracking = display.sync_and_take_error() == 0;
        }
    }
}

X11Capture::Impl::~Impl() {
    watcher.reset();
    Display* dpy = display.get();
    if (damage != 0) {
        XDamageDestroy(dpy, damage);
    }
    if (damaged_region != 0) {
        XFixesDestroyRegion(dpy, damaged_region);
    }
    for (Shared& each : shared) {
        release_shared_segment(each);
    }
}

RootSize X11Capture::Impl::root_size() {
    Window root_return = 0;
    int x = 0;
    int y = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned root_depth = 0;
    if (XGetGeometry(display.get(), display.root(), &root_return, &x, &y, &width, &height, &border,
                     &root_depth) == 0) {
        display.throw_if_lost();
        throw PlatformError("Não foi possível ler a tela X11");
    }
    return {static_cast<int>(width), static_cast<int>(height)};
}

std::vector<MonitorGeometry> X11Capture::Impl::monitors() {
    display.throw_if_lost();
    std::vector<MonitorGeometry> list;
    if (randr) {
        int count = 0;
        if (XRRMonitorInfo* infos = XRRGetMonitors(display.get(), display.root(), True, &count)) {
            for (int i = 0; i < count; ++i) {
                if (infos[i].width > 0 && infos[i].height > 0) {
                    list.push_back(
                        {infos[i].x, infos[i].y, infos[i].width, infos[i].height, false});
                }
            }
            XRRFreeMonitors(infos);
        }
        display.throw_if_lost();
    }
    if (list.empty()) {
        const RootSize size = root_size();
        list.push_back({0, 0, size.width, size.height, false});
    }
    bool any_primary = false;
    for (MonitorGeometry& monitor : list) {
        monitor.primary = monitor.left == 0 && monitor.top == 0;
        any_primary = any_primary || monitor.primary;
    }
    if (!any_primary) {
        list.front().primary = true;
    }
    return list;
}

bool X11Capture::Impl::ensure_shared_segment(Shared& target, std::size_t bytes) {
    if (target.image != nullptr && bytes <= target.bytes) {
        return true;
    }
    release_shared_segment(target);
    bytes = std::max<std::size_t>(bytes, CAPTURE_BYTES_PER_PIXEL);
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
        return false;
    }
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    XShmSegmentInfo& segment = target.segment;
    segment.shmid = id;
    segment.shmaddr = static_cast<char*>(address);
    segment.readOnly = False;
    display.take_error();
    const bool attached =
        XShmAttach(display.get(), &segment) != 0 && display.sync_and_take_error() == 0;
    // Marked for removal at once: the kernel frees it when both this process and the server have
    // detached, even if this process dies.
    shmctl(id, IPC_RMID, nullptr);
    if (!attached) {
        shmdt(address);
        segment = {};
        return false;
    }
    target.image = XShmCreateImage(display.get(), visual, static_cast<unsigned>(depth), ZPixmap,
                                   segment.shmaddr, &segment, 1, 1);
    if (target.image == nullptr) {
        XShmDetach(display.get(), &segment);
        XSync(display.get(), False);
        shmdt(address);
        segment = {};
        return false;
    }
    target.bytes = bytes;
    return true;
}

void X11Capture::Impl::release_shared_segment(Shared& target) {
    if (target.image == nullptr) {
        return;
    }
    XShmDetach(display.get(), &target.segment);
    XSync(display.get(), False);
    target.image->data = nullptr;  // the segment is not Xlib's to free
    XDestroyImage(target.image);
    target.image = nullptr;
    shmdt(target.segment.shmaddr);
    target.segment = {};
    target.bytes = 0;
}

bool X11Capture::Impl::grab_shared(int x, int y, int width, int height) {
    Shared& target = shared[next_shared];
    if (!ensure_shared_segment(target, frame_bytes(width, height))) {
        return false;
    }
    // One image header describes the segment; each grab states its own size. The server writes
    // rows of width * 4 bytes (32-bit pixels need no padding).
    XImage* image = target.image;
    image->width = width;
    image->height = height;
    image->bytes_per_line = width * CAPTURE_BYTES_PER_PIXEL;
    display.take_error();
    if (XShmGetImage(display.get(), display.root(), image, x, y, AllPlanes) == 0 ||
        display.take_error() != 0) {
        display.throw_if_lost();
        return false;
    }
    frame = {width, height, width * CAPTURE_BYTES_PER_PIXEL,
             reinterpret_cast<std::uint8_t*>(target.segment.shmaddr)};
    next_shared ^= 1;
    return true;
}

bool X11Capture::Impl::grab_copied(int x, int y, int width, int height) {
    display.take_error();
    XImage* image = XGetImage(display.get(), display.root(), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        display.throw_if_lost();
        display.take_error();
        return false;
    }
    const std::size_t row_bytes = static_cast<std::size_t>(width) * CAPTURE_BYTES_PER_PIXEL;
    const std::size_t needed = frame_bytes(width, height);
    std::vector<std::uint8_t>& copy_buffer = copy_buffers[next_copy];
    if (copy_buffer.size() < needed) {
        copy_buffer.resize(needed);
    }
    for (int row = 0; row < height; ++row) {
        std::memcpy(copy_buffer.data() + row_bytes * static_cast<std::size_t>(row),
                    image->data + static_cast<std::ptrdiff_t>(image->bytes_per_line) * row,
                    row_bytes);
    }
    XDestroyImage(image);
    frame = {width, height, static_cast<int>(row_bytes), copy_buffer.data()};
    next_copy ^= 1;
    return true;
}

void X11Capture::Impl::collect_damage() {
    if (!damage_tracking) {
        return;
    }
    Display* dpy = display.get();
    // The notifications only say that damage exists; the region itself is read below. Drained so
    // they do not pile up in the queue.
    XEvent event;
    while (XCheckTypedEvent(dpy, damage_event_base + XDamageNotify, &event) != 0) {
    }
    XDamageSubtract(dpy, damage, None, damaged_region);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(dpy, damaged_region, &count);
    display.throw_if_lost();
    for (int i = 0; i < count; ++i) {
        for (Tracked& tracked_area : areas) {
            if (intersects(tracked_area.area, rects[i])) {
                tracked_area.dirty = true;
            }
        }
    }
    if (rects != nullptr) {
        XFree(rects);
    }
}

X11Capture::Impl::Tracked* X11Capture::Impl::tracked(const Area& area) {
    const auto found =
        std::find_if(areas.begin(), areas.end(), [&](const Tracked& t) { return t.area == area; });
    return found != areas.end() ? &*found : nullptr;
}

X11Capture::X11Capture(X11CaptureOptions options) : impl_(std::make_unique<Impl>(options)) {}

X11Capture::~X11Capture() = default;

std::vector<MonitorGeometry> X11Capture::monitors() {
    return impl_->monitors();
}

const CapturedFrame& X11Capture::grab(const MonitorGeometry& monitor) {
    Impl& impl = *impl_;
    impl.display.throw_if_lost();
    impl.collect_damage();
    const Area area = area_of(monitor);
    if (impl.damage_tracking) {
        // Marked clean before the pixels are read: damage that lands while the grab runs is
        // collected later and reported, at worst once too often, never missed.
        if (Impl::Tracked* existing = impl.tracked(area)) {
            existing->dirty = false;
        } else {
            if (impl.areas.size() >= MAX_TRACKED_AREAS) {
                impl.areas.erase(impl.areas.begin());
            }
            impl.areas.push_back({area, false});
        }
    }
    // The screen can change size between two grabs; the second attempt uses the new size.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const RootSize root = impl.root_size();
        const int x0 = std::max(monitor.left, 0);
        const int y0 = std::max(monitor.top, 0);
        const int x1 = std::min(monitor.left + monitor.width, root.width);
        const int y1 = std::min(monitor.top + monitor.height, root.height);
        if (x1 <= x0 || y1 <= y0) {
            throw PlatformError("A tela solicitada está fora da área de trabalho");
        }
        if (impl.shared_memory && impl.grab_shared(x0, y0, x1 - x0, y1 - y0)) {
            return impl.frame;
        }
        if (impl.grab_copied(x0, y0, x1 - x0, y1 - y0)) {
            return impl.frame;
        }
    }
    throw PlatformError("Não foi possível capturar a tela");
}

bool X11Capture::changed_since_last_grab(const MonitorGeometry& monitor) {
    Impl& impl = *impl_;
    if (!impl.damage_tracking) {
        return true;
    }
    impl.display.throw_if_lost();
    impl.collect_damage();
    const Impl::Tracked* existing = impl.tracked(area_of(monitor));
    return existing == nullptr || existing->dirty;
}

bool X11Capture::watch_changes(std::function<void()> on_change) {
    Impl& impl = *impl_;
    if (!impl.damage_tracking) {
        return false;
    }
    impl.watcher.reset();
    if (!on_change) {
        return false;
    }
    try {
        impl.watcher = std::make_unique<DamageWatcher>(impl.display_name, std::move(on_change));
    } catch (const PlatformError&) {
        return false;  // the caller paces itself
    }
    return true;
}

bool X11Capture::uses_shared_memory() const {
    return impl_->shared_memory;
}

bool X11Capture::tracks_damage() const {
    return impl_->damage_tracking;
}

}  // namespace ondalume
