/*
 * Runs a PipeWire video source node for tests on a thread loop of its own. The constructor reaches
 * the daemon through the socket in the given runtime folder and makes an output stream that drives
 * its own graph and offers one format. It then waits up to 5 s for a node id before starting a
 * ticker thread that triggers processing every 100 ms. On the loop thread, on_process fills each
 * dequeued buffer with the one pixel, and on_param_changed answers a fixed format with the buffer
 * layout. Calls into the stream from other threads take the thread loop lock.
 */
#include "tests/support/pipewire_producer.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/pipewire_socket.hpp"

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
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

namespace ondalume::test {

// The owning thread, the loop thread's callbacks (through the data pointer given with the
// listener) and the ticker all share this state. stop is atomic because the ticker reads it while
// the destructor sets it.
struct PipeWireProducer::Impl {
    ProducerFormat format;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    std::atomic<bool> stop{false};
    std::thread ticker;

    // Runs on the loop thread when a format is fixed or cleared, and a null param (cleared) gets
    // no answer. It asks for 2 to 8 buffers, 4 preferred, each a single block with rows of width ×
    // 4 bytes: for 64x48, stride 256 and size 12288. The data type offers only DmaBuf or only
    // MemFd.
    static void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<Impl*>(data);
        if (id != SPA_PARAM_Format || param == nullptr) return;
        // The builder writes into this stack storage, which lasts only until the function returns.
        std::uint8_t storage[256];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
        // Four bytes per pixel match the four-byte pixel of ProducerFormat, with rows that have no
        // padding.
        const int stride = self->format.width * 4;
        const spa_pod* params[1];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * self->format.height),
            SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int(self->format.gpu_only ? (1 << SPA_DATA_DmaBuf)
                                                           : (1 << SPA_DATA_MemFd))));
        pw_stream_update_params(self->stream, params, 1);
    }

    // Runs on the loop thread after each trigger; when no buffer is free, the frame is skipped.
    static void on_process(void* data) {
        auto* self = static_cast<Impl*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream);
        if (buffer == nullptr) return;
        spa_data& d = buffer->buffer->datas[0];
        const std::size_t stride = static_cast<std::size_t>(self->format.width) * 4;
        const std::size_t size = stride * static_cast<std::size_t>(self->format.height);
        // A buffer is filled only when it has a mapping and holds at least one frame. Otherwise it
        // is queued back with its chunk untouched.
        if (d.data != nullptr && d.maxsize >= size) {
            auto* bytes = static_cast<std::uint8_t*>(d.data);
            // The pixel is copied once per pixel: size / 4 copies, which is 3072 for 64x48.
            for (std::size_t i = 0; i < size / 4; ++i) {
                std::memcpy(bytes + i * 4, self->format.pixel, 4);
            }
            // The chunk tells the consumer where the frame lies in the buffer and how its rows are
            // laid out.
            d.chunk->offset = 0;
            d.chunk->stride = static_cast<std::int32_t>(stride);
            d.chunk->size = static_cast<std::uint32_t>(size);
        }
        pw_stream_queue_buffer(self->stream, buffer);
    }
};

namespace {

// A namespace-scope constant shared by every producer, so it outlives every stream it is listed
// with.
const pw_stream_events EVENTS = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.param_changed = PipeWireProducer::Impl::on_param_changed;
    events.process = PipeWireProducer::Impl::on_process;
    return events;
}();

}  // namespace

