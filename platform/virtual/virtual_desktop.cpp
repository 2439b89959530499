/*
 * Implements the test desktop as one mutex-guarded BGRX pixel buffer over the monitors' bounding
 * box, plus the captures made from it and an input side that records events. Drawing goes through
 * fill(): each registered capture first marks its tracked areas changed where a pixel will take a
 * new value, then the pixels are painted, then each capture's callback is rung if anything
 * changed. A capture adds itself to the desktop's list when built and removes itself when
 * destroyed, and its shared_ptr keeps the desktop alive. Input methods update the pointer and held
 * buttons or keys, append an InputEvent and wake wait_for_events().
 */
#include "platform/virtual/virtual_desktop.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/key_names.hpp"
#include "platform/platform_error.hpp"

namespace ondalume {

namespace {

// Distinct monitor rectangles a capture remembers; beyond this the oldest counts as changed.
constexpr std::size_t MAX_TRACKED_AREAS = 16;

// Returns the overlap of two rectangles, or an all-zero rectangle when they miss or only touch;
// callers test width == 0 for "nothing". Example: {0,0,100,100} and {50,80,100,100} give
// {50,80,50,20}.
DesktopRect intersect(const DesktopRect& a, const DesktopRect& b) {
    const int left = std::max(a.left, b.left);
    const int top = std::max(a.top, b.top);
    const int right = std::min(a.left + a.width, b.left + b.width);
    const int bottom = std::min(a.top + a.height, b.top + b.height);
    if (right <= left || bottom <= top) {
        return {};
    }
    return {left, top, right - left, bottom - top};
}

DesktopRect rect_of(const MonitorGeometry& monitor) {
    return {monitor.left, monitor.top, monitor.width, monitor.height};
}

// Any button other than left prints as "right".
const char* button_name(MouseButton which) {
    return which == MouseButton::left ? "left" : "right";
}

}  // namespace

InputEvent InputEvent::move(int x, int y) {
    InputEvent event;
    event.kind = Kind::move;
    event.x = x;
    event.y = y;
    return event;
}

InputEvent InputEvent::press(MouseButton which, int x, int y) {
    InputEvent event;
    event.kind = Kind::button;
    event.button = which;
    event.down = true;
    event.x = x;
    event.y = y;
    return event;
}

InputEvent InputEvent::release(MouseButton which, int x, int y) {
    // Built from press() so that the two differ only in down.
    InputEvent event = press(which, x, y);
    event.down = false;
    return event;
}

InputEvent InputEvent::wheel(int steps, int x, int y) {
    InputEvent event;
    event.kind = Kind::wheel;
    event.steps = steps;
    event.x = x;
    event.y = y;
    return event;
}

InputEvent InputEvent::key_down(std::string name) {
    InputEvent event;
    event.kind = Kind::key;
    event.down = true;
    event.key = std::move(name);
    return event;
}

InputEvent InputEvent::key_up(std::string name) {
    // Built from key_down() so that the two differ only in down.
    InputEvent event = key_down(std::move(name));
    event.down = false;
    return event;
}

// Readable form of an event, such as press(left at 10, 20) or key_down("a").
std::ostream& operator<<(std::ostream& out, const InputEvent& event) {
    switch (event.kind) {
        case InputEvent::Kind::move:
            return out << "move(" << event.x << ", " << event.y << ")";
        case InputEvent::Kind::button:
            return out << (event.down ? "press(" : "release(") << button_name(event.button)
                       << " at " << event.x << ", " << event.y << ")";
        case InputEvent::Kind::wheel:
            return out << "wheel(" << event.steps << " at " << event.x << ", " << event.y << ")";
        case InputEvent::Kind::key:
            return out << (event.down ? "key_down(\"" : "key_up(\"") << event.key << "\")";
    }
    // Reached only for a kind value outside the enum.
    return out;
}

// One capture: its own buffer and the areas it grabbed, each with a changed flag that the
// desktop sets (under its mutex) when drawing alters a pixel inside.
class VirtualDesktop::Capture final : public ScreenCapture {
public:
    // Registers under the mutex so that a concurrent fill() either sees this capture fully or not
    // at all.
    Capture(std::shared_ptr<VirtualDesktop> desktop, bool two_buffers)
        : desktop_(std::move(desktop)), two_buffers_(two_buffers) {
        std::lock_guard lock(desktop_->mutex_);
        desktop_->captures_.push_back(this);
    }

