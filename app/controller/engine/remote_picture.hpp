#pragma once
// The technician's copy of the remote screen: the host's picture frames (`S` key frames, `T`
// tiles, `R` rectangles and `C` changes) applied to one canvas, exactly as the session shows it.
// Benchmarks and probes that watch a host use it too, so they measure what a technician sees.
//
// Errors: a malformed frame throws ProtocolError or ImagingError (the connection ends); where the
// format says so, nothing of it reaches the canvas.
//
// Threads: one thread (the session's reader) uses an instance.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "imaging/image.hpp"
#include "imaging/jpeg.hpp"
#include "imaging/strip_pool.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"

namespace ondalume {

// Counters of the picture pipeline (tests and benchmarks).
struct PictureStats {
    std::uint64_t key_frames = 0;
    std::uint64_t tiles_applied = 0;
    std::uint64_t tiles_dropped = 0;    // `T`, `R` or `C` with no picture of their size
    std::uint64_t regions_applied = 0;  // `R` and `C` frames pasted (key or not)
    std::uint64_t keep_alives = 0;      // `R` or `C` frames saying "unchanged"
};

class RemotePicture {
public:
    // Whether a frame is a picture frame, and what it did to the canvas.
    enum class Outcome { not_a_picture, changed, unchanged, dropped };

    // Applies `frame` when it is one of the picture kinds; any other kind is left alone.
    Outcome apply(const Frame& frame);

    // A new connection: its host starts a picture (and the palette) from scratch.
    void reset();

    // The canvas after the last change; nullptr before the first picture.
    const Image* canvas() const { return canvas_ ? &*canvas_ : nullptr; }
    // The size of the remote monitor the last picture frame was taken from (before scaling).
    Size source() const { return source_; }
    const PictureStats& stats() const { return stats_; }

private:
    Outcome _apply_regions(ByteView payload);
    Outcome _apply_changes(ByteView payload);
    // Whether the unpacked regions are JPEG strips as wide as the frame that fill it from the top
    // row to the bottom one, in order.
    bool _strips_fill(int frame_width, int frame_height) const;
    // The pool and one decoder per worker, made on first use.
    StripPool& _strip_pool();
    Outcome _apply_key_strips(int frame_width, int frame_height);
    void _decode_region(const RegionView& region, Image& out, JpegDecoder& decoder);
    void _take_palette(const RegionView& region, Bytes& palette);

    std::optional<Image> canvas_;
    Image next_canvas_;  // where a key picture's strips decode before it is shown
    Size source_;
    PictureStats stats_;
    Image tile_;
    JpegDecoder decoder_;
    RegionsView regions_;
    std::vector<Image> pieces_;  // one per rectangle of an `R` or `C`, reused
    // The palette head of the latest indexed rectangle (`R` or `C`) on this connection, which
    // a `C` rectangle may be packed against; and the next one while a `C` is decoded.
    Bytes palette_;
    Bytes next_palette_;
    // Key pictures: strips decoded side by side, one decoder per worker; made on first use.
    std::unique_ptr<StripPool> pool_;
    std::vector<std::unique_ptr<JpegDecoder>> strip_decoders_;
};

}  // namespace ondalume