PipeWireProducer::PipeWireProducer(const std::string& runtime_folder, const ProducerFormat& format)
    : impl_(std::make_unique<Impl>()) {
    pw_init(nullptr, nullptr);
    Impl& impl = *impl_;
    impl.format = format;
    impl.loop = pw_thread_loop_new("test-producer", nullptr);
    impl.context = pw_context_new(pw_thread_loop_get_loop(impl.loop), nullptr, 0);
    // The loop thread runs from here on, so the setup below holds its lock until the stream is
    // connected.
    pw_thread_loop_start(impl.loop);
    pw_thread_loop_lock(impl.loop);
    // The core connects over a descriptor, the way a program gets one from the portal's
    // OpenPipeWireRemote, not by the daemon's default name.
    impl.core =
        pw_context_connect_fd(impl.context, connect_pipewire_socket(runtime_folder), nullptr, 0);
    if (impl.core == nullptr) {
        pw_thread_loop_unlock(impl.loop);
        throw std::runtime_error("the producer cannot reach PipeWire");
    }
    impl.stream = pw_stream_new(
        impl.core, "ondalume-test-producer",
        pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video", nullptr));
    // impl is the data pointer that the callbacks cast back, and the hook lives in Impl so it
    // lasts as long as the stream.
    pw_stream_add_listener(impl.stream, &impl.listener, &EVENTS, &impl);

    std::uint8_t storage[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    spa_pod_frame frame;
    spa_pod_builder_push_object(&builder, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(&builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                        SPA_FORMAT_VIDEO_format, SPA_POD_Id(format.video_format), 0);
    // With gpu_only, the format carries a modifier that is mandatory and left unfixated, so only a
    // consumer that takes DMA-BUF with modifiers can accept it.
    if (format.gpu_only) {
        spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_modifier,
                             SPA_POD_PROP_FLAG_MANDATORY | SPA_POD_PROP_FLAG_DONT_FIXATE);
        spa_pod_builder_long(&builder, 0);  // DRM_FORMAT_MOD_LINEAR
    }
    const spa_rectangle size = SPA_RECTANGLE(static_cast<std::uint32_t>(format.width),
                                             static_cast<std::uint32_t>(format.height));
    // Ten frames a second, matching the ticker's 100 ms period.
    const spa_fraction rate = SPA_FRACTION(10, 1);
    spa_pod_builder_add(&builder, SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
                        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), 0);
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &frame));
    // DRIVER makes the node pace its graph, so frames flow only when the ticker triggers them.
    // MAP_BUFFERS has the stream map buffer memory, so on_process can write through data.
    pw_stream_connect(
        impl.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params,
        1);
    pw_thread_loop_unlock(impl.loop);

    // The id is polled without holding the lock, and each node() call takes it briefly, so the
    // loop thread can meanwhile finish the connection that yields the id.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (node() == SPA_ID_INVALID) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("the producer's node got no id");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A driver sends when told: ten frames a second.
    impl.ticker = std::thread([&impl] {
        while (!impl.stop) {
            pw_thread_loop_lock(impl.loop);
            pw_stream_trigger_process(impl.stream);
            pw_thread_loop_unlock(impl.loop);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
}

PipeWireProducer::~PipeWireProducer() {
    Impl& impl = *impl_;
    // The ticker is stopped and joined first, so no trigger reaches a stream that is being
    // destroyed.
    impl.stop = true;
    if (impl.ticker.joinable()) impl.ticker.join();
    pw_thread_loop_lock(impl.loop);
    // The stream and the core go under the lock, and the loop thread is stopped before the context
    // and the loop are freed.
    if (impl.stream != nullptr) pw_stream_destroy(impl.stream);
    if (impl.core != nullptr) pw_core_disconnect(impl.core);
    pw_thread_loop_unlock(impl.loop);
    pw_thread_loop_stop(impl.loop);
    pw_context_destroy(impl.context);
    pw_thread_loop_destroy(impl.loop);
}

// Gives SPA_ID_INVALID until the daemon has given the node an id.
std::uint32_t PipeWireProducer::node() const {
    pw_thread_loop_lock(impl_->loop);
    const std::uint32_t id = pw_stream_get_node_id(impl_->stream);
    pw_thread_loop_unlock(impl_->loop);
    return id;
}

}  // namespace ondalume::test

#pragma GCC diagnostic pop