    // Unregisters so that fill() and set_monitors() never reach a destroyed capture.
    ~Capture() override {
        std::lock_guard lock(desktop_->mutex_);
        auto& list = desktop_->captures_;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }

    std::vector<MonitorGeometry> monitors() override {
        std::lock_guard lock(desktop_->mutex_);
        if (desktop_->fail_capture_) {
            throw PlatformError("Não foi possível capturar a tela");
        }
        return desktop_->monitors_;
    }

    const CapturedFrame& grab(const MonitorGeometry& monitor) override {
        VirtualDesktop& desktop = *desktop_;
        std::lock_guard lock(desktop.mutex_);
        if (desktop.fail_capture_) {
            throw PlatformError("Não foi possível capturar a tela");
        }
        // The frame covers only the part of the monitor inside the desktop. Example: monitor
        // {1800,0,400,1080} on bounds {0,0,1920,1080} yields a frame 120 pixels wide; a monitor
        // wholly outside yields width 0 and throws.
        const DesktopRect area = intersect(rect_of(monitor), desktop.bounds_);
        if (area.width == 0) {
            throw PlatformError("A tela solicitada está fora da área de trabalho");
        }
        // The frame's stride is exactly width * 4, with no row padding.
        const std::size_t row_bytes =
            static_cast<std::size_t>(area.width) * CAPTURE_BYTES_PER_PIXEL;
        const std::size_t needed = row_bytes * static_cast<std::size_t>(area.height);
        // Taking turns, the buffer handed out before is left alone, as alternates_buffers()
        // promises; grabbing into the same one would change the caller's reference frame.
        if (two_buffers_) {
            // next_ alternates between 0 and 1; with one buffer it stays 0, so each grab
            // overwrites the previous frame.
            next_ ^= 1;
        }
        std::vector<std::uint8_t>& buffer = buffers_[next_];
        // Buffers only grow, so once the largest area has been grabbed no further grab allocates.
        if (buffer.size() < needed) {
            buffer.resize(needed);
        }
        // Copied one row at a time because a desktop row is bounds_.width * 4 bytes while a frame
        // row is only area.width * 4.
        for (int row = 0; row < area.height; ++row) {
            std::memcpy(buffer.data() + row_bytes * static_cast<std::size_t>(row),
                        desktop.pixels_.data() + desktop._offset(area.left, area.top + row),
                        row_bytes);
        }
        frame_ = {area.width, area.height, static_cast<int>(row_bytes), buffer.data()};
        ++desktop.grab_count_;
        // Areas are keyed by the monitor rectangle as asked, not the cut area, so
        // changed_since_last_grab() must be given the same geometry that was grabbed.
        const DesktopRect key = rect_of(monitor);
        const auto found = std::find_if(areas_.begin(), areas_.end(),
                                        [&](const Tracked& t) { return t.area == key; });
        if (found != areas_.end()) {
            found->changed = false;
        } else {
            // Evicts the oldest area; a later query about it finds nothing and therefore answers
            // "changed".
            if (areas_.size() >= MAX_TRACKED_AREAS) {
                areas_.erase(areas_.begin());
            }
            areas_.push_back({key, false});
        }
        return frame_;
    }

    bool tracks_changes() const override { return true; }
    bool alternates_buffers() const override { return two_buffers_; }

    bool changed_since_last_grab(const MonitorGeometry& monitor) override {
        std::lock_guard lock(desktop_->mutex_);
        const DesktopRect key = rect_of(monitor);
        const auto found = std::find_if(areas_.begin(), areas_.end(),
                                        [&](const Tracked& t) { return t.area == key; });
        // An area never grabbed, evicted or forgotten counts as changed.
        return found == areas_.end() || found->changed;
    }

