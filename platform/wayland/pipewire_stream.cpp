/*
 * Receives screen frames from a PipeWire node on a PipeWire thread loop and hands the newest one,
 * converted to BGRX, to the caller's thread. The constructor connects to a given remote or the
 * default daemon, asks the node for its format offers through the registry, and starts an input
 * stream that names only 32-bit raw layouts in mappable memory. On the loop thread each process
 * callback converts the newest buffer into back and swaps it into ready under the mutex, then
 * notifies and rings the doorbell. take_newest() swaps ready into front and points frame() at it,
 * and any stored failure is thrown from there.
 */
#include "platform/wayland/pipewire_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/platform_error.hpp"

// PipeWire's and SPA's headers build their parameter objects with C macros (compound literals,
// C casts) that this project's warnings would reject in C++; they are PipeWire's own idiom.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#if defined(__clang__)
#pragma GCC diagnostic ignored "-Wc99-extensions"
#pragma GCC diagnostic ignored "-Wgnu-statement-expression"
#endif
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/pod/iter.h>

namespace ondalume::pipewire {

// Each output pixel is B, G, R, then 0xFF, and the switch finds where B, G and R sit in a 4-byte
// source pixel. For example, with RGBA (r=0, g=1, b=2), the source bytes 10 20 30 40 become 30 20
// 10 FF.
void convert_to_bgrx(PixelLayout layout, const std::uint8_t* source, int source_stride, int width,
                     int height, std::uint8_t* target, int target_stride) {
    // Where B, G and R lie within a source pixel.
    int b = 0;
    int g = 1;
    int r = 2;
    switch (layout) {
        case PixelLayout::bgrx:
        case PixelLayout::bgra:
            break;
        case PixelLayout::rgbx:
        case PixelLayout::rgba:
            r = 0, g = 1, b = 2;
            break;
        case PixelLayout::xrgb:
        case PixelLayout::argb:
            r = 1, g = 2, b = 3;
            break;
        case PixelLayout::xbgr:
        case PixelLayout::abgr:
            b = 1, g = 2, r = 3;
            break;
    }
    // Rows are reached by their own strides, so padded source rows and target rows of another
    // stride both work.
    const auto row_bytes = static_cast<std::size_t>(width) * CAPTURE_BYTES_PER_PIXEL;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* in = source + static_cast<std::ptrdiff_t>(source_stride) * y;
        std::uint8_t* out = target + static_cast<std::ptrdiff_t>(target_stride) * y;
        // BGRX and BGRA rows are copied whole, so the fourth byte keeps the source's value rather
        // than 0xFF.
        if (b == 0 && g == 1 && r == 2) {
            std::memcpy(out, in, row_bytes);
            continue;
        }
        for (int x = 0; x < width; ++x, in += 4, out += 4) {
            out[0] = in[b];
            out[1] = in[g];
            out[2] = in[r];
            out[3] = 0xFF;
        }
    }
}

namespace {

// Maps the eight SPA formats this reader can convert; anything else gives nullopt, which on_format
// turns into a failure and on_offer skips.
std::optional<PixelLayout> layout_of(std::uint32_t video_format) {
    switch (video_format) {
        case SPA_VIDEO_FORMAT_BGRx:
            return PixelLayout::bgrx;
        case SPA_VIDEO_FORMAT_BGRA:
            return PixelLayout::bgra;
        case SPA_VIDEO_FORMAT_RGBx:
            return PixelLayout::rgbx;
        case SPA_VIDEO_FORMAT_RGBA:
            return PixelLayout::rgba;
        case SPA_VIDEO_FORMAT_xRGB:
            return PixelLayout::xrgb;
        case SPA_VIDEO_FORMAT_ARGB:
            return PixelLayout::argb;
        case SPA_VIDEO_FORMAT_xBGR:
            return PixelLayout::xbgr;
        case SPA_VIDEO_FORMAT_ABGR:
            return PixelLayout::abgr;
        default:
            return std::nullopt;
    }
}

// pw_init is process-wide; call_once makes concurrent first constructions run it only once.
void init_pipewire_once() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Failure texts handed to fail() and later thrown by take_newest().
constexpr const char* NOT_READABLE =
    "O compositor não oferece a imagem da tela num formato que o Ondalume lê";
constexpr const char* GPU_ONLY =
    "O compositor só oferece a imagem da tela em memória de vídeo (DMA-BUF), que o Ondalume não "
    "lê";
constexpr const char* TOO_LARGE = "A tela é grande demais para ser capturada";
constexpr const char* LOST = "A transmissão da tela pelo PipeWire foi interrompida";

}  // namespace

