/*
 * Captures one monitor's picture through wlr-screencopy into shared-memory buffers and returns it
 * upright in BGRX. Impl owns its own Connection and three ShmBuffers used in turn. From protocol
 * version 2 on, it also keeps a watch: a frame asked with copy_with_damage right after each grab,
 * which the compositor completes once the area changes. grab first maps the monitor to the output
 * holding most of it. It reuses a completed watch for the same output and part, or else asks a
 * fresh frame, copies it and waits for it, then converts it in place. The copy target is always
 * the buffer after `current`, so the last two frames returned stay intact.
 */
#include "platform/wayland/wlr_capture.hpp"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/platform_error.hpp"
#include "platform/wayland/wayland_connection.hpp"
#include "platform/wayland/wlr-screencopy-unstable-v1-client-protocol.h"

namespace ondalume {
namespace {

// wl_shm formats (little-endian, so XRGB8888 lies in memory as B, G, R, X).
constexpr std::uint32_t FORMAT_ARGB8888 = WL_SHM_FORMAT_ARGB8888;
constexpr std::uint32_t FORMAT_XRGB8888 = WL_SHM_FORMAT_XRGB8888;
constexpr std::uint32_t FORMAT_ABGR8888 = WL_SHM_FORMAT_ABGR8888;
constexpr std::uint32_t FORMAT_XBGR8888 = WL_SHM_FORMAT_XBGR8888;

// The largest frame a compositor may ask for; anything larger is refused, not allocated.
constexpr int MAX_SIDE = 16384;

// These two formats put red in byte 0 of each pixel, so finish swaps bytes 0 and 2 to reach B, G,
// R, X.
bool red_blue_swapped(std::uint32_t format) {
    return format == FORMAT_ABGR8888 || format == FORMAT_XBGR8888;
}

// Only these four 32-bit formats are accepted. Any other format the compositor offers makes ask
// throw.
bool format_supported(std::uint32_t format) {
    return format == FORMAT_ARGB8888 || format == FORMAT_XRGB8888 || red_blue_swapped(format);
}

// One shared-memory buffer the compositor copies into.
struct ShmBuffer {
    int fd = -1;
    std::uint8_t* pixels = nullptr;
    std::size_t size = 0;
    wl_shm_pool* pool = nullptr;
    wl_buffer* buffer = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
    std::uint32_t format = 0;

    ShmBuffer() = default;
    ShmBuffer(const ShmBuffer&) = delete;
    ShmBuffer& operator=(const ShmBuffer&) = delete;
    ~ShmBuffer() { release(); }

    // A null buffer never fits. Otherwise every parameter the compositor asked for must match for
    // the buffer to be reused.
    bool fits(int w, int h, int s, std::uint32_t f) const {
        return buffer != nullptr && width == w && height == h && stride == s && format == f;
    }

    // Destroys the Wayland objects before unmapping and closing. Resetting the fields makes
    // repeated calls harmless, which lets make and its failure paths call release freely.
    void release() {
        if (buffer != nullptr) wl_buffer_destroy(buffer);
        if (pool != nullptr) wl_shm_pool_destroy(pool);
        if (pixels != nullptr) ::munmap(pixels, size);
        if (fd >= 0) ::close(fd);
        fd = -1;
        pixels = nullptr;
        size = 0;
        pool = nullptr;
        buffer = nullptr;
        width = height = stride = 0;
        format = 0;
    }

    void make(wl_shm* shm, int w, int h, int s, std::uint32_t f) {
        release();
        // Computed in size_t, e.g. stride 7680 x 1080 rows = 8294400 bytes. With height at most
        // 16384 and stride at most 65604, the size stays below 2^31, so the int32_t cast for the
        // pool holds.
        size = static_cast<std::size_t>(s) * static_cast<std::size_t>(h);
        fd = ::memfd_create("ondalume-capture", MFD_CLOEXEC);
        // Each failure path calls release first, so a half-made buffer never keeps an fd or a
        // mapping.
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
            release();
            throw PlatformError("Não foi possível reservar memória para a captura");
        }
        void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped == MAP_FAILED) {
            release();
            throw PlatformError("Não foi possível reservar memória para a captura");
        }
        pixels = static_cast<std::uint8_t*>(mapped);
        // The pool and the buffer both cover the whole mapping from offset 0.
        pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(size));
        buffer = wl_shm_pool_create_buffer(pool, 0, w, h, s, f);
        width = w;
        height = h;
        stride = s;
        format = f;
    }

};

