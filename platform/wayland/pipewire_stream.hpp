#pragma once
// A PipeWire video stream read into memory: how the picture of a desktop without wlroots'
// screen copy (GNOME, KDE) reaches the capture, once the ScreenCast portal or the compositor
// itself has made a stream of a monitor.
//
// The stream asks for raw video in one of the 32-bit layouts below, in buffers the program can
// map (memfd or plain memory); a producer that offers only GPU buffers (DMA-BUF) or other
// layouts is refused with a clear error rather than read wrongly. Every buffer that arrives
// is converted at once to the capture's BGRX, rows top to bottom, and kept as the newest
// frame; older ones are dropped. Producers send a buffer only when the picture changed, so
// "a new frame arrived" is the change signal.
//
// Bounds: a side longer than MAX_SIDE is refused before anything is allocated; waits for a
// frame are bounded by the caller's limit; destruction stops the stream's own thread at once,
// without waiting on the daemon or the producer.
//
// Threads: the stream runs on a PipeWire thread loop of its own. The methods below may be
// called from one other thread at a time (the capture's); the frame they give stays valid and
// writable until the next take_newest() or destruction.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/screen_capture.hpp"

namespace ondalume::pipewire {

// Longest side a frame may have.
constexpr int MAX_SIDE = 16384;

// The layouts the stream accepts, named by their bytes in memory ("x" carries nothing).
enum class PixelLayout { bgrx, bgra, rgbx, rgba, xrgb, argb, xbgr, abgr };

// Copies height rows of width pixels from `source` (rows source_stride bytes apart, in
// `layout`) to `target` as B, G, R, X (rows target_stride bytes apart). Pure.
void convert_to_bgrx(PixelLayout layout, const std::uint8_t* source, int source_stride, int width,
                     int height, std::uint8_t* target, int target_stride);

class VideoStream {
public:
    // remote_fd: a PipeWire connection's descriptor (the portal's OpenPipeWireRemote), owned
    // by the stream from here on; -1 connects to the user's own PipeWire daemon. node: the
    // node that carries the picture. Throws PlatformError when PipeWire cannot be reached.
    VideoStream(int remote_fd, std::uint32_t node);
    ~VideoStream();
    VideoStream(const VideoStream&) = delete;
    VideoStream& operator=(const VideoStream&) = delete;

    // Waits at most `limit` for a frame newer than the one frame() shows and makes it the
    // current frame. False when none came in time (frame() stays as it was). Throws
    // PlatformError once the stream failed: a refused format, GPU-only buffers, a picture too
    // large, a lost PipeWire connection or a producer that went away.
    bool take_newest(std::chrono::milliseconds limit);

    // Whether a frame newer than the current one is waiting (true too once the stream failed,
    // so that the next take_newest() says why). Never waits.
    bool newer_waiting() const;

    // The current frame; width 0 before the first one.
    const CapturedFrame& frame() const;

    // Calls `on_frame` on the stream's own thread whenever a frame arrives or the stream fails,
    // until replaced; it must be quick and must not call back into the stream. Empty: none.
    void on_new_frame(std::function<void()> on_frame);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ondalume::pipewire
