#include "app/host/screen_sender.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "imaging/changed_region.hpp"
#include "imaging/indexed.hpp"
#include "imaging/scale.hpp"
#include "protocol/errors.hpp"
#include "protocol/messages.hpp"

namespace ondalume {
namespace {

constexpr auto ROUND_PERIOD = std::chrono::nanoseconds(1'000'000'000 / FPS);
constexpr auto SLOW_SEND = std::chrono::milliseconds(90);
constexpr auto FAST_SEND = std::chrono::milliseconds(25);

void put_u32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

void put_u16(std::uint8_t* out, std::uint16_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 8);
    out[1] = static_cast<std::uint8_t>(value);
}

}  // namespace

StreamSettings adapt_after_send(StreamSettings current, const QualityPreset& preset,
                                std::chrono::nanoseconds send_time) {
    if (preset.max_width == 0) {
        return current;
    }
    if (send_time > SLOW_SEND) {
        current.quality = std::max(preset.min_quality, current.quality - 3);
        current.max_width = std::max(preset.min_width, current.max_width - 80);
    } else if (send_time < FAST_SEND) {
        current.quality = std::min(preset.quality, current.quality + 1);
        current.max_width = std::min(preset.max_width, current.max_width + 40);
    }
    return current;
}

ScreenSender::ScreenSender(Deps deps) : deps_(std::move(deps)) {
    std::lock_guard lock(deps_.state.lock);
    tiles_ = deps_.state.caps.count("tiles") != 0;
    rects_on_ = deps_.state.caps.count(std::string(CAP_REGIONS)) != 0;
    compact_on_ = rects_on_ && deps_.state.caps.count(std::string(CAP_COMPACT)) != 0;
    cursor_ = deps_.state.caps.count("cursor") != 0;
    preset_ = find_quality_preset(DEFAULT_QUALITY_PRESET);
    settings_ = {preset_->quality, preset_->max_width};
}

void ScreenSender::_apply_requested_preset(const std::string& requested) {
    active_preset_ = requested;
    preset_ = find_quality_preset(requested);
    if (preset_ == nullptr) {
        preset_ = find_quality_preset(DEFAULT_QUALITY_PRESET);
    }
    settings_ = {preset_->quality, preset_->max_width};
    force_new_ = true;  // this round's capture counts as new
}

void ScreenSender::_keep_as_previous(ImageView picture, bool is_raw, bool copied) {
    reference_digested_ = picture_digested_;
    if (is_raw && deps_.capture.alternates_buffers()) {
        // The next grab writes into the capture's other buffer: this one stays as it is.
        reference_ = grabbed_;
        reference_borrowed_ = true;
        return;
    }
    if (is_raw) {
        if (!copied) {
            previous_.assign(picture);  // the grab buffer is reused by the next grab
        }
    } else {
        std::swap(previous_, scaled_);
    }
    reference_ = previous_.mutable_view();
    reference_borrowed_ = false;
}

void ScreenSender::_send_cursor(const MonitorGeometry& monitor) {
    const auto now = deps_.clock.monotonic_now();
    if (last_cursor_time_ && now - *last_cursor_time_ < CURSOR_INTERVAL) {
        return;
    }
    std::optional<Point> where;
    try {
        if (deps_.input != nullptr) {
            where = deps_.input->pointer_position();
        }
    } catch (const std::exception&) {
        where.reset();
    }
    Point reported{-1, -1};
    if (where) {
        int x = where->x - monitor.left;
        int y = where->y - monitor.top;
        if (x >= 0 && x < monitor.width && y >= 0 && y < monitor.height) {
            reported = {x, y};
        }
    }
    if (cursor_reported_ && last_cursor_ && *last_cursor_ == reported) {
        return;  // a resting pointer says nothing
    }
    cursor_reported_ = true;
    last_cursor_ = reported;
    last_cursor_time_ = now;
    send_json(deps_.channel, {{"type", "cursor"}, {"x", reported.x}, {"y", reported.y}},
              &deps_.send_mutex);
}

void ScreenSender::_paint_protected(const CapturedFrame& frame, const MonitorGeometry& monitor) {
    MutableImageView view{frame.data, frame.width, frame.height, frame.stride};
    for (const auto& region : last_regions_) {
        Rect local{region.left - monitor.left, region.top - monitor.top, region.width,
                   region.height};
        fill_rect(view, local, PROTECTED_FILL);
    }
}

ScreenSender::Round ScreenSender::round() {
    const auto start = deps_.clock.monotonic_now();
    picture_digested_ = false;
    int requested_index = 1;
    std::string requested_preset;
    {
        std::lock_guard lock(deps_.state.lock);
        requested_index = deps_.state.monitor_index;
        requested_preset = deps_.state.quality.empty() ? "auto" : deps_.state.quality;
    }
    if (requested_preset != active_preset_) {
        _apply_requested_preset(requested_preset);
    }

    // The monitors this capture handle knows, read once: the list of a session is fixed at
    // admission, and reading it every round would cost a server round trip.
    if (monitors_.empty()) {
        monitors_ = deps_.capture.monitors();
        if (monitors_.empty()) {
            throw ConnectionError("Nenhuma tela disponível para captura");
        }
    }
    const bool in_range =
        requested_index >= 1 && requested_index <= static_cast<int>(monitors_.size());
    const MonitorGeometry monitor = monitors_[in_range ? requested_index - 1 : 0];

    if (cursor_) {
        _send_cursor(monitor);
    }

    // The owner's panels that overlap this monitor, in desktop coordinates.
    regions_.clear();
    if (deps_.protected_regions) {
        for (const auto& r : deps_.protected_regions()) {
            if (r.width > 0 && r.height > 0 && r.left < monitor.left + monitor.width &&
                r.left + r.width > monitor.left && r.top < monitor.top + monitor.height &&
                r.top + r.height > monitor.top) {
                regions_.push_back(r);
            }
        }
    }

    const bool monitor_changed = !(monitor == last_monitor_);
    const bool regions_changed = regions_ != last_regions_;
    const bool have_previous = !reference_.empty();
    last_monitor_ = monitor;
    if (regions_changed) {
        std::swap(last_regions_, regions_);
    }
    const bool must_look = force_new_ || !have_previous || monitor_changed || regions_changed;
    force_new_ = false;

    // An unchanged screen costs neither a grab nor a digest when the backend tracks damage;
    // with damage tracking, damage alone also marks new content, so the digest is only needed
    // for backends that cannot tell.
    bool same = false;
    const CapturedFrame* frame = nullptr;
    if (!must_look && !deps_.capture.changed_since_last_grab(monitor)) {
        same = true;
    } else {
        frame = &deps_.capture.grab(monitor);
        grabbed_ = {frame->data, frame->width, frame->height, frame->stride};
        _paint_protected(*frame, monitor);
        if (!deps_.capture.tracks_changes()) {
            FrameDigest digest = frame_digest(grabbed_);
            same = !must_look && last_digest_ && *last_digest_ == digest;
            last_digest_ = digest;
            if (same && reference_borrowed_) {
                // The grab after this one overwrites the buffer the reference lies in; this
                // grab holds the same picture.
                reference_ = grabbed_;
            }
        }
    }

    std::optional<Rect> region;
    Round result = Round::key_frame;
    ImageView picture = reference_;
    bool picture_is_raw = false;
    if (frame != nullptr) {
        last_source_ = {frame->width, frame->height};
    }
    if (same) {
        if (last_send_ && start - *last_send_ < KEEPALIVE_INTERVAL) {
            return Round::unchanged;
        }
        if (rects_on_) {
            // A controller that knows `R` hears "unchanged" in a few bytes (`C`: none).
            if (compact_on_) {
                payload_.clear();
            } else {
                start_regions(payload_, {static_cast<std::uint32_t>(last_source_.width),
                                         static_cast<std::uint32_t>(last_source_.height),
                                         static_cast<std::uint32_t>(reference_.width),
                                         static_cast<std::uint32_t>(reference_.height), 0});
            }
            if (_monitor_switched(requested_index)) {
                return _dropped();
            }
            _send(compact_on_ ? 'C' : 'R', start);
            return Round::keep_alive;
        }
        result = Round::keep_alive;  // the previous picture again, as a key frame
    } else {
        ImageView raw{frame->data, frame->width, frame->height, frame->stride};
        Size target = scaled_size({raw.width, raw.height}, settings_.max_width);
        if (target.width != raw.width || target.height != raw.height) {
            scale(raw, target, scaled_);
            picture = scaled_.view();
        } else {
            picture = raw;  // encoded straight from the grab, copied only afterwards
            picture_is_raw = true;
        }
        if (rects_on_ && have_previous && reference_.size() == picture.size()) {
            // Several exact rectangles; a lossless picture needs no periodic key frame.
            changed_rects(reference_, picture, REGIONS_PER_PICTURE, rects_);
            if (rects_.empty()) {
                _keep_as_previous(picture, picture_is_raw);
                return Round::identical;
            }
            moves_.clear();
            if (compact_on_) {
                _find_moves(picture);  // what moved leaves as moves, not as pixels
            }
            std::int64_t area = 0;
            for (const Rect& r : rects_) {
                area += r.area();
            }
            if (!exceeds_area_share({0, 0,
                                     static_cast<int>(std::min<std::int64_t>(
                                         area, std::numeric_limits<int>::max())),
                                     1},
                                    picture.width, picture.height, TILE_MAX_AREA)) {
                _encode_changes(picture);
                _keep_as_previous(picture, picture_is_raw);
                if (_monitor_switched(requested_index)) {
                    return _dropped();
                }
                _send(compact_on_ ? 'C' : 'R', start);
                return Round::regions;
            }
        } else if (tiles_ && have_previous && last_key_frame_ &&
                   start - *last_key_frame_ < TILE_KEYFRAME_INTERVAL) {
            region = changed_region(reference_, picture);
            if (!region) {
                _keep_as_previous(picture, picture_is_raw);
                return Round::identical;
            }
            if (exceeds_area_share(*region, picture.width, picture.height, TILE_MAX_AREA)) {
                region.reset();
            }
        }
        result = region ? Round::tile : Round::key_frame;
    }
    const int source_width = last_source_.width;
    const int source_height = last_source_.height;

    // Encode into the reused payload buffer.
    if (region) {
        auto jpeg = encoder_.encode(picture.sub(*region), settings_.quality);
        payload_.resize(24 + jpeg.size());
        put_u32(payload_.data(), static_cast<std::uint32_t>(source_width));
        put_u32(payload_.data() + 4, static_cast<std::uint32_t>(source_height));
        put_u32(payload_.data() + 8, static_cast<std::uint32_t>(picture.width));
        put_u32(payload_.data() + 12, static_cast<std::uint32_t>(picture.height));
        put_u16(payload_.data() + 16, static_cast<std::uint16_t>(region->x));
        put_u16(payload_.data() + 18, static_cast<std::uint16_t>(region->y));
        put_u16(payload_.data() + 20, static_cast<std::uint16_t>(region->width));
        put_u16(payload_.data() + 22, static_cast<std::uint16_t>(region->height));
        std::memcpy(payload_.data() + 24, jpeg.data(), jpeg.size());
    } else if (rects_on_) {
        // The whole picture as strips encoded side by side, which the controller decodes
        // side by side too.
        _encode_key_strips(picture, picture_is_raw);
        last_key_frame_ = start;
        if (_monitor_switched(requested_index)) {
            return _dropped();
        }
        _send('R', start);
        return result;
    } else {
        auto jpeg = encoder_.encode(picture, settings_.quality);
        payload_.resize(8 + jpeg.size());
        put_u32(payload_.data(), static_cast<std::uint32_t>(source_width));
        put_u32(payload_.data() + 4, static_cast<std::uint32_t>(source_height));
        std::memcpy(payload_.data() + 8, jpeg.data(), jpeg.size());
        last_key_frame_ = start;
    }
    if (result != Round::keep_alive) {
        _keep_as_previous(picture, picture_is_raw);
    }

    if (_monitor_switched(requested_index)) {
        return _dropped();
    }
    _send(region ? 'T' : 'S', start);
    return result;
}

ScreenSender::Round ScreenSender::_dropped() {
    // The controller never sees this picture, but the one to compare the next with became it:
    // the next picture is a whole one.
    reference_ = {};
    reference_borrowed_ = false;
    reference_digested_ = false;
    return Round::dropped;
}

bool ScreenSender::_monitor_switched(int requested_index) {
    // The controller switched monitors while this frame was being made: it is stale.
    std::lock_guard lock(deps_.state.lock);
    return deps_.state.monitor_index != requested_index;
}

void ScreenSender::_encode_key_strips(ImageView picture, bool is_raw) {
    if (!pool_) {
        pool_ = std::make_unique<StripPool>();
    }
    // Strips of whole 16-row blocks (the chroma block height at 4:2:0), so each encodes as
    // the same blocks it would have been part of in one image.
    strip_rows(picture.height, pool_->size() * KEY_STRIPS_PER_WORKER, 16, strip_starts_);
    const std::vector<int>& rows = strip_starts_;
    const std::size_t strips = rows.size() - 1;
    // One encoder per strip: each strip's JPEG stays in its encoder until the frame is built.
    while (strip_encoders_.size() < strips) {
        strip_encoders_.push_back(std::make_unique<JpegEncoder>());
    }
    strip_jpegs_.resize(strips);
    // A raw picture in a buffer the capture leaves alone is kept as it is; otherwise each strip
    // copies its own rows.
    const bool borrow = is_raw && deps_.capture.alternates_buffers();
    const bool copy = is_raw && !borrow;
    if (copy) {
        previous_.resize(picture.width, picture.height);
    }
    const auto encode_strip = [&](std::size_t strip, unsigned) {
        const Rect area{0, rows[strip], picture.width, rows[strip + 1] - rows[strip]};
        strip_jpegs_[strip] = strip_encoders_[strip]->encode(picture.sub(area), settings_.quality);
        if (copy) {
            const std::size_t row_bytes = static_cast<std::size_t>(picture.width) * 4;
            for (int y = area.y; y < area.bottom(); ++y) {
                std::memcpy(previous_.mutable_view().row(y), picture.row(y), row_bytes);
            }
        }
    };
    pool_->run(strips, std::ref(encode_strip));  // by reference: no copy on the heap
    _keep_as_previous(picture, is_raw, copy);
    start_regions(payload_, {static_cast<std::uint32_t>(last_source_.width),
                             static_cast<std::uint32_t>(last_source_.height),
                             static_cast<std::uint32_t>(picture.width),
                             static_cast<std::uint32_t>(picture.height), REGIONS_FLAG_KEY});
    for (std::size_t strip = 0; strip < strips; ++strip) {
        append_region(payload_, 0, static_cast<std::uint16_t>(rows[strip]),
                      static_cast<std::uint16_t>(picture.width),
                      static_cast<std::uint16_t>(rows[strip + 1] - rows[strip]), RegionCoding::jpeg,
                      strip_jpegs_[strip]);
    }
}

ScreenSender::CodedRect ScreenSender::_code_rect(ImageView picture, const Rect& r) {
    // Lossless when the rectangle has few colours and the coding stays small (text, edges, flat
    // areas); a JPEG pays some 600 bytes of tables before its first pixel. With "compact", rows
    // packed against the palette the controller already holds spare the palette too.
    const ImageView pixels = picture.sub(r);
    const std::size_t budget = 600 + static_cast<std::size_t>(r.area() / 4);
    same_palette_.clear();
    const bool same = compact_on_ && !last_palette_.empty() &&
                      pack_with_palette(pixels, last_palette_, same_palette_) &&
                      same_palette_.size() <= budget;
    indexed_.clear();
    const auto form = encode_indexed(pixels, INDEXED_COLOURS, same ? same_palette_.size() : budget,
                                     indexed_scratch_, indexed_);
    if (form && (!same || indexed_.size() < same_palette_.size())) {
        last_palette_ = indexed_scratch_.palette;
        return {r, *form == IndexedForm::runs ? RegionCoding::indexed : RegionCoding::packed,
                indexed_};
    }
    if (same) {
        return {r, RegionCoding::packed_last_palette, same_palette_};
    }
    const Rect aligned = align_to_blocks(r, picture.width, picture.height);
    return {aligned, RegionCoding::jpeg, encoder_.encode(picture.sub(aligned), settings_.quality)};
}

void ScreenSender::_find_moves(ImageView picture) {
    // One vertical move a round, searched over the box of everything that changed: a scrolled
    // text changes in bands of different widths, which move together.
    Rect box = rects_.front();
    for (const Rect& r : rects_) {
        const int right = std::max(box.right(), r.right());
        const int bottom = std::max(box.bottom(), r.bottom());
        box.x = std::min(box.x, r.x);
        box.y = std::min(box.y, r.y);
        box.width = right - box.x;
        box.height = bottom - box.y;
    }
    if (box.height < MOVE_SEARCH_ROWS || box.width < MOVE_SEARCH_COLUMNS) {
        return;
    }
    if (!pool_) {
        pool_ = std::make_unique<StripPool>();
    }
    const auto move = find_vertical_move(reference_, picture, box, MOVE_MIN_ROWS, move_scratch_,
                                         pool_.get(), reference_digested_);
    picture_digested_ = true;
    if (!move) {
        return;
    }
    const Rect source{box.x, move->top + move->shift, box.width, move->height};
    moves_.push_back({{box.x, move->top, box.width, move->height}, source.y});
    // The previous picture becomes what the controller holds after the move (it is replaced
    // by this round's picture anyway), and only what still differs from it goes out.
    move_within(reference_, source, box.x, move->top);
    changed_rects(reference_, picture, REGIONS_PER_PICTURE, rects_);
}

void ScreenSender::_encode_changes(ImageView picture) {
    const auto u16 = [](int value) { return static_cast<std::uint16_t>(value); };
    if (compact_on_) {
        // Moves first: each reads the previous picture, before any rectangle (whose JPEG box
        // may reach into a moved area) is painted.
        payload_.clear();
        for (const Move& move : moves_) {
            append_move(payload_, u16(move.rect.x), u16(move.rect.y), u16(move.rect.width),
                        u16(move.rect.height), u16(move.rect.x), u16(move.source_y));
        }
    } else {
        start_regions(payload_, {static_cast<std::uint32_t>(last_source_.width),
                                 static_cast<std::uint32_t>(last_source_.height),
                                 static_cast<std::uint32_t>(picture.width),
                                 static_cast<std::uint32_t>(picture.height), 0});
    }
    for (const Rect& r : rects_) {
        const CodedRect coded = _code_rect(picture, r);
        const Rect& at = coded.rect;
        if (compact_on_) {
            append_change(payload_, u16(at.x), u16(at.y), u16(at.width), u16(at.height),
                          coded.coding, coded.data);
        } else {
            append_region(payload_, u16(at.x), u16(at.y), u16(at.width), u16(at.height),
                          coded.coding, coded.data);
        }
    }
}

void ScreenSender::_send(char kind, std::chrono::steady_clock::time_point) {
    const auto before = deps_.clock.monotonic_now();
    send_frame(deps_.channel, kind, payload_, &deps_.send_mutex);
    const auto after = deps_.clock.monotonic_now();
    last_send_ = after;
    settings_ = adapt_after_send(settings_, *preset_, after - before);
}

Clock::MonoTime ScreenSender::_next_look(Clock::MonoTime round_start, bool watching) const {
    if (!watching) {
        return round_start + ROUND_PERIOD;
    }
    auto next = Clock::MonoTime::max();
    if (last_send_) {
        next = *last_send_ + KEEPALIVE_INTERVAL;
    }
    if (cursor_) {
        next = std::min(next, round_start + CURSOR_INTERVAL);
    }
    return next;
}

void ScreenSender::run(const std::atomic<bool>& service_stop,
                       const std::atomic<bool>& connection_stop, Event& bell) {
    const auto stopped = [&] { return service_stop.load() || connection_stop.load(); };
    // Whoever stops the sender sets a flag first and rings afterwards, so a flag is always seen
    // after the bell is cleared.
    const bool watching = deps_.capture.watch_changes([&bell] { bell.set(); });
    struct StopWatching {
        ScreenCapture& capture;
        ~StopWatching() { capture.watch_changes({}); }
    } stop_watching{deps_.capture};
    for (;;) {
        bell.clear();
        if (stopped()) {
            return;
        }
        const auto start = deps_.clock.monotonic_now();
        const Round result = round();
        if (result == Round::dropped) {
            continue;
        }
        if (sent_picture(result)) {
            budget_.take(start);
        }
        if (deps_.clock.wait_until(bell, _next_look(start, watching)) && stopped()) {
            return;
        }
        // Drawing (or a deadline) woke the sender; with the budget spent, the drawing gathers
        // until a token is back and then leaves as one picture.
        for (;;) {
            const auto now = deps_.clock.monotonic_now();
            const auto ready = budget_.ready_at(now);
            if (ready <= now) {
                break;
            }
            bell.clear();
            if (stopped()) {
                return;
            }
            if (deps_.clock.wait_until(bell, ready) && stopped()) {
                return;
            }
        }
    }
}

}  // namespace ondalume