// What the compositor says about one frame.
struct FrameState {
    // Stays empty until a shm buffer event arrives, so ask can tell a description that offered no
    // shm buffer at all.
    std::optional<std::uint32_t> format;
    int width = 0;
    int height = 0;
    int stride = 0;
    bool described = false;  // every buffer kind is known (version 3), or the shm one (older)
    bool y_invert = false;
    bool ready = false;
    bool failed = false;
    // Set by ask from the bound version. It decides whether the buffer event alone ends the
    // description.
    std::uint32_t version = 1;
};

// Clamps to one past each limit, so the uint32 to int casts cannot go negative and ask still
// refuses oversized frames: width 70000 becomes 16385 and is rejected. Before version 3 this event
// is the whole description; at version 3, buffer_done ends it.
void frame_buffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format,
                  std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
    auto* state = static_cast<FrameState*>(data);
    state->format = format;
    state->width = static_cast<int>(std::min<std::uint32_t>(width, MAX_SIDE + 1));
    state->height = static_cast<int>(std::min<std::uint32_t>(height, MAX_SIDE + 1));
    state->stride = static_cast<int>(std::min<std::uint32_t>(stride, 4 * (MAX_SIDE + 1) + 64));
    if (state->version < 3) {
        state->described = true;
    }
}

// A set flag makes finish flip the rows.
void frame_flags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
    static_cast<FrameState*>(data)->y_invert =
        (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
}

// The timestamp is ignored; ready alone means the copy is complete.
void frame_ready(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                 std::uint32_t) {
    static_cast<FrameState*>(data)->ready = true;
}

void frame_failed(void* data, zwlr_screencopy_frame_v1*) {
    static_cast<FrameState*>(data)->failed = true;
}

// Damage regions are ignored: any change leads to a whole-frame copy.
void frame_damage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t,
                  std::uint32_t) {}

// dmabuf offers are ignored; only shm buffers are used.
void frame_linux_dmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                        std::uint32_t) {}

void frame_buffer_done(void* data, zwlr_screencopy_frame_v1*) {
    static_cast<FrameState*>(data)->described = true;
}

const zwlr_screencopy_frame_v1_listener FRAME_LISTENER{
    frame_buffer, frame_flags,        frame_ready,      frame_failed,
    frame_damage, frame_linux_dmabuf, frame_buffer_done};

// size() is 64-bit so that width x height cannot overflow int.
struct Area {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::int64_t size() const { return std::int64_t{width} * height; }
    friend bool operator==(const Area&, const Area&) = default;
};

// Returns the all-zero Area when the two do not overlap, and also when they only touch:
// {0,0,100,100} with {100,0,50,50} gives right == left == 100.
Area intersect(const Area& a, const Area& b) {
    const int left = std::max(a.x, b.x);
    const int top = std::max(a.y, b.y);
    const int right = std::min(a.x + a.width, b.x + b.width);
    const int bottom = std::min(a.y + a.height, b.y + b.height);
    if (right <= left || bottom <= top) {
        return {};
    }
    return {left, top, right - left, bottom - top};
}

// One frame asked of the compositor, from its description to its copy.
struct Pending {
    zwlr_screencopy_frame_v1* frame = nullptr;
    FrameState state;
    std::uint32_t output = 0;  // the output's registry name
    Area part;
    int buffer = -1;  // the buffer it is copied into, once asked
    Pending() = default;
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    // Destroying a Pending destroys its frame, so a reset watch delivers no more events into a
    // freed state.
    ~Pending() {
        if (frame != nullptr) zwlr_screencopy_frame_v1_destroy(frame);
    }
};

}  // namespace

// The per-capture state behind WlrCapture: its own Connection, the three buffers and the watch.
struct WlrCapture::Impl {
    explicit Impl(const std::string& display_name) : connection(display_name) {}

    wayland::Connection connection;
    // Three buffers in turn: the frame returned last, the one before it (still the caller's
    // until the next grab) and the one the next frame is copied into.
    ShmBuffer buffers[3];
    // Starts at 2 so that the first ask picks buffer 0.
    int current = 2;
    CapturedFrame frame;
    std::vector<std::uint8_t> spare_row;  // for turning an inverted frame upright
    // With damage (protocol version 2 on): the next frame, asked for right after a grab, which
    // the compositor copies only once something in it changed.
    bool damage = false;
    // Null without damage support, after a failed or changed grab, and while no grab has happened
    // yet.
    std::unique_ptr<Pending> watch;