// Holds every PipeWire object plus the state the loop thread and the caller share. Its address is
// the user data of every listener, so it lives in a unique_ptr and never moves.
struct VideoStream::Impl {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook core_listener{};
    spa_hook stream_listener{};

    // What the producer offers, read once from its node: a producer with nothing this reader
    // can take (GPU buffers only, other layouts) would otherwise just never link.
    std::uint32_t node = 0;
    pw_registry* registry = nullptr;
    spa_hook registry_listener{};
    pw_proxy* node_proxy = nullptr;
    spa_hook node_listener{};
    // Sequence number of the core sync sent after enum_params, or -1 when none is pending, so an
    // unrelated done is ignored.
    int offers_sync = -1;
    // Set when any offer names a layout that layout_of knows.
    bool offer_readable = false;
    // Set when an offer needs DMA-BUF; reported only if no readable offer arrived.
    bool offer_gpu = false;

    // Written on the loop's thread only.
    PixelLayout layout = PixelLayout::bgrx;
    // Zero until the first accepted format, which makes on_buffer skip any buffer before it.
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> back;  // the loop converts into this one

    // Shared with the caller's thread.
    mutable std::mutex mutex;
    // Wakes take_newest() on a frame or a failure.
    std::condition_variable arrived;
    std::vector<std::uint8_t> ready;  // the newest converted frame, swapped with `back`
    // Stays 0 until the first frame; on_state_changed reads it to tell a lost stream from one that
    // never delivered.
    int ready_width = 0;
    int ready_height = 0;
    // Set by each new frame and cleared when take_newest() takes it; frames arriving in between
    // overwrite ready, so only the newest is kept.
    bool fresh = false;
    std::string failure;  // set once the stream cannot go on
    // Rung after each frame or failure, under its own lock: once on_new_frame() replaced it,
    // the old one is never called again (its owner may be gone).
    std::mutex doorbell_mutex;
    std::function<void()> doorbell;

    // Runs on the loop thread with the doorbell lock held, so on_new_frame() waits for a ring in
    // progress. The callback must not call on_new_frame() itself, since the mutex is not
    // recursive.
    void ring() {
        std::lock_guard lock(doorbell_mutex);
        if (doorbell) doorbell();
    }

    // The caller's side.
    std::vector<std::uint8_t> front;
    // Points into front, so it stays valid until the next take_newest() that returns true.
    CapturedFrame current;

    // Only the first failure is kept, so a later, vaguer error never hides the cause. notify and
    // ring run outside the mutex so a woken thread can take it at once.
    void fail(std::string text) {
        {
            std::lock_guard lock(mutex);
            if (failure.empty()) failure = std::move(text);
        }
        arrived.notify_all();
        ring();
    }

    // Runs on the loop thread when the stream settles on a format. It checks that the format is
    // raw video in a known layout with each side in 1..MAX_SIDE, records it, then asks for
    // mappable buffers. Any mismatch fails the stream rather than leaving it silent.
    void on_format(const spa_pod* param) {
        std::uint32_t media_type = 0;
        std::uint32_t media_subtype = 0;
        if (spa_format_parse(param, &media_type, &media_subtype) < 0 ||
            media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) {
            fail(NOT_READABLE);
            return;
        }
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) {
            fail(NOT_READABLE);
            return;
        }
        const auto layout_found = layout_of(info.format);
        if (!layout_found) {
            fail(NOT_READABLE);
            return;
        }
        // A zero side, or one beyond MAX_SIDE, is refused before width*4*height is ever computed.
        if (info.size.width == 0 || info.size.height == 0 ||
            info.size.width > static_cast<std::uint32_t>(MAX_SIDE) ||
            info.size.height > static_cast<std::uint32_t>(MAX_SIDE)) {
            fail(TOO_LARGE);
            return;
        }
        layout = *layout_found;
        width = static_cast<int>(info.size.width);
        height = static_cast<int>(info.size.height);