    // Called with the desktop's mutex held, before rect is painted with color.
    void note_drawing(const VirtualDesktop& desktop, const DesktopRect& rect, Color color) {
        // Compares the current pixels with the incoming colour before painting, so repainting an
        // area with its own colour leaves its flag clear. Areas already flagged are skipped, and
        // the inner break together with the outer loop's condition stops at the first differing
        // pixel.
        for (Tracked& tracked : areas_) {
            if (tracked.changed) {
                continue;
            }
            const DesktopRect overlap = intersect(intersect(tracked.area, rect), desktop.bounds_);
            for (int y = overlap.top; y < overlap.top + overlap.height && !tracked.changed; ++y) {
                for (int x = overlap.left; x < overlap.left + overlap.width; ++x) {
                    const std::uint8_t* p = desktop.pixels_.data() + desktop._offset(x, y);
                    if (p[0] != color.b || p[1] != color.g || p[2] != color.r) {
                        tracked.changed = true;
                        break;
                    }
                }
            }
        }
    }

    // After this every monitor reads as changed until it is grabbed again.
    void forget_areas() { areas_.clear(); }

    bool watch_changes(std::function<void()> on_change) override {
        std::lock_guard lock(desktop_->mutex_);
        on_change_ = std::move(on_change);
        // True only for a non-empty callback; an empty one stops the watching.
        return static_cast<bool>(on_change_);
    }

    // Called with the desktop's mutex held, after something was drawn.
    void ring() const {
        // Runs with the desktop's std::mutex held, so a callback that calls back into the capture
        // or desktop would deadlock.
        if (on_change_) {
            on_change_();
        }
    }

private:
    struct Tracked {
        DesktopRect area;
        // grab() always inserts false; the true default appears only in a default-built Tracked.
        bool changed = true;
    };

