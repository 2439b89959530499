#pragma once
// The per-session screen sender: captures the selected monitor when something was drawn on it
// and sends JPEG key frames ("S") or tiles of the changed rectangle ("T"), plus "cursor" messages;
// to a controller that reads them, key pictures in strips and exact changed rectangles ("R"),
// and those changes in a few bytes with scrolled areas as moves ("C"). No frame is ever queued:
// a slow send blocks the loop, and the adaptation lowers quality and width instead, raising them
// again when sends are fast.
//
// Pacing: a capture that can watch the desktop rings the sender's bell the moment drawing
// happens, so a keystroke's picture leaves within milliseconds; a FrameBudget (FPS pictures a
// second, a burst of FRAME_BURST) keeps sustained motion at the preset's rate. Between drawings
// the sender wakes only for the keep-alive and, when the controller wants cursor messages, to
// sample the pointer every CURSOR_INTERVAL. A capture that cannot watch is looked at FPS times a
// second, as before.
//
// Threads: one ScreenSender per session, used only by that session's sender thread. It reads
// the session state under its lock (never while capturing, encoding or sending) and sends whole
// frames under the connection's send mutex.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/core/clock.hpp"
#include "app/core/constants.hpp"
#include "app/host/frame_budget.hpp"
#include "app/host/session_state.hpp"
#include "imaging/changed_region.hpp"
#include "imaging/digest.hpp"
#include "imaging/image.hpp"
#include "imaging/indexed.hpp"
#include "imaging/jpeg.hpp"
#include "imaging/strip_pool.hpp"
#include "platform/input_injector.hpp"
#include "platform/screen_capture.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"

namespace ondalume {

// The colour that covers the owner's own panels in every frame sent.
inline constexpr Bgrx PROTECTED_FILL = rgb(0x3A, 0x40, 0x4A);

// Pictures that may leave back to back after a quiet moment before the budget paces them.
inline constexpr int FRAME_BURST = 3;
// With "regions": at most this many rectangles per picture (more are sent as their bounding
// box), and rectangles of at most this many colours are tried in the lossless coding.
inline constexpr std::size_t REGIONS_PER_PICTURE = 64;
inline constexpr int INDEXED_COLOURS = 64;
// Key pictures for `R` go out in this many strips per core: a worker that finishes early takes
// another, so strips of uneven content still keep every core busy to the end.
inline constexpr unsigned KEY_STRIPS_PER_WORKER = 2;
// With "compact": changes whose box is at least this large are searched for a vertical move,
// and a band of at least MOVE_MIN_ROWS that moved goes out as a move.
inline constexpr int MOVE_SEARCH_ROWS = 48;
inline constexpr int MOVE_SEARCH_COLUMNS = 64;
inline constexpr int MOVE_MIN_ROWS = 16;

struct StreamSettings {
    int quality = JPEG_QUALITY;
    int max_width = MAX_WIDTH;
    friend bool operator==(const StreamSettings&, const StreamSettings&) = default;
};

// The adaptation after one send: slower than 0.09 s lowers quality by 3 and width by 80 (down
// to the preset's floors), faster than 0.025 s raises them by 1 and 40 (up to its top); a
// preset whose max_width is 0 never adapts.
StreamSettings adapt_after_send(StreamSettings current, const QualityPreset& preset,
                                std::chrono::nanoseconds send_time);

class ScreenSender {
public:
    struct Deps {
        ScreenCapture& capture;
        InputInjector* input = nullptr;  // pointer position for "cursor"; may be absent
        FrameIO& channel;
        std::mutex& send_mutex;
        SessionState& state;
        std::function<std::vector<DesktopRect>()> protected_regions;
        Clock& clock;
    };

    explicit ScreenSender(Deps deps);

    // Rounds until either flag is set or a failure ends the thread (the caller sets the
    // connection's stop flag then). Waits between rounds on `bell`, which the capture rings on
    // drawing and whoever stops the sender rings after setting a flag; the sender clears it.
    void run(const std::atomic<bool>& service_stop, const std::atomic<bool>& connection_stop,
             Event& bell);

    enum class Round {
        key_frame,   // an "S" frame was sent
        tile,        // a "T" frame was sent
        regions,     // an "R" or "C" frame with changed rectangles was sent
        unchanged,   // nothing new (damage or digest said so); nothing sent
        keep_alive,  // the previous frame was sent again as a key frame
        identical,   // raw pixels changed but the scaled frame did not; nothing sent
        dropped,     // the monitor changed during the round; nothing sent
    };
    // One round without the pacing sleep (tests and benchmarks drive it directly).
    Round round();