        // Buffers the program can map: memfd or plain memory, never GPU buffers.
        std::uint8_t storage[256];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        const spa_pod* params[1];
        // Between 2 and 16 buffers, 4 preferred, each with one data block of memory-pointer or
        // memfd type, so every buffer can be read through data.data.
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
        pw_stream_update_params(stream, params, 1);
    }

    void on_buffer(spa_buffer* buffer) {
        // Only the first data block is read, matching the one block asked for; width is 0 until
        // on_format accepts a format.
        if (buffer->n_datas < 1 || width == 0) return;
        const spa_data& data = buffer->datas[0];
        // A DMA-BUF despite the buffer params means the producer cannot give mappable memory, so
        // the stream fails rather than staying blank.
        if (data.type == SPA_DATA_DmaBuf) {
            fail(GPU_ONLY);
            return;
        }
        if (data.data == nullptr || data.chunk == nullptr) return;
        if ((data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0 || data.chunk->size == 0) {
            return;  // nothing new to show (a producer may send empty buffers)
        }
        // Bounds are checked in 64 bits so stride*(height-1) cannot overflow. For example,
        // 1920x1080 with stride 7680 and offset 0 needs 7680*1079 + 7680 = 8294400 bytes of
        // maxsize.
        const std::int64_t row_bytes = static_cast<std::int64_t>(width) * 4;
        // A stride of 0 is read as tightly packed rows.
        const std::int64_t stride = data.chunk->stride == 0 ? row_bytes : data.chunk->stride;
        const std::int64_t offset = data.chunk->offset;
        // A buffer that does not hold the whole picture is skipped, never read beyond its end.
        if (stride < row_bytes ||
            offset + stride * (height - 1) + row_bytes > static_cast<std::int64_t>(data.maxsize)) {
            return;
        }
        const std::size_t bytes = static_cast<std::size_t>(row_bytes) * height;
        // Reallocated only when the frame size changes, so a steady stream reuses the same
        // storage.
        if (back.size() != bytes) back.assign(bytes, 0);
        convert_to_bgrx(layout, static_cast<const std::uint8_t*>(data.data) + offset,
                        static_cast<int>(stride), width, height, back.data(),
                        static_cast<int>(row_bytes));
        {
            std::lock_guard lock(mutex);
            // The swap hands the frame over without copying; back now holds the older ready frame,
            // which the next conversion overwrites.
            back.swap(ready);
            ready_width = width;
            ready_height = height;
            fresh = true;
        }
        arrived.notify_all();
        ring();
    }

    // Every waiting buffer is dequeued and all but the last are requeued at once, so a slow
    // conversion skips stale frames instead of falling behind. The newest is requeued only after
    // conversion, because its memory is read until then.
    static void on_process(void* self_pointer) {
        auto* self = static_cast<Impl*>(self_pointer);
        // Only the newest buffer matters; older ones go straight back.
        pw_buffer* newest = nullptr;
        while (pw_buffer* next = pw_stream_dequeue_buffer(self->stream)) {
            if (newest != nullptr) pw_stream_queue_buffer(self->stream, newest);
            newest = next;
        }
        if (newest == nullptr) return;
        self->on_buffer(newest->buffer);
        pw_stream_queue_buffer(self->stream, newest);
    }

    static void on_param_changed(void* self_pointer, std::uint32_t id, const spa_pod* param) {
        // Only a settled format matters; a null param, meaning the format was cleared, is ignored.
        if (id == SPA_PARAM_Format && param != nullptr) {
            static_cast<Impl*>(self_pointer)->on_format(param);
        }
    }

    static void on_state_changed(void* self_pointer, pw_stream_state, pw_stream_state state,
                                 const char* error) {
        auto* self = static_cast<Impl*>(self_pointer);
        // An error before any frame means producer and reader never agreed on a format; after
        // frames, the stream counts as lost.
        if (state == PW_STREAM_STATE_ERROR) {
            bool any_frame = false;
            {
                std::lock_guard lock(self->mutex);
                any_frame = self->ready_width != 0;
            }
            std::string text = any_frame ? LOST : NOT_READABLE;
            if (error != nullptr) text += std::string(" (PipeWire: ") + error + ")";
            self->fail(std::move(text));
        } else if (state == PW_STREAM_STATE_UNCONNECTED) {
            // An unconnected stream is reported as lost whether or not frames came.
            self->fail(LOST);
        }
    }

    // One of the producer's formats: whether this reader can take it, and whether it asks for
    // GPU buffers (a DRM modifier it cannot do without).
    void on_offer(const spa_pod* param) {
        std::uint32_t media_type = 0;
        std::uint32_t media_subtype = 0;
        if (param == nullptr || spa_format_parse(param, &media_type, &media_subtype) < 0 ||
            media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) {
            return;
        }
        // A modifier marked mandatory means the format exists only as GPU buffers, so it is noted
        // and not examined further.
        const spa_pod_prop* modifier = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_modifier);
        if (modifier != nullptr && (modifier->flags & SPA_POD_PROP_FLAG_MANDATORY) != 0) {
            offer_gpu = true;
            return;
        }
        const spa_pod_prop* format = spa_pod_find_prop(param, nullptr, SPA_FORMAT_VIDEO_format);
        if (format == nullptr) {
            return;
        }
        std::uint32_t count = 0;
        std::uint32_t choice = 0;
        // A single value comes back as count 1; a choice gives its values with the default first.
        const spa_pod* values = spa_pod_get_values(&format->value, &count, &choice);
        if (values == nullptr || values->type != SPA_TYPE_Id || count == 0) {
            return;
        }
        const auto* ids = static_cast<const std::uint32_t*>(SPA_POD_BODY_CONST(values));
        // A choice's first value is its default; an enumeration lists the rest after it.
        for (std::uint32_t i = 0; i < count; ++i) {
            // The first known layout settles it: an enumeration whose values include BGRx and RGBx
            // is readable as soon as BGRx is reached.
            if (layout_of(ids[i])) {
                if (modifier != nullptr) {
                    offer_gpu = true;  // offered both ways: memory will do
                }
                offer_readable = true;
                return;
            }
        }
    }

    static void on_node_param(void* self_pointer, int, std::uint32_t id, std::uint32_t,
                              std::uint32_t, const spa_pod* param) {
        // Each EnumFormat answer to enum_params arrives here, one param per call, possibly several
        // before the sync's done.
        if (id == SPA_PARAM_EnumFormat) {
            static_cast<Impl*>(self_pointer)->on_offer(param);
        }
    }

    static void on_global(void* self_pointer, std::uint32_t id, std::uint32_t, const char* type,
                          std::uint32_t, const spa_dict*);

    // The done matching offers_sync shows that every offer has arrived, and only then is the
    // absence of a readable one a failure. For example, a node offering only BGRx with a mandatory
    // modifier ends with offer_gpu true and offer_readable false, and fails as GPU-only.
    static void on_core_done(void* self_pointer, std::uint32_t id, int seq) {
        auto* self = static_cast<Impl*>(self_pointer);
        if (id != PW_ID_CORE || seq != self->offers_sync) {
            return;
        }
        self->offers_sync = -1;
        if (!self->offer_readable) {
            self->fail(self->offer_gpu ? GPU_ONLY : NOT_READABLE);
        }
    }

    static void on_core_error(void* self_pointer, std::uint32_t id, int, int result,
                              const char* message) {
        // The connection itself is gone, or the node asked for does not exist.
        if (id == PW_ID_CORE || result == -EPIPE || result == -ENOENT) {
            // Errors on other objects with other results are left to the stream's own state
            // changes.
            std::string text = LOST;
            if (message != nullptr) text += std::string(" (PipeWire: ") + message + ")";
            static_cast<Impl*>(self_pointer)->fail(std::move(text));
        }
    }

    // Proxies, stream and core are destroyed with the loop locked so no callback runs against
    // half-destroyed state. The loop thread is stopped before the context and the loop are freed.
    ~Impl() {
        if (loop != nullptr) {
            pw_thread_loop_lock(loop);
            if (node_proxy != nullptr) pw_proxy_destroy(node_proxy);
            if (registry != nullptr) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
            if (stream != nullptr) pw_stream_destroy(stream);
            if (core != nullptr) pw_core_disconnect(core);
            pw_thread_loop_unlock(loop);
            pw_thread_loop_stop(loop);
        }
        if (context != nullptr) pw_context_destroy(context);
        if (loop != nullptr) pw_thread_loop_destroy(loop);
    }
};

