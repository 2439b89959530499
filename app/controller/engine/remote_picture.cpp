#include "app/controller/engine/remote_picture.hpp"

#include <algorithm>
#include <climits>
#include <functional>

#include "imaging/indexed.hpp"
#include "protocol/errors.hpp"

namespace ondalume {
namespace {

int clamp_size(std::uint32_t value) {
    return static_cast<int>(std::min<std::uint32_t>(value, INT_MAX));
}

Size source_size(std::uint32_t width, std::uint32_t height) {
    return {std::max(1, clamp_size(width)), std::max(1, clamp_size(height))};
}

}  // namespace

void RemotePicture::reset() {
    canvas_.reset();
    palette_.clear();
}

RemotePicture::Outcome RemotePicture::apply(const Frame& frame) {
    switch (frame.kind) {
        case 'S': {
            auto screen = unpack_screen_frame(frame.payload);
            if (!screen) {
                return Outcome::unchanged;
            }
            if (!canvas_) {
                canvas_.emplace();
            }
            decoder_.decode(screen->jpeg, *canvas_);
            source_ = source_size(screen->source_width, screen->source_height);
            ++stats_.key_frames;
            return Outcome::changed;
        }
        case 'T': {
            const TileView tile = unpack_tile(frame.payload);
            const TileHeader& header = tile.header;
            if (!canvas_ || canvas_->width() != clamp_size(header.frame_width) ||
                canvas_->height() != clamp_size(header.frame_height)) {
                // No picture yet, or the host changed its frame size: the next key frame
                // brings the picture again.
                ++stats_.tiles_dropped;
                return Outcome::dropped;
            }
            decoder_.decode(tile.jpeg, tile_);
            paste(tile_, canvas_->mutable_view(), header.x, header.y);
            source_ = source_size(header.source_width, header.source_height);
            ++stats_.tiles_applied;
            return Outcome::changed;
        }
        case 'R':
            return _apply_regions(frame.payload);
        case 'C':
            return _apply_changes(frame.payload);
        default:
            return Outcome::not_a_picture;
    }
}

void RemotePicture::_take_palette(const RegionView& region, Bytes& palette) {
    if (region.coding == RegionCoding::indexed || region.coding == RegionCoding::packed) {
        palette.assign(
            region.data.begin(),
            region.data.begin() + static_cast<std::ptrdiff_t>(palette_head_size(region.data)));
    }
}

RemotePicture::Outcome RemotePicture::_apply_regions(ByteView payload) {
    unpack_regions(payload, regions_);
    const RegionsHeader& header = regions_.header;
    if (regions_.regions.empty()) {
        ++stats_.keep_alives;
        return Outcome::unchanged;
    }
    const int frame_width = clamp_size(header.frame_width);
    const int frame_height = clamp_size(header.frame_height);
    const bool key = (header.flags & REGIONS_FLAG_KEY) != 0;
    if (key) {
        if (std::int64_t{frame_width} * frame_height > JPEG_MAX_PIXELS) {
            throw ProtocolError("frame R inválido");
        }
    } else if (!canvas_ || canvas_->width() != frame_width || canvas_->height() != frame_height) {
        ++stats_.tiles_dropped;
        return Outcome::dropped;
    }
    const std::size_t count = regions_.regions.size();
    if (key && count > 1 && _strips_fill(frame_width, frame_height)) {
        return _apply_key_strips(frame_width, frame_height);
    }
    // Every rectangle is decoded before any is pasted: a bad one ends the connection and leaves
    // the picture as it was.
    if (pieces_.size() < count) {
        pieces_.resize(count);
    }
    if (count > 1 && key) {
        // A key picture's strips decode side by side.
        const auto decode_strip = [&](std::size_t i, unsigned worker) {
            _decode_region(regions_.regions[i], pieces_[i], *strip_decoders_[worker]);
        };
        _strip_pool().run(count, std::ref(decode_strip));
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            _decode_region(regions_.regions[i], pieces_[i], decoder_);
        }
    }
    if (key) {
        if (!canvas_) {
            canvas_.emplace();
        }
        canvas_->resize(frame_width, frame_height);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const RegionView& region = regions_.regions[i];
        paste(pieces_[i], canvas_->mutable_view(), region.x, region.y);
        _take_palette(region, palette_);
    }
    source_ = source_size(header.source_width, header.source_height);
    ++stats_.regions_applied;
    return Outcome::changed;
}