    const StreamSettings& settings() const { return settings_; }

    // Whether a round's outcome put a picture on the wire (and so took from the budget).
    static bool sent_picture(Round round) {
        return round == Round::key_frame || round == Round::tile || round == Round::regions ||
               round == Round::keep_alive;
    }

private:
    void _apply_requested_preset(const std::string& requested);
    void _send_cursor(const MonitorGeometry& monitor);
    void _paint_protected(const CapturedFrame& frame, const MonitorGeometry& monitor);
    void _send(char kind, std::chrono::steady_clock::time_point round_start);
    // Makes `picture` the reference; `copied`: its raw rows are already in previous_.
    void _keep_as_previous(ImageView picture, bool is_raw, bool copied = false);
    bool _monitor_switched(int requested_index);
    Round _dropped();
    // This round's changes as a non-key `R`, or as a `C` for a controller that reads it.
    void _encode_changes(ImageView picture);
    void _find_moves(ImageView picture);
    // The coding of one changed rectangle (lossless when small, else JPEG of its 8-pixel
    // aligned box): its rectangle, coding and data, valid until the next call.
    struct CodedRect {
        Rect rect;
        RegionCoding coding;
        ByteView data;
    };
    CodedRect _code_rect(ImageView picture, const Rect& r);
    void _encode_key_strips(ImageView picture, bool is_raw);
    Clock::MonoTime _next_look(Clock::MonoTime round_start, bool watching) const;

    Deps deps_;
    bool tiles_ = false;
    bool rects_on_ = false;    // the controller reads `R`
    bool compact_on_ = false;  // ... and `C`
    bool cursor_ = false;
    std::string active_preset_;  // empty until the first round
    const QualityPreset* preset_ = nullptr;
    StreamSettings settings_;
    std::optional<FrameDigest> last_digest_;  // only for backends without damage tracking
    bool force_new_ = false;
    Size last_source_;
    std::optional<Clock::MonoTime> last_send_;
    std::optional<Clock::MonoTime> last_key_frame_;
    std::optional<Clock::MonoTime> last_cursor_time_;
    std::optional<Point> last_cursor_;
    bool cursor_reported_ = false;
    std::vector<MonitorGeometry> monitors_;
    std::vector<DesktopRect> regions_;  // this round's, reused
    std::vector<DesktopRect> last_regions_;
    MonitorGeometry last_monitor_;
    FrameBudget budget_{FPS, FRAME_BURST};

    // The picture the next is compared with (the last one sent): in previous_, or, when the
    // capture takes turns between two buffers and the picture was not scaled, in the capture's
    // buffer of the last grab, which no copy then has to leave. Empty: the next is a key.
    MutableImageView reference_;
    bool reference_borrowed_ = false;
    MutableImageView grabbed_;  // this round's grab
    Image previous_;            // the reference when it is this sender's own
    Image scaled_;              // this round's scaled picture (swapped into previous_)
    JpegEncoder encoder_;
    Bytes payload_;  // S, T or R payload, reused
    std::vector<Rect> rects_;
    IndexedScratch indexed_scratch_;
    Bytes indexed_;
    // With "compact": the palette of the last indexed rectangle sent, which the controller
    // holds too, the rows of a rectangle packed against it, and this round's moves.
    std::vector<std::uint32_t> last_palette_;
    Bytes same_palette_;
    struct Move {
        Rect rect;
        int source_y;
    };
    std::vector<Move> moves_;
    MoveScratch move_scratch_;
    // The move search digested this round's picture's rows (picture_digested_), and the
    // reference is, unchanged, the picture it last digested (reference_digested_): its digests
    // are then not computed again.
    bool picture_digested_ = false;
    bool reference_digested_ = false;
    // Key frames for a controller that reads `R`: one encoder per strip, made on first use. The
    // pool also digests the two frames' rows side by side while a move is looked for.
    std::unique_ptr<StripPool> pool_;
    std::vector<std::unique_ptr<JpegEncoder>> strip_encoders_;
    std::vector<std::span<const std::uint8_t>> strip_jpegs_;
    std::vector<int> strip_starts_;
};

}  // namespace ondalume