namespace {

// Each table starts zeroed, so unused slots stay null, and its version tells PipeWire which slots
// exist. The tables are static and outlive every hook registered with them.
const pw_stream_events STREAM_EVENTS = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = VideoStream::Impl::on_state_changed;
    events.param_changed = VideoStream::Impl::on_param_changed;
    events.process = VideoStream::Impl::on_process;
    return events;
}();

const pw_core_events CORE_EVENTS = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = VideoStream::Impl::on_core_done;
    events.error = VideoStream::Impl::on_core_error;
    return events;
}();

const pw_node_events NODE_EVENTS = [] {
    pw_node_events events{};
    events.version = PW_VERSION_NODE_EVENTS;
    events.param = VideoStream::Impl::on_node_param;
    return events;
}();

const pw_registry_events REGISTRY_EVENTS = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = VideoStream::Impl::on_global;
    return events;
}();

}  // namespace

// The registry announces every global. Only the stream's target node is bound, and only if it is a
// Node and not yet bound; then its formats are requested.
void VideoStream::Impl::on_global(void* self_pointer, std::uint32_t id, std::uint32_t,
                                  const char* type, std::uint32_t, const spa_dict*) {
    auto* self = static_cast<Impl*>(self_pointer);
    if (id != self->node || self->node_proxy != nullptr || type == nullptr ||
        std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) {
        return;
    }
    self->node_proxy = static_cast<pw_proxy*>(
        pw_registry_bind(self->registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (self->node_proxy == nullptr) {
        return;
    }
    auto* node = reinterpret_cast<pw_node*>(self->node_proxy);
    pw_node_add_listener(node, &self->node_listener, &NODE_EVENTS, self);
    // Indices 0 to UINT32_MAX with no filter list every format the node has.
    pw_node_enum_params(node, 0, SPA_PARAM_EnumFormat, 0, UINT32_MAX, nullptr);
    // Every offer has arrived once the daemon answers this.
    self->offers_sync = pw_core_sync(self->core, PW_ID_CORE, 0);
}

// The loop thread is started before the core connects, so every later PipeWire call here is made
// with the loop locked.
VideoStream::VideoStream(int remote_fd, std::uint32_t node) : impl_(std::make_unique<Impl>()) {
    init_pipewire_once();
    Impl& impl = *impl_;
    impl.loop = pw_thread_loop_new("ondalume-video", nullptr);
    if (impl.loop == nullptr) {
        // Nothing has taken the remote descriptor yet, so it is closed here on failure.
        if (remote_fd >= 0) ::close(remote_fd);
        throw PlatformError("Não foi possível iniciar a leitura da tela pelo PipeWire");
    }
    impl.context = pw_context_new(pw_thread_loop_get_loop(impl.loop), nullptr, 0);
    if (impl.context == nullptr || pw_thread_loop_start(impl.loop) < 0) {
        if (remote_fd >= 0) ::close(remote_fd);
        throw PlatformError("Não foi possível iniciar a leitura da tela pelo PipeWire");
    }
    pw_thread_loop_lock(impl.loop);
    // A scope guard that unlocks the loop on every exit from the constructor, including each throw
    // below.
    struct Unlock {
        pw_thread_loop* loop;
        ~Unlock() { pw_thread_loop_unlock(loop); }
    } unlock{impl.loop};

    // A given remote descriptor connects to that remote; otherwise the default daemon is used.
    impl.core = remote_fd >= 0 ? pw_context_connect_fd(impl.context, remote_fd, nullptr, 0)
                               : pw_context_connect(impl.context, nullptr, 0);
    if (impl.core == nullptr) {
        throw PlatformError("O PipeWire não está disponível: a tela não pode ser lida");
    }
    pw_core_add_listener(impl.core, &impl.core_listener, &CORE_EVENTS, &impl);
    impl.node = node;
    // Without a registry no offers are read and no early verdict comes, so the stream's own state
    // changes report failures.
    impl.registry = pw_core_get_registry(impl.core, PW_VERSION_REGISTRY, 0);
    if (impl.registry != nullptr) {
        pw_registry_add_listener(impl.registry, &impl.registry_listener, &REGISTRY_EVENTS, &impl);
    }

    impl.stream = pw_stream_new(impl.core, "Ondalume",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                  "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (impl.stream == nullptr) {
        throw PlatformError("Não foi possível iniciar a leitura da tela pelo PipeWire");
    }
    pw_stream_add_listener(impl.stream, &impl.stream_listener, &STREAM_EVENTS, &impl);

    // Raw video in a 32-bit layout of any size up to MAX_SIDE; no modifier is named, so a
    // producer that can only hand out GPU buffers finds no common format.
    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    // Any size from 1x1 to MAX_SIDE by MAX_SIDE, preferring 1280x720, and any rate up to 1000/1,
    // preferring 30.
    const spa_rectangle size_default = SPA_RECTANGLE(1280, 720);
    const spa_rectangle size_min = SPA_RECTANGLE(1, 1);
    const spa_rectangle size_max = SPA_RECTANGLE(MAX_SIDE, MAX_SIDE);
    const spa_fraction rate_default = SPA_FRACTION(30, 1);
    const spa_fraction rate_min = SPA_FRACTION(0, 1);
    const spa_fraction rate_max = SPA_FRACTION(1000, 1);
    const spa_pod* params[1];
    // The 9 counts the default plus eight alternatives, BGRx being both the default and the first
    // choice.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA,
                               SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_xBGR,
                               SPA_VIDEO_FORMAT_ABGR),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
        SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
    // AUTOCONNECT links the stream to node, and MAP_BUFFERS maps memfd buffers so on_buffer can
    // read data.data directly.
    if (pw_stream_connect(
            impl.stream, PW_DIRECTION_INPUT, node,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
            params, 1) < 0) {
        throw PlatformError("Não foi possível iniciar a leitura da tela pelo PipeWire");
    }
}

// Impl's destructor does all the teardown.
VideoStream::~VideoStream() = default;

// Waits up to limit for a frame or a failure, and a failure wins even over a waiting frame. On
// success, ready swaps into front without copying and current points at it, with stride
// width*CAPTURE_BYTES_PER_PIXEL.
bool VideoStream::take_newest(std::chrono::milliseconds limit) {
    Impl& impl = *impl_;
    std::unique_lock lock(impl.mutex);
    impl.arrived.wait_for(lock, limit, [&] { return impl.fresh || !impl.failure.empty(); });
    if (!impl.failure.empty()) {
        throw PlatformError(impl.failure);
    }
    if (!impl.fresh) {
        return false;
    }
    impl.ready.swap(impl.front);
    impl.fresh = false;
    impl.current = {impl.ready_width, impl.ready_height, impl.ready_width * CAPTURE_BYTES_PER_PIXEL,
                    impl.front.data()};
    return true;
}

// Also true after a failure, so a caller polling this will call take_newest() and receive the
// error.
bool VideoStream::newer_waiting() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->fresh || !impl_->failure.empty();
}

// Valid after a take_newest() that returned true, until the next one that does.
const CapturedFrame& VideoStream::frame() const {
    return impl_->current;
}

// Takes the doorbell lock, so it waits for a ring in progress to finish; the new callback then
// runs on PipeWire's loop thread.
void VideoStream::on_new_frame(std::function<void()> on_frame) {
    std::lock_guard lock(impl_->doorbell_mutex);
    impl_->doorbell = std::move(on_frame);
}

}  // namespace ondalume::pipewire

#pragma GCC diagnostic pop