    int next() const { return (current + 1) % 3; }

    // The output that holds most of the monitor's rectangle, and that part of it.
    std::pair<const wayland::Output*, Area> source_of(const MonitorGeometry& monitor) const {
        // A strictly larger overlap is needed to switch, so ties keep the earlier output. With no
        // overlap at all, `source` stays null.
        const Area wanted{monitor.left, monitor.top, monitor.width, monitor.height};
        const wayland::Output* source = nullptr;
        Area part;
        for (const wayland::Output& output : connection.outputs()) {
            const Area inside =
                intersect(wanted, {output.x, output.y, output.width, output.height});
            if (inside.size() > part.size()) {
                part = inside;
                source = &output;
            }
        }
        return {source, part};
    }

    // Asks for a frame of `part` of `source` and waits for its description; the buffer it
    // will be copied into (the next one) then fits it.
    std::unique_ptr<Pending> ask(const wayland::Output& source, const Area& part) {
        auto pending = std::make_unique<Pending>();
        pending->state.version = connection.screencopy_version();
        pending->output = source.global;
        pending->part = part;
        // A part covering the whole output uses capture_output. Any other part is asked as a
        // region relative to the output's origin: part (2000,100) on an output at (1920,0) becomes
        // region (80,100).
        if (part.x == source.x && part.y == source.y && part.width == source.width &&
            part.height == source.height) {
            pending->frame = zwlr_screencopy_manager_v1_capture_output(connection.screencopy(),
                                                                       0, source.output);
        } else {
            pending->frame = zwlr_screencopy_manager_v1_capture_output_region(
                connection.screencopy(), 0, source.output, part.x - source.x,
                part.y - source.y, part.width, part.height);
        }
        // The listener writes into the heap-allocated Pending, whose address holds for as long as
        // the unique_ptr owns it.
        zwlr_screencopy_frame_v1_add_listener(pending->frame, &FRAME_LISTENER, &pending->state);
        FrameState& state = pending->state;
        // Throws if the compositor does not describe the frame within the limit.
        connection.dispatch_until([&] { return state.described || state.failed; });
        // A missing format means no shm buffer was offered, e.g. a version 3 description listing
        // only dmabuf.
        if (state.failed || !state.format) {
            throw PlatformError("Não foi possível capturar a tela");
        }
        if (!format_supported(*state.format)) {
            throw PlatformError("Formato de cor da tela Wayland não suportado");
        }
        // The stride must hold at least a full row of pixels, or the conversion in finish would
        // read past each row.
        if (state.width <= 0 || state.height <= 0 || state.width > MAX_SIDE ||
            state.height > MAX_SIDE || state.stride < state.width * CAPTURE_BYTES_PER_PIXEL) {
            throw PlatformError("Não foi possível capturar a tela");
        }
        // Always the buffer after `current`, so the frame just returned is never overwritten.
        pending->buffer = next();
        ShmBuffer& buffer = buffers[pending->buffer];
        // With unchanged dimensions the buffer is reused; any change, such as a mode switch,
        // reallocates it.
        if (!buffer.fits(state.width, state.height, state.stride, *state.format)) {
            buffer.make(connection.shm(), state.width, state.height, state.stride,
                        *state.format);
        }
        return pending;
    }

    // Asks, without waiting, for the next frame of the same part once it changes.
    void start_watch(const wayland::Output& source, const Area& part) {
        // Drops the previous watch before asking again. Without damage nothing is watched, so
        // changed_since_last_grab always reports true.
        watch.reset();
        if (!damage) {
            return;
        }
        // ask waits for the description, so starting a watch costs one roundtrip; the change
        // itself is not waited for.
        watch = ask(source, part);
        zwlr_screencopy_frame_v1_copy_with_damage(watch->frame,
                                                  buffers[watch->buffer].buffer);
        // Sends the copy_with_damage request without waiting for the copy.
        connection.poll_events();
    }