StripPool& RemotePicture::_strip_pool() {
    if (!pool_) {
        pool_ = std::make_unique<StripPool>();
        for (unsigned i = 0; i < pool_->size(); ++i) {
            strip_decoders_.push_back(std::make_unique<JpegDecoder>());
        }
    }
    return *pool_;
}

bool RemotePicture::_strips_fill(int frame_width, int frame_height) const {
    int next_row = 0;
    for (const RegionView& region : regions_.regions) {
        if (region.coding != RegionCoding::jpeg || region.x != 0 || region.width != frame_width ||
            region.y != next_row) {
            return false;
        }
        next_row += region.height;
    }
    return next_row == frame_height;
}

RemotePicture::Outcome RemotePicture::_apply_key_strips(int frame_width, int frame_height) {
    // JPEG strips that fill the frame one under the other (what a host sends as a key picture)
    // decode side by side straight into the next canvas, which then takes the shown one's
    // place: no copy, and a bad strip ends the connection with the picture left as it was.
    next_canvas_.resize(frame_width, frame_height);
    const MutableImageView next = next_canvas_.mutable_view();
    const auto decode_strip = [&](std::size_t i, unsigned worker) {
        const RegionView& region = regions_.regions[i];
        JpegDecoder& decoder = *strip_decoders_[worker];
        // The JPEG must be exactly the strip it claims to fill, checked before its pixels are.
        const JpegInfo info = decoder.header(region.data);
        if (info.width != region.width || info.height != region.height) {
            throw ProtocolError("frame R inválido");
        }
        decoder.decode_into(region.data,
                            next.sub({region.x, region.y, region.width, region.height}));
    };
    _strip_pool().run(regions_.regions.size(), std::ref(decode_strip));
    if (!canvas_) {
        canvas_.emplace();
    }
    std::swap(*canvas_, next_canvas_);
    source_ = source_size(regions_.header.source_width, regions_.header.source_height);
    ++stats_.regions_applied;
    return Outcome::changed;
}

RemotePicture::Outcome RemotePicture::_apply_changes(ByteView payload) {
    if (!canvas_) {
        // Changes before any picture: the next key picture brings it.
        ++stats_.tiles_dropped;
        return Outcome::dropped;
    }
    unpack_changes(payload, canvas_->width(), canvas_->height(), regions_);
    if (regions_.regions.empty()) {
        ++stats_.keep_alives;
        return Outcome::unchanged;
    }
    // Every rectangle is decoded before anything is painted or moved: a bad one ends the
    // connection and leaves the picture (and the palette) as they were.
    const std::size_t count = regions_.regions.size();
    if (pieces_.size() < count) {
        pieces_.resize(count);
    }
    next_palette_ = palette_;
    for (std::size_t i = 0; i < count; ++i) {
        const RegionView& region = regions_.regions[i];
        if (region.coding == RegionCoding::move) {
            continue;
        }
        if (region.coding == RegionCoding::packed_last_palette) {
            if (next_palette_.empty()) {
                throw ProtocolError("frame C inválido");
            }
            pieces_[i].resize(region.width, region.height);
            decode_with_palette(next_palette_, region.data, pieces_[i].mutable_view());
            continue;
        }
        _decode_region(region, pieces_[i], decoder_);
        _take_palette(region, next_palette_);
    }
    std::swap(palette_, next_palette_);
    for (std::size_t i = 0; i < count; ++i) {
        const RegionView& region = regions_.regions[i];
        if (region.coding == RegionCoding::move) {
            move_within(canvas_->mutable_view(),
                        {region.source_x, region.source_y, region.width, region.height}, region.x,
                        region.y);
        } else {
            paste(pieces_[i], canvas_->mutable_view(), region.x, region.y);
        }
    }
    ++stats_.regions_applied;
    return Outcome::changed;
}

void RemotePicture::_decode_region(const RegionView& region, Image& out, JpegDecoder& decoder) {
    if (region.coding == RegionCoding::indexed || region.coding == RegionCoding::packed) {
        out.resize(region.width, region.height);
        if (region.coding == RegionCoding::indexed) {
            decode_indexed(region.data, out.mutable_view());
        } else {
            decode_packed(region.data, out.mutable_view());
        }
        return;
    }
    // The JPEG must be exactly the rectangle it claims to fill, checked before its pixels are.
    const JpegInfo info = decoder.header(region.data);
    if (info.width != region.width || info.height != region.height) {
        throw ProtocolError("frame R inválido");
    }
    decoder.decode(region.data, out);
}

}  // namespace ondalume