    std::shared_ptr<VirtualDesktop> desktop_;
    bool two_buffers_;
    // Indexed by next_; the second buffer is used only with two_buffers_.
    std::vector<std::uint8_t> buffers_[2];
    int next_ = 0;
    CapturedFrame frame_;
    std::vector<Tracked> areas_;
    std::function<void()> on_change_;  // under the desktop's mutex
};

// The private Passkey means only create() can build a desktop, which guarantees the shared
// ownership that make_capture()'s shared_from_this() requires.
std::shared_ptr<VirtualDesktop> VirtualDesktop::create(std::vector<MonitorGeometry> monitors,
                                                       Color background) {
    return std::make_shared<VirtualDesktop>(Passkey{}, std::move(monitors), background);
}

VirtualDesktop::VirtualDesktop(Passkey, std::vector<MonitorGeometry> monitors, Color background)
    : background_(background) {
    _layout(std::move(monitors));
    const auto primary = std::find_if(monitors_.begin(), monitors_.end(),
                                      [](const MonitorGeometry& m) { return m.primary; });
    // Example: with monitors {0,0,1920,1080,false} and {1920,0,1280,1024,true}, the pointer starts
    // at (2560, 512).
    const MonitorGeometry& home = primary != monitors_.end() ? *primary : monitors_.front();
    pointer_ = {home.left + home.width / 2, home.top + home.height / 2};
}

VirtualDesktop::~VirtualDesktop() = default;

// Every monitor is validated before any state changes, so a throw leaves the old layout intact.
// Example: {0,0,1920,1080} and {1920,0,1280,1024} give bounds {0,0,3200,1080}, and the 56-row
// strip under the smaller monitor belongs to neither.
void VirtualDesktop::_layout(std::vector<MonitorGeometry> monitors) {
    if (monitors.empty()) {
        throw std::invalid_argument("a virtual desktop needs at least one monitor");
    }
    int left = monitors.front().left;
    int top = monitors.front().top;
    int right = left;
    int bottom = top;
    for (const MonitorGeometry& monitor : monitors) {
        if (monitor.width <= 0 || monitor.height <= 0) {
            throw std::invalid_argument("a virtual monitor needs a positive size");
        }
        left = std::min(left, monitor.left);
        top = std::min(top, monitor.top);
        right = std::max(right, monitor.left + monitor.width);
        bottom = std::max(bottom, monitor.top + monitor.height);
    }
    monitors_ = std::move(monitors);
    bounds_ = {left, top, right - left, bottom - top};
    // Zero-filled first, so the X byte of every pixel stays 0; the loop then writes B, G, R.
    pixels_.assign(static_cast<std::size_t>(bounds_.width) *
                       static_cast<std::size_t>(bounds_.height) * CAPTURE_BYTES_PER_PIXEL,
                   0);
    for (std::size_t i = 0; i < pixels_.size(); i += CAPTURE_BYTES_PER_PIXEL) {
        pixels_[i] = background_.b;
        pixels_[i + 1] = background_.g;
        pixels_[i + 2] = background_.r;
    }
}

bool VirtualDesktop::_contains(int x, int y) const {
    return x >= bounds_.left && x < bounds_.left + bounds_.width && y >= bounds_.top &&
           y < bounds_.top + bounds_.height;
}

// Performs no bounds check; callers pass points inside bounds_. Example: with bounds.left = -1280
// and top = 0, the point (-1280, 0) maps to offset 0.
std::size_t VirtualDesktop::_offset(int x, int y) const {
    return (static_cast<std::size_t>(y - bounds_.top) * static_cast<std::size_t>(bounds_.width) +
            static_cast<std::size_t>(x - bounds_.left)) *
           CAPTURE_BYTES_PER_PIXEL;
}

void VirtualDesktop::fill(const DesktopRect& rect, Color color) {
    std::lock_guard lock(mutex_);
    const DesktopRect area = intersect(rect, bounds_);
    if (area.width == 0) {
        return;
    }
    // Must precede painting, because note_drawing() compares the old pixels with the new colour.
    for (Capture* capture : captures_) {
        capture->note_drawing(*this, area, color);
    }
    bool drawn = false;
    for (int y = area.top; y < area.top + area.height; ++y) {
        std::uint8_t* p = pixels_.data() + _offset(area.left, y);
        for (int x = 0; x < area.width; ++x, p += CAPTURE_BYTES_PER_PIXEL) {
            // Callbacks are rung only when at least one pixel actually took a new value.
            drawn = drawn || p[0] != color.b || p[1] != color.g || p[2] != color.r;
            p[0] = color.b;
            p[1] = color.g;
            p[2] = color.r;
        }
    }
    if (drawn) {
        for (Capture* capture : captures_) {
            capture->ring();
        }
    }
}

void VirtualDesktop::set_pixel(int x, int y, Color color) {
    // Goes through fill(), so change tracking and callbacks behave exactly as for a rectangle.
    fill({x, y, 1, 1}, color);
}

Color VirtualDesktop::pixel(int x, int y) const {
    std::lock_guard lock(mutex_);
    if (!_contains(x, y)) {
        throw std::out_of_range("point outside the virtual desktop");
    }
    const std::uint8_t* p = pixels_.data() + _offset(x, y);
    // Reorders the stored B, G, R bytes into an RGB Color.
    return {p[2], p[1], p[0]};
}

void VirtualDesktop::set_monitors(std::vector<MonitorGeometry> monitors) {
    std::lock_guard lock(mutex_);
    _layout(std::move(monitors));
    // Keeps the pointer inside the new bounding box, possibly in a gap between monitors; the
    // header's promise that every pixel returns to the background comes from _layout() refilling
    // the buffer.
    pointer_.x = std::clamp(pointer_.x, bounds_.left, bounds_.left + bounds_.width - 1);
    pointer_.y = std::clamp(pointer_.y, bounds_.top, bounds_.top + bounds_.height - 1);
    for (Capture* capture : captures_) {
        capture->forget_areas();
        capture->ring();
    }
}

std::vector<MonitorGeometry> VirtualDesktop::monitor_layout() const {
    std::lock_guard lock(mutex_);
    return monitors_;
}

void VirtualDesktop::fail_capture(bool fail) {
    std::lock_guard lock(mutex_);
    // Read by the captures' monitors() and grab() on every call, so it takes effect immediately.
    fail_capture_ = fail;
}

void VirtualDesktop::fail_pointer_reads(bool fail) {
    std::lock_guard lock(mutex_);
    fail_pointer_ = fail;
}

std::unique_ptr<ScreenCapture> VirtualDesktop::make_capture(bool two_buffers) {
    // The capture holds a shared_ptr to the desktop, so the desktop outlives every capture.
    return std::make_unique<Capture>(shared_from_this(), two_buffers);
}

std::uint64_t VirtualDesktop::grab_count() const {
    std::lock_guard lock(mutex_);
    return grab_count_;
}

std::vector<InputEvent> VirtualDesktop::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

void VirtualDesktop::clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

bool VirtualDesktop::wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked first, so this returns true immediately when enough events are
    // already recorded.
    return events_changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

// The caller holds mutex_; notify_all() wakes every waiter to re-check its count.
void VirtualDesktop::_record(InputEvent event) {
    events_.push_back(std::move(event));
    events_changed_.notify_all();
}

std::optional<Point> VirtualDesktop::pointer_position() {
    std::lock_guard lock(mutex_);
    if (fail_pointer_) {
        return std::nullopt;
    }
    return pointer_;
}

ScreenSize VirtualDesktop::screen_size() {
    std::lock_guard lock(mutex_);
    return {bounds_.width, bounds_.height};
}

void VirtualDesktop::move_to(int x, int y) {
    std::lock_guard lock(mutex_);
    pointer_.x = std::clamp(x, bounds_.left, bounds_.left + bounds_.width - 1);
    pointer_.y = std::clamp(y, bounds_.top, bounds_.top + bounds_.height - 1);
    // Records the requested point, not the clamped one. Example: with bounds {0,0,3200,1080},
    // move_to(5000, -10) puts the pointer at (3199, 0) but records move(5000, -10).
    _record(InputEvent::move(x, y));
}

void VirtualDesktop::button(MouseButton which, bool down) {
    std::lock_guard lock(mutex_);
    // Dropping any earlier entry first means pressing twice holds one entry, and releasing a
    // button that was never pressed is still recorded.
    held_buttons_.erase(std::remove(held_buttons_.begin(), held_buttons_.end(), which),
                        held_buttons_.end());
    if (down) {
        held_buttons_.push_back(which);
    }
    _record(down ? InputEvent::press(which, pointer_.x, pointer_.y)
                 : InputEvent::release(which, pointer_.x, pointer_.y));
}

void VirtualDesktop::wheel(int steps) {
    // Clamped before locking; a zero step count, including a request of zero, records nothing.
    steps = std::clamp(steps, -MAX_WHEEL_STEPS, MAX_WHEEL_STEPS);
    if (steps == 0) {
        return;
    }
    std::lock_guard lock(mutex_);
    _record(InputEvent::wheel(steps, pointer_.x, pointer_.y));
}

bool VirtualDesktop::key(std::string_view host_key_name, bool down) {
    // Names not accepted by parse_host_key_name() are rejected without being recorded or held.
    if (!parse_host_key_name(host_key_name)) {
        return false;
    }
    std::lock_guard lock(mutex_);
    std::string name(host_key_name);
    held_keys_.erase(std::remove(held_keys_.begin(), held_keys_.end(), name), held_keys_.end());
    if (down) {
        held_keys_.push_back(name);
    }
    _record(down ? InputEvent::key_down(std::move(name)) : InputEvent::key_up(std::move(name)));
    return true;
}

void VirtualDesktop::release_all() {
    std::lock_guard lock(mutex_);
    // Keys are released first, in the order they were pressed, then buttons at the current
    // pointer; moving the names out is harmless because both lists are cleared right after.
    for (std::string& name : held_keys_) {
        _record(InputEvent::key_up(std::move(name)));
    }
    held_keys_.clear();
    for (MouseButton which : held_buttons_) {
        _record(InputEvent::release(which, pointer_.x, pointer_.y));
    }
    held_buttons_.clear();
}

}  // namespace ondalume