    // The copied frame, upright and in BGRX, as the one returned now.
    const CapturedFrame& finish(const Pending& pending) {
        // Converts in place in the shared buffer, which is also what the returned frame points
        // into.
        ShmBuffer& buffer = buffers[pending.buffer];
        const std::size_t row_bytes = static_cast<std::size_t>(buffer.stride);
        if (pending.state.y_invert) {
            spare_row.resize(row_bytes);
            // Swaps the top and bottom rows, moving inward; the middle row of an odd height stays
            // put. Whole stride-wide rows move, padding included.
            for (int top = 0, bottom = buffer.height - 1; top < bottom; ++top, --bottom) {
                std::uint8_t* a = buffer.pixels + row_bytes * static_cast<std::size_t>(top);
                std::uint8_t* b = buffer.pixels + row_bytes * static_cast<std::size_t>(bottom);
                std::memcpy(spare_row.data(), a, row_bytes);
                std::memcpy(a, b, row_bytes);
                std::memcpy(b, spare_row.data(), row_bytes);
            }
        }
        if (red_blue_swapped(buffer.format)) {
            for (int y = 0; y < buffer.height; ++y) {
                std::uint8_t* p = buffer.pixels + row_bytes * static_cast<std::size_t>(y);
                // Only the `width` pixels of each row are swapped; the row padding is left alone.
                for (int x = 0; x < buffer.width; ++x, p += 4) {
                    std::swap(p[0], p[2]);
                }
            }
        }
        // From here on, next() points past this buffer.
        current = pending.buffer;
        frame = {buffer.width, buffer.height, buffer.stride, buffer.pixels};
        return frame;
    }
};

WlrCapture::WlrCapture(const std::string& display_name)
    : impl_(std::make_unique<Impl>(display_name)) {
    // Capture needs both screencopy and shm; without either, the constructor throws.
    if (impl_->connection.screencopy() == nullptr || impl_->connection.shm() == nullptr) {
        throw PlatformError("O compositor Wayland não permite capturar a tela");
    }
    // copy_with_damage exists from version 2, so only then can changes be watched.
    impl_->damage = impl_->connection.screencopy_version() >= 2;
}

WlrCapture::~WlrCapture() = default;

bool WlrCapture::tracks_changes() const {
    return impl_->damage;
}

std::vector<MonitorGeometry> WlrCapture::monitors() {
    impl_->connection.refresh();
    auto monitors = impl_->connection.monitors();
    if (monitors.empty()) {
        throw PlatformError("Nenhuma tela disponível para captura");
    }
    return monitors;
}

// Returns true whenever it cannot tell: no damage support, no watch, or a monitor that now maps to
// another output or part. Otherwise it polls once. A failed watch also counts as changed, so the
// next grab takes a fresh copy. The watch is not consumed here.
bool WlrCapture::changed_since_last_grab(const MonitorGeometry& monitor) {
    Impl& impl = *impl_;
    if (!impl.damage || !impl.watch) {
        return true;
    }
    const auto [source, part] = impl.source_of(monitor);
    if (source == nullptr || source->global != impl.watch->output || !(part == impl.watch->part)) {
        return true;
    }
    impl.connection.poll_events();
    return impl.watch->state.ready || impl.watch->state.failed;
}

const CapturedFrame& WlrCapture::grab(const MonitorGeometry& monitor) {
    Impl& impl = *impl_;
    const auto [source, part] = impl.source_of(monitor);
    if (source == nullptr) {
        // The watch is dropped here too, so a later grab never reuses a frame from before the
        // failure.
        impl.watch.reset();
        throw PlatformError("A tela solicitada está fora da área de trabalho");
    }
    const wayland::Output& output = *source;
    const Area area = part;
    // The fast path: a watch for the same output and part may already hold a copy of the change.
    if (impl.watch && impl.watch->output == output.global && impl.watch->part == area) {
        impl.connection.poll_events();
        if (impl.watch->state.ready) {
            // Something changed and the compositor copied it already.
            const std::unique_ptr<Pending> done = std::move(impl.watch);
            const CapturedFrame& grabbed = impl.finish(*done);
            impl.start_watch(output, area);
            return grabbed;
        }
    }
    // Nothing changed since (or another area): a copy of what is there now.
    impl.watch.reset();
    const std::unique_ptr<Pending> pending = impl.ask(output, area);
    // A plain copy, made without waiting for damage.
    zwlr_screencopy_frame_v1_copy(pending->frame, impl.buffers[pending->buffer].buffer);
    const FrameState& state = pending->state;
    impl.connection.dispatch_until([&] { return state.ready || state.failed; });
    // A failed frame throws. The watch is already gone, so the following grab also asks afresh.
    if (!state.ready) {
        throw PlatformError("Não foi possível capturar a tela");
    }
    const CapturedFrame& grabbed = impl.finish(*pending);
    impl.start_watch(output, area);
    return grabbed;
}

}  // namespace ondalume
