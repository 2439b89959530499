// The screen sender's round logic on a virtual desktop and a manual clock.
#include "app/host/screen_sender.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "app/controller/engine/remote_picture.hpp"
#include "imaging/indexed.hpp"
#include "platform/virtual/virtual_desktop.hpp"
#include "protocol/messages.hpp"

namespace ondalume {
namespace {
using namespace std::chrono_literals;

// Each case runs one send time through adapt_after_send from a given quality and width and checks
// the pair it returns; under auto a 100 ms send takes {72, 1920} down by 3 and 80 to {69, 1840}, a
// 10 ms send brings {69, 1840} up by 1 and 40 to {70, 1880}, and 50 ms or 90 ms leave {70, 1800}
// as it is.
TEST(StreamAdaptation, slow_sends_lower_and_fast_sends_raise_within_the_preset) {
    // The three presets are dereferenced unchecked, so this test presumes each key is known to
    // find_quality_preset.
    const auto& automatic = *find_quality_preset("auto");
    const auto& alta = *find_quality_preset("alta");
    const auto& maxima = *find_quality_preset("maxima");
    // preset is a reference, so a case is valid only while the presets above live.
    struct Case {
        const QualityPreset& preset;
        StreamSettings before;
        std::chrono::milliseconds send;
        StreamSettings after;
    };
    // The limits show as clamps: {41, 1300} falls only to auto's floor {40, 1280}, which then
    // holds; {72, 1900} rises only to {72, 1920}; alta stops at {60, 1920} and {82, 2560}; maxima
    // keeps {92, 0} even after a 500 ms send.
    const Case cases[] = {
        {automatic, {72, 1920}, 100ms, {69, 1840}}, {automatic, {41, 1300}, 100ms, {40, 1280}},
        {automatic, {40, 1280}, 100ms, {40, 1280}}, {automatic, {69, 1840}, 10ms, {70, 1880}},
        {automatic, {72, 1900}, 10ms, {72, 1920}},  {automatic, {70, 1800}, 50ms, {70, 1800}},
        {automatic, {70, 1800}, 90ms, {70, 1800}},  // exactly 0.09 s is not slow
        {alta, {61, 1950}, 100ms, {60, 1920}},      {alta, {82, 2540}, 1ms, {82, 2560}},
        {maxima, {92, 0}, 500ms, {92, 0}},
    };
    for (const auto& c : cases) {
        // The preset key and the starting values go into the failure message so a failing row
        // names itself.
        EXPECT_EQ(adapt_after_send(c.before, c.preset, c.send), c.after)
            << c.preset.key << " " << c.before.quality << "/" << c.before.max_width;
    }
}

// FrameBudget(10, burst) hands out up to burst tokens at once and then one per period; three takes
// at 0 with a burst of three leave the next token at 100 ms, and three more at 5 s still leave it
// at 5 s plus 100 ms, because five idle seconds refill no more than three tokens.
TEST(FrameBudget, lets_a_burst_leave_at_once_and_then_paces_to_the_rate) {
    using Time = FrameBudget::Time;
    // All times are offsets from t0, and each result is measured back from it.
    const Time t0{std::chrono::seconds(100)};
    // One second over the rate of 10 in integer nanoseconds: 100'000'000 ns, or 100 ms.
    const auto period = std::chrono::nanoseconds(1'000'000'000 / 10);
    struct Case {
        const char* what;
        int burst;
        std::vector<std::chrono::nanoseconds> takes;  // offsets from t0, each taken when asked
        std::chrono::nanoseconds ask;                 // then: when is the next token there?
        std::chrono::nanoseconds ready;
    };
    // In sustained motion the burst goes at 0 and takes at 100 ms and 200 ms each find a token
    // just in time, so asking at 200 ms gives 300 ms; after a quiet second an emptied bucket is
    // ready at once.
    const Case cases[] = {
        {"a fresh bucket", 3, {}, 0ns, 0ns},
        {"after one picture", 3, {0ns}, 0ns, 0ns},
        {"after the whole burst", 3, {0ns, 0ns, 0ns}, 0ns, period},
        {"a burst of one paces at once", 1, {0ns}, 0ns, period},
        {"sustained motion", 3, {0ns, 0ns, 0ns, period, 2 * period}, 2 * period, 3 * period},
        {"a quiet second refills the bucket", 3, {0ns, 0ns, 0ns}, 1s, 1s},
        {"but never beyond the burst", 3, {0ns, 0ns, 0ns, 5s, 5s, 5s}, 5s, 5s + period},
    };
    for (const auto& c : cases) {
        // A new budget per case, so no case inherits another's tokens.
        FrameBudget budget(10, c.burst);
        for (auto at : c.takes) {
            const Time when = budget.ready_at(t0 + at);
            // A take that is not ready at its own time means the sequence of the case is wrong, so
            // the test stops there.
            ASSERT_EQ(when, t0 + at) << c.what << ": a take at " << at.count() << " had to wait";
            // take is given the time ready_at returned, which here equals the asked time.
            budget.take(when);
        }
        EXPECT_EQ(budget.ready_at(t0 + c.ask) - t0, c.ready) << c.what;
    }
}

// Records frames instead of sealing them.
class RecordingFrames : public FrameIO {
public:
    // Keeps every frame in write order with its own copy of the payload; the mutex argument is
    // ignored.
    void write_frame(char kind, ByteView payload, std::mutex*) override {
        frames.push_back({kind, Bytes(payload.begin(), payload.end())});
    }
    // Reading and stream access throw logic_error, so any such use fails the test instead of
    // blocking.
    void read_frame(Frame&) override { throw std::logic_error("not readable"); }
    Stream& stream() override { throw std::logic_error("no stream"); }
    std::vector<Frame> frames;
    // Number of recorded frames of one kind, such as 'S' key frames or 'T' tiles.
    std::size_t count(char kind) const {
        return static_cast<std::size_t>(std::count_if(
            frames.begin(), frames.end(), [&](const Frame& f) { return f.kind == kind; }));
    }
};

// Reads a big-endian 32-bit value from the four bytes at `at`, with no bounds check; bytes 00 00
// 05 00 give 1280.
std::uint32_t be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// Builds a sender over a virtual desktop, a recording frame sink and a manual clock, so a test
// drives rounds one at a time and moves time itself.
class Sender : public ::testing::Test {
protected:
    // May be called again within one test: the desktop, capture and sender are replaced, but
    // frames keeps what earlier senders wrote.
    void make(std::vector<MonitorGeometry> monitors, std::set<std::string> caps,
              std::string quality = "auto") {
        // {10, 20, 30} is the background colour, the one the text pages below draw around their
        // ink.
        desktop = VirtualDesktop::create(std::move(monitors), {10, 20, 30});
        // The capture is made before the sender that is handed it; two_buffers must be set before
        // this call.
        capture = desktop->make_capture(two_buffers);
        state.caps = std::move(caps);
        state.quality = std::move(quality);
        // Index 1 is the first monitor; a monitor_index of 2 picks the second, as the switch tests
        // show.
        state.monitor_index = 1;
        // The region callback captures this and returns the regions member at each call, so a test
        // can move the owner panel between rounds.
        sender = std::make_unique<ScreenSender>(ScreenSender::Deps{
            *capture, desktop.get(), frames, send_mutex, state, [this] { return regions; }, clock});
    }
    bool two_buffers = true;  // as the X11 capture; false: every grab reuses one buffer
    std::shared_ptr<VirtualDesktop> desktop;
    std::unique_ptr<ScreenCapture> capture;
    SessionState state;
    RecordingFrames frames;
    std::mutex send_mutex;
    ManualClock clock;
    // Rectangles of the owner panel in desktop coordinates, painted over in the picture.
    std::vector<DesktopRect> regions;
    std::unique_ptr<ScreenSender> sender;
};

// With tiles but no regions, both the key frame and the keep-alive go out as 'S', and a screen
// with no damage is not even grabbed.
TEST_F(Sender, a_static_screen_sends_one_key_frame_every_two_seconds) {
    make({{0, 0, 320, 200, true}}, {"tiles"});
    EXPECT_EQ(sender->round(), ScreenSender::Round::key_frame);
    // Grab count after the key frame; the next two unchanged rounds must not raise it.
    auto grabs = desktop->grab_count();
    EXPECT_EQ(sender->round(), ScreenSender::Round::unchanged);
    // 1.9 s since the key frame, still under the two-second mark.
    clock.advance(1900ms);
    EXPECT_EQ(sender->round(), ScreenSender::Round::unchanged);
    EXPECT_EQ(desktop->grab_count(), grabs);  // no damage: no grab, no digest
    // Now 2.1 s have passed, so the unchanged screen is sent again as a keep-alive.
    clock.advance(200ms);
    EXPECT_EQ(sender->round(), ScreenSender::Round::keep_alive);
    // Right after the keep-alive the screen is unchanged again and nothing more is sent.
    EXPECT_EQ(sender->round(), ScreenSender::Round::unchanged);
    EXPECT_EQ(frames.count('S'), 2u);
    EXPECT_EQ(frames.count('T'), 0u);
}

// The sent size keeps the aspect ratio: 2560 x 1440 under auto's 1920 limit becomes 1920 x 1080
// (1440 times 1920 / 2560), a 1280-wide monitor stays as it is, and maxima sends 2560 x 1440
// unscaled.
TEST_F(Sender, wide_monitors_are_scaled_under_auto_and_never_under_maxima) {
    struct Case {
        int width, height;
        const char* preset;
        std::uint32_t sent_width, sent_height;
    };
    const Case cases[] = {
        {2560, 1440, "auto", 1920, 1080},
        {1280, 720, "auto", 1280, 720},
        {2560, 1440, "maxima", 2560, 1440},
    };
    for (const auto& c : cases) {
        // Without capabilities every picture is an 'S' whose payload is two 32-bit sizes followed
        // by a JPEG.
        make({{0, 0, c.width, c.height, true}}, {}, c.preset);
        // Clears what the previous case's sender wrote, since make does not.
        frames.frames.clear();
        ASSERT_EQ(sender->round(), ScreenSender::Round::key_frame);
        const Bytes& payload = frames.frames.back().payload;
        // The header carries the monitor's own size even when the JPEG after it is scaled.
        EXPECT_EQ(be32(payload, 0), static_cast<std::uint32_t>(c.width));  // source size
        EXPECT_EQ(be32(payload, 4), static_cast<std::uint32_t>(c.height));
        Image picture;
        JpegDecoder decoder;
        // subspan(8) skips the two sizes to reach the JPEG.
        auto size = decoder.decode(ByteView(payload).subspan(8), picture);
        EXPECT_EQ(size.width, static_cast<int>(c.sent_width)) << c.preset;
        EXPECT_EQ(size.height, static_cast<int>(c.sent_height)) << c.preset;
        // Maxima also holds quality 92 and full 4:4:4 chroma.
        if (std::string(c.preset) == "maxima") {
            EXPECT_EQ(sender->settings().quality, 92);
            EXPECT_EQ(decoder.header(ByteView(payload).subspan(8)).subsampling,
                      ChromaSubsampling::s444);
        }
    }
}

// On a 1920 x 1080 frame, 648 full rows are exactly 60% and still go out as a tile round; 656
// rows, about 60.7%, pass the limit and bring a key frame.
TEST_F(Sender, a_change_over_sixty_percent_of_the_frame_goes_out_as_a_key_frame) {
    make({{0, 0, 1920, 1080, true}}, {"tiles"});
    ASSERT_EQ(sender->round(), ScreenSender::Round::key_frame);
    desktop->fill({0, 0, 1920, 648}, {200, 200, 200});
    EXPECT_EQ(sender->round(), ScreenSender::Round::tile);
    // A new colour, so all 656 rows differ from the picture the tile round left.
    desktop->fill({0, 0, 1920, 656}, {100, 100, 100});
    EXPECT_EQ(sender->round(), ScreenSender::Round::key_frame);
}

// The first small change is a tile; eight seconds later the same small area brings a key frame
// instead.
TEST_F(Sender, tiles_stop_after_eight_seconds_without_a_key_frame) {
    make({{0, 0, 320, 200, true}}, {"tiles"});
    ASSERT_EQ(sender->round(), ScreenSender::Round::key_frame);
    desktop->fill({0, 0, 8, 8}, {1, 2, 3});
    EXPECT_EQ(sender->round(), ScreenSender::Round::tile);
    // No round runs during these eight seconds, so no keep-alive comes between the two changes.
    clock.advance(8s);
    desktop->fill({0, 0, 8, 8}, {4, 5, 6});
    EXPECT_EQ(sender->round(), ScreenSender::Round::key_frame);
}

// Without capabilities, a switch to alta resets the settings to alta's top {82, 2560} and sends a
// key frame although the screen is the same.
TEST_F(Sender, a_preset_change_restarts_at_its_top_values_and_counts_as_new_content) {
    make({{0, 0, 320, 200, true}}, {});
    ASSERT_EQ(sender->round(), ScreenSender::Round::key_frame);
    {
        // state is shared with the sender, so it is written under its lock, as SwitchingCapture
        // does too.
        std::lock_guard lock(state.lock);
        state.quality = "alta";
    }
    EXPECT_EQ(sender->round(), ScreenSender::Round::key_frame);
    EXPECT_EQ(sender->settings(), (StreamSettings{82, 2560}));
}

// With regions, changes leave as 'R' frames of exact rectangles; a few-coloured rectangle is
// indexed and decodes back to its colour.
TEST_F(Sender, a_controller_that_reads_regions_gets_exact_rectangles_and_a_tiny_keep_alive) {
    make({{0, 0, 640, 400, true}}, {"tiles", "regions"});
    ASSERT_EQ(sender->round(), ScreenSender::Round::key_frame);
    // Two small changes far apart: two rectangles, each lossless, not one box over both.
    desktop->fill({10, 12, 9, 15}, {250, 250, 245});
    // 3 x 5 pixels in the far corner, well away from the first change.
    desktop->fill({600, 380, 3, 5}, {0, 0, 0});
    ASSERT_EQ(sender->round(), ScreenSender::Round::regions);
    ASSERT_EQ(frames.frames.back().kind, 'R');
    RegionsView view;
    unpack_regions(frames.frames.back().payload, view);
    // The header repeats 640 x 400 twice and has flags 0 for a change picture; key pictures carry
    // REGIONS_FLAG_KEY, as checked at the end.
    EXPECT_EQ(view.header, (RegionsHeader{640, 400, 640, 400, 0}));
    ASSERT_EQ(view.regions.size(), 2u);
    // The order of rectangles in the payload is not what is checked, so they are sorted by x
    // first.
    std::sort(view.regions.begin(), view.regions.end(),
              [](const RegionView& a, const RegionView& b) { return a.x < b.x; });
    const int expected[2][4] = {{10, 12, 9, 15}, {600, 380, 3, 5}};
    const Color colours[2] = {{250, 250, 245}, {0, 0, 0}};
    for (int i = 0; i < 2; ++i) {
        const RegionView& r = view.regions[static_cast<std::size_t>(i)];
        EXPECT_EQ(
            (std::array<int, 4>{r.x, r.y, r.width, r.height}),
            (std::array<int, 4>{expected[i][0], expected[i][1], expected[i][2], expected[i][3]}));
        // One colour each, so a rectangle travels as indexed data of under 16 bytes.
        EXPECT_EQ(r.coding, RegionCoding::indexed);
        EXPECT_LT(r.data.size(), 16u);
        Image pixels(r.width, r.height);
        decode_indexed(r.data, pixels.mutable_view());
        // The bottom-right pixel; image bytes are in blue, green, red order, hence p[2] for red.
        const std::uint8_t* p = pixels.view().pixel(r.width - 1, r.height - 1);
        EXPECT_EQ((Color{p[2], p[1], p[0]}), colours[i]);
    }
    // Header and both rectangles together stay under 100 bytes.
    EXPECT_LT(frames.frames.back().payload.size(), 100u);

    // Nothing changes: after two seconds a keep-alive of the header alone, never a key frame.
    const std::size_t before = frames.frames.size();
    EXPECT_EQ(sender->round(), ScreenSender::Round::unchanged);
    clock.advance(2100ms);
    EXPECT_EQ(sender->round(), ScreenSender::Round::keep_alive);
    ASSERT_EQ(frames.frames.size(), before + 1);
    EXPECT_EQ(frames.frames.back().kind, 'R');
    // The keep-alive is an 'R' of REGIONS_HEADER_SIZE bytes and no rectangles.
    EXPECT_EQ(frames.frames.back().payload.size(), REGIONS_HEADER_SIZE);
    // Eight seconds of small changes bring no periodic key frame either.
    clock.advance(8s);
    // A 4 x 4 change after more than eight seconds still leaves as regions, unlike the tile case
    // above.
    desktop->fill({100, 100, 4, 4}, {1, 2, 3});
    EXPECT_EQ(sender->round(), ScreenSender::Round::regions);
    EXPECT_EQ(frames.count('S'), 0u);
    EXPECT_EQ(frames.count('T'), 0u);
    // unpack_regions refills view, here with the first recorded frame.
    unpack_regions(frames.frames.front().payload, view);  // the first picture: a key one
    EXPECT_EQ(view.header.flags, REGIONS_FLAG_KEY);
}

// With compact as well, change frames become 'C'; a glyph reusing the previous palette costs one
// bit per pixel, and a scroll travels as a move plus the newly exposed lines.
TEST_F(Sender, a_compact_controller_gets_changes_in_a_few_bytes_and_scrolled_text_as_a_move) {
    make({{0, 0, 640, 400, true}}, {"tiles", "regions", "compact"});
    // Lines of "text", each different, on the desktop's background.
    const auto page = [&](int first) {
        for (int y = 0; y < 260; ++y) {
            const int line = first + y / 13;
            const int row = y % 13;
            for (int x = 0; x < 320; ++x) {
                const bool ink = row >= 2 && row < 11 && x >= 4 && x < 4 + (line * 53) % 312 &&
                                 (x * (line % 7 + 2) + row * 3) % 5 == 0;
                // Every pixel of the area is written, so an earlier page leaves nothing behind
                // inside it.
                desktop->set_pixel(x, y, ink ? Color{0, 0, 0} : Color{10, 20, 30});
            }
        }
    };
    page(0);
    // The first picture is a key one and still goes out as 'R'.
    ASSERT_EQ(sender->round(), ScreenSender::Round::key_frame);
    ASSERT_EQ(frames.frames.back().kind, 'R');

    // Two glyphs of the same two colours: the second is packed against the first's palette.
    for (int cell = 0; cell < 2; ++cell) {
        for (int y = 300; y < 308; ++y) {
            for (int x = 100 + 20 * cell; x < 108 + 20 * cell; ++x) {
                // Only pixels with even x + y are set and the rest stay background, so each glyph
                // has exactly two colours.
                if ((x + y) % 2 == 0) desktop->set_pixel(x, y, {250, 250, 250});
            }
        }
        ASSERT_EQ(sender->round(), ScreenSender::Round::regions);
        ASSERT_EQ(frames.frames.back().kind, 'C');
        RegionsView view;
        // A 'C' payload is unpacked against the monitor size given by the caller.
        unpack_changes(frames.frames.back().payload, 640, 400, view);
        ASSERT_EQ(view.regions.size(), 1u);
        // The first glyph sends its palette; the second, of the same two colours, refers to it.
        EXPECT_EQ(view.regions[0].coding,
                  cell == 0 ? RegionCoding::packed : RegionCoding::packed_last_palette);
        if (cell == 1) {
            // 64 pixels at one bit each make 8 bytes.
            EXPECT_EQ(view.regions[0].data.size(), 8u) << "8 x 8 pixels at a bit each";
            EXPECT_LE(frames.frames.back().payload.size(), 8u + 8u);
        }
    }

    // A still screen: after two seconds the keep-alive is an empty `C`.
    clock.advance(2100ms);
    // 2.1 s with no change bring the keep-alive.
    EXPECT_EQ(sender->round(), ScreenSender::Round::keep_alive);
    EXPECT_EQ(frames.frames.back().kind, 'C');
    EXPECT_TRUE(frames.frames.back().payload.empty());

    // The text scrolls by two lines: one move, and only the two new lines as pixels.
    page(2);
    ASSERT_EQ(sender->round(), ScreenSender::Round::regions);
    ASSERT_EQ(frames.frames.back().kind, 'C');
    RegionsView view;
    unpack_changes(frames.frames.back().payload, 640, 400, view);
    ASSERT_GE(view.regions.size(), 2u);
    const RegionView& move = view.regions[0];
    ASSERT_EQ(move.coding, RegionCoding::move);
    // The move copies from 26 rows further down to its own position, with no horizontal shift.
    EXPECT_EQ(move.source_y - move.y, 26);
    EXPECT_EQ(move.source_x, move.x);
    for (std::size_t i = 1; i < view.regions.size(); ++i) {
        EXPECT_NE(view.regions[i].coding, RegionCoding::move);
        // The bound allows one line of slack above row 234.
        EXPECT_GE(view.regions[i].y, 234 - 13) << "only the bottom lines are sent again";
    }
    EXPECT_EQ(frames.count('S'), 0u);
    EXPECT_EQ(frames.count('T'), 0u);
}

// Round after round of typing, scrolling and redrawing, the picture a controller rebuilds
// from the stream is the screen: whether the sender keeps its reference in the capture's other
// buffer or in a copy of its own, no change is compared against the wrong picture.
class SenderReference : public Sender, public ::testing::WithParamInterface<bool> {};

// Forty rounds of glyphs and scrolls are applied to a RemotePicture after each round, which must
// then match the desktop within 3 per channel, for both kinds of capture.
TEST_P(SenderReference, the_controllers_picture_follows_the_screen_round_after_round) {
    // Set before make, which passes it to make_capture.
    two_buffers = GetParam();
    make({{0, 0, 320, 240, true}}, {"tiles", "regions", "compact"});
    // Three inks on the background: every change stays few-coloured, so it travels losslessly
    // and the controller's picture must equal the screen (the first, blank key picture aside).
    const Color ink[] = {{250, 250, 250}, {230, 40, 40}, {40, 200, 60}};
    // Lines of "text" from line `first` on, each line different, as in a scrolled document.
    const auto page = [&](int first) {
        // 200 rows from y 20 in lines of 10 rows over x 0 to 119; ink on rows 2 to 7, from x 8 up
        // to 48 + (line * 37) % 70, in colour ink[line % 3].
        for (int y = 20; y < 220; ++y) {
            const int line = first + (y - 20) / 10;
            const int row = (y - 20) % 10;
            for (int x = 0; x < 120; ++x) {
                const bool on = row >= 2 && row < 8 && x >= 8 && x < 48 + (line * 37) % 70 &&
                                (x * (line % 5 + 2) + row) % 4 == 0;
                desktop->set_pixel(x, y, on ? ink[line % 3] : Color{10, 20, 30});
            }
        }
    };
    // The controller's side, rebuilding the picture from the recorded frames.
    RemotePicture picture;
    std::size_t applied = 0;
    // The first pixel where the controller's picture is not the screen, if any.
    const auto mismatch = [&]() -> std::string {
        // applied persists across calls, so each recorded frame is applied once and in order
        // before the comparison.
        for (; applied < frames.frames.size(); ++applied) {
            picture.apply(frames.frames[applied]);
        }
        if (picture.canvas() == nullptr) return "no picture";
        const Image& canvas = *picture.canvas();
        for (int y = 0; y < 240; ++y) {
            for (int x = 0; x < 320; ++x) {
                const Color want = desktop->pixel(x, y);
                const std::uint8_t* got = canvas.view().pixel(x, y);
                // Canvas bytes are blue, green, red; the worst channel difference decides.
                const int worst = std::max({std::abs(got[0] - want.b), std::abs(got[1] - want.g),
                                            std::abs(got[2] - want.r)});
                // Up to 3 per channel is tolerated.
                if (worst > 3) {
                    return "off by " + std::to_string(worst) + " at " + std::to_string(x) + ", " +
                           std::to_string(y);
                }
            }
        }
        // An empty string means the whole 320 x 240 canvas matches.
        return "";
    };
    ASSERT_EQ(sender->round(), ScreenSender::Round::key_frame);  // the blank desktop
    ASSERT_EQ(mismatch(), "");
    // A fixed-seed linear congruential generator, so every run draws the same sequence; unsigned
    // arithmetic wraps modulo 2^32.
    std::uint32_t seed = 7;
    const auto next = [&](int below) {
        seed = seed * 1103515245u + 12345u;
        // Drops the low 8 bits and reduces into 0 to below - 1.
        return static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(below));
    };
    int first_line = 0;
    // The first page is drawn before round 1, so round 1 sends it as changes.
    page(first_line);
    long moves = 0;
    for (int round = 1; round <= 40; ++round) {
        // Scrolls now and then, and back to back at the end (where the search takes the
        // digests of the last picture instead of computing them again).
        if (round % 4 == 0 || round > 32) {
            first_line += 1 + next(3);  // a scroll by one to three lines
            page(first_line);
        } else if (round > 1) {
            // Other rounds after the first stamp one to three 6 x 8 glyphs at x below 310 and y
            // below 230, so each stays inside the 320 x 240 monitor.
            for (int glyph = 0, count = 1 + next(3); glyph < count; ++glyph) {
                const int x = next(310);
                const int y = next(230);
                const Color c = ink[next(3)];
                for (int dy = 0; dy < 8; ++dy) {
                    for (int dx = 0; dx < 6; ++dx) {
                        // Pixels with (dx * 3 + dy) % 4 == 0 keep what was there.
                        if ((dx * 3 + dy) % 4 != 0) desktop->set_pixel(x + dx, y + dy, c);
                    }
                }
            }
        }
        // The clock never moves, so no round may be a key frame or a keep-alive.
        const auto outcome = sender->round();
        ASSERT_TRUE(outcome == ScreenSender::Round::regions ||
                    outcome == ScreenSender::Round::identical)
            << "round " << round;
        if (outcome == ScreenSender::Round::regions) {
            ASSERT_EQ(frames.frames.back().kind, 'C');
            RegionsView view;
            unpack_changes(frames.frames.back().payload, 320, 240, view);
            // Counts move regions to check that scrolls were recognised.
            moves += std::count_if(view.regions.begin(), view.regions.end(),
                                   [](const auto& r) { return r.coding == RegionCoding::move; });
        }
        // Checked after every round, so the first round whose picture diverges is the one
        // reported.
        ASSERT_EQ(mismatch(), "") << "round " << round;
    }
    // At least 8 of the sixteen scrolls must have gone out as moves.
    EXPECT_GE(moves, 8) << "scrolls went out as moves, applied to the kept reference";
}

// Runs the test once with a capture that keeps two buffers and once with one that reuses a single
// buffer, named capture_buffer and own_copy.
INSTANTIATE_TEST_SUITE_P(TwoBuffersAndOne, SenderReference, ::testing::Values(true, false),
                         [](const auto& param_info) {
                             return param_info.param ? "capture_buffer" : "own_copy";
                         });

// An 80 x 40 gradient has too many colours for indexed data and goes as JPEG, its x and width
// aligned to 8; then 320 x 130 of 320 x 200, 65%, passes the 60% limit and brings a key 'R'.
TEST_F(Sender, regions_use_jpeg_for_many_colours_and_a_key_frame_past_sixty_percent) {
    make({{0, 0, 320, 200, true}}, {"tiles", "regions"});
    ASSERT_EQ(sender->round(), ScreenSender::Round::key_frame);
    for (int y = 40; y < 80; ++y) {
        for (int x = 40; x < 120; ++x) {
            // Red, green and blue vary with x and y: at x 40, y 40 the pixel is (120, 200, 80).
            desktop->set_pixel(x, y,
                               {std::uint8_t(x * 3), std::uint8_t(y * 5), std::uint8_t(x + y)});
        }
    }
    ASSERT_EQ(sender->round(), ScreenSender::Round::regions);
    RegionsView view;
    unpack_regions(frames.frames.back().payload, view);
    ASSERT_EQ(view.regions.size(), 1u);
    EXPECT_EQ(view.regions[0].coding, RegionCoding::jpeg);
    EXPECT_EQ(view.regions[0].x % 8, 0);
    EXPECT_EQ(view.regions[0].width % 8, 0);
    desktop->fill({0, 0, 320, 130}, {90, 90, 90});
    EXPECT_EQ(sender->round(), ScreenSender::Round::key_frame);
    ASSERT_EQ(frames.frames.back().kind, 'R');
    unpack_regions(frames.frames.back().payload, view);
    EXPECT_EQ(view.header.flags, REGIONS_FLAG_KEY);
}

// With regions only, a key picture is a list of full-width JPEG strips stacked from row 0, each
// starting on a multiple of 16 and decoding to 1280 by its own height, together covering all 720
// rows.
TEST_F(Sender, a_key_picture_for_regions_is_strips_that_tile_the_frame_and_decode_to_it) {
    make({{0, 0, 1280, 720, true}}, {"regions"});
    // Red over the top 360 rows and blue below, so each strip's middle pixel tells which half it
    // lies in.
    desktop->fill({0, 0, 1280, 360}, {200, 30, 30});
    desktop->fill({0, 360, 1280, 360}, {30, 30, 200});
    ASSERT_EQ(sender->round(), ScreenSender::Round::key_frame);
    ASSERT_EQ(frames.frames.back().kind, 'R');
    RegionsView view;
    unpack_regions(frames.frames.back().payload, view);
    EXPECT_EQ(view.header, (RegionsHeader{1280, 720, 1280, 720, REGIONS_FLAG_KEY}));
    ASSERT_GE(view.regions.size(), 1u);
    int next_row = 0;
    JpegDecoder decoder;
    for (const RegionView& strip : view.regions) {
        EXPECT_EQ(strip.coding, RegionCoding::jpeg);
        EXPECT_EQ((std::array<int, 3>{strip.x, strip.y, strip.width}),
                  (std::array<int, 3>{0, next_row, 1280}));
        EXPECT_TRUE(strip.y % 16 == 0);
        Image pixels;
        EXPECT_EQ(decoder.decode(strip.data, pixels), (Size{1280, strip.height}));
        const int middle = strip.height / 2;
        const bool top = strip.y + middle < 360;
        // The red channel within 6, to allow for JPEG loss: 200 in the top half, 30 below.
        EXPECT_NEAR(pixels.view().pixel(640, middle)[2], top ? 200 : 30, 6);
        next_row += strip.height;
    }
    // The strips leave no gap and no overlap.
    EXPECT_EQ(next_row, 720);
    // The strips also left the picture to compare the next one with.
    desktop->fill({8, 8, 4, 4}, {0, 0, 0});
    // The 4 x 4 change comes back exact, so the strips also became the reference for comparison.
    ASSERT_EQ(sender->round(), ScreenSender::Round::regions);
    unpack_regions(frames.frames.back().payload, view);
    ASSERT_EQ(view.regions.size(), 1u);
    EXPECT_EQ((std::array<int, 4>{view.regions[0].x, view.regions[0].y, view.regions[0].width,
                                  view.regions[0].height}),
              (std::array<int, 4>{8, 8, 4, 4}));
}

// The controller builds each key picture from its strips in a canvas of its own and then shows
// it: every one is whole and the newest, never a mix with the one before or the one before that.
TEST_F(Sender, a_controller_shows_each_key_picture_whole_from_its_strips) {
    // Four key pictures in a row each change every pixel: colours shift by one between rounds, the
    // top 600 rows in colours[i] and the bottom 120 rows in colours[i + 1], wrapping at 4.
    make({{0, 0, 1280, 720, true}}, {"regions"});
    RemotePicture picture;
    const Color colours[] = {{200, 30, 30}, {30, 200, 30}, {30, 30, 200}, {220, 220, 40}};
    // Compares the blue, green and red bytes with a tolerance of 8 for JPEG loss.
    const auto near = [](const Image& canvas, int x, int y, Color expected) {
        const std::uint8_t* p = canvas.view().pixel(x, y);
        return std::abs(p[2] - expected.r) <= 8 && std::abs(p[1] - expected.g) <= 8 &&
               std::abs(p[0] - expected.b) <= 8;
    };
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("key picture " + std::to_string(i));
        const Color top = colours[i];
        const Color bottom = colours[(i + 1) % 4];
        desktop->fill({0, 0, 1280, 600}, top);
        desktop->fill({0, 600, 1280, 120}, bottom);
        ASSERT_EQ(sender->round(), ScreenSender::Round::key_frame);
        RegionsView view;
        unpack_regions(frames.frames.back().payload, view);
        ASSERT_GE(view.regions.size(), 2u) << "a key picture of several strips";
        // A key picture of several strips is applied from its single frame and must report
        // changed.
        ASSERT_EQ(picture.apply(frames.frames.back()), RemotePicture::Outcome::changed);
        const Image* canvas = picture.canvas();
        ASSERT_NE(canvas, nullptr);
        ASSERT_EQ(canvas->size(), (Size{1280, 720}));
        // Samples near the corners and close to the boundary at row 600, at rows 590 and 610.
        for (const auto& [x, y] : {std::pair{0, 0}, {1279, 8}, {640, 300}, {5, 590}}) {
            EXPECT_TRUE(near(*canvas, x, y, top)) << x << "," << y;
        }
        for (const auto& [x, y] : {std::pair{0, 610}, {700, 660}, {1279, 719}}) {
            EXPECT_TRUE(near(*canvas, x, y, bottom)) << x << "," << y;
        }
    }
}

// Switches the monitor in the middle of a grab, as a command loop would.
class SwitchingCapture : public ScreenCapture {
public:
    // Delegates everything to the inner capture; while armed, each grab first sets monitor_index
    // to 2 under the state lock, so the selection changes after the sender has picked a monitor
    // and before it has its pixels.
    SwitchingCapture(std::unique_ptr<ScreenCapture> inner, SessionState& state)
        : inner_(std::move(inner)), state_(state) {}
    std::vector<MonitorGeometry> monitors() override { return inner_->monitors(); }
    const CapturedFrame& grab(const MonitorGeometry& monitor) override {
        // armed stays on after a switch, so every later grab sets index 2 again.
        if (armed) {
            std::lock_guard lock(state_.lock);
            state_.monitor_index = 2;
        }
        return inner_->grab(monitor);
    }
    bool armed = true;
    bool changed_since_last_grab(const MonitorGeometry& monitor) override {
        return inner_->changed_since_last_grab(monitor);
    }

private:
    std::unique_ptr<ScreenCapture> inner_;
    SessionState& state_;
};

// The second sender shares the fixture's frames and state; its round is dropped and writes
// nothing, and the fixture's sender then sends monitor 2's key frame, 100 wide.
TEST_F(Sender, a_monitor_switch_during_the_round_drops_the_frame) {
    // Two monitors: 320 x 200 and 100 x 100.
    make({{0, 0, 320, 200, true}, {320, 0, 100, 100, false}}, {});
    SwitchingCapture switching(desktop->make_capture(), state);
    // No owner panel for this sender.
    ScreenSender switched(ScreenSender::Deps{switching, desktop.get(), frames, send_mutex, state,
                                             [] { return std::vector<DesktopRect>{}; }, clock});
    EXPECT_EQ(switched.round(), ScreenSender::Round::dropped);
    EXPECT_TRUE(frames.frames.empty());
    EXPECT_EQ(sender->round(), ScreenSender::Round::key_frame);  // now from monitor 2
    EXPECT_EQ(be32(frames.frames.back().payload, 0), 100u);
}

TEST_F(Sender, after_a_dropped_round_the_next_picture_is_a_key_one) {
    // Two monitors of one size that differ in a corner only; the switch happens while a change
    // on the first is being grabbed, so that change never reaches the controller.
    make({{0, 0, 320, 200, true}, {320, 0, 320, 200, false}}, {"tiles", "regions", "compact"});
    // A red square at the second monitor's top-left corner, the only difference between the two
    // monitors.
    desktop->fill({320, 0, 20, 20}, {200, 0, 0});
    SwitchingCapture switching(desktop->make_capture(), state);
    // Disarmed first, so the key frame comes from the first monitor.
    switching.armed = false;
    ScreenSender switched(ScreenSender::Deps{switching, desktop.get(), frames, send_mutex, state,
                                             [] { return std::vector<DesktopRect>{}; }, clock});
    ASSERT_EQ(switched.round(), ScreenSender::Round::key_frame);
    // A green square on the first monitor, grabbed in the round that is then dropped.
    desktop->fill({100, 100, 40, 40}, {0, 200, 0});
    switching.armed = true;
    ASSERT_EQ(switched.round(), ScreenSender::Round::dropped);
    // The controller still shows the first monitor without the green square: changes computed
    // against the dropped picture would leave it there.
    EXPECT_EQ(switched.round(), ScreenSender::Round::key_frame);
    ASSERT_EQ(frames.frames.back().kind, 'R');
    RegionsView view;
    unpack_regions(frames.frames.back().payload, view);
    EXPECT_EQ(view.header.flags, REGIONS_FLAG_KEY);
}

// Without capabilities the key frame is an 'S'; pixels inside the owner panel rectangle are
// painted over, and moving the panel alone forces a new key frame.
TEST_F(Sender, the_owner_panel_never_reaches_the_picture) {
    make({{0, 0, 320, 200, true}}, {});
    desktop->fill({0, 0, 320, 200}, {255, 255, 255});
    // A 60 x 40 panel at (100, 50); (130, 70) lies inside it and (20, 20) outside.
    regions = {{100, 50, 60, 40}};
    ASSERT_EQ(sender->round(), ScreenSender::Round::key_frame);
    Image picture;
    JpegDecoder decoder;
    decoder.decode(ByteView(frames.frames.back().payload).subspan(8), picture);
    // The red byte inside the panel must be within 10 of 0x3A, far from the white around it.
    EXPECT_LT(std::abs(int(picture.view().pixel(130, 70)[2]) - 0x3A), 10);
    EXPECT_GT(picture.view().pixel(20, 20)[2], 245);
    // Moving the panel makes a new frame even though the screen itself did not change.
    regions = {{0, 0, 10, 10}};
    EXPECT_EQ(sender->round(), ScreenSender::Round::key_frame);
}

// Records frames and lets a test wait for them from another thread.
class WaitableFrames : public FrameIO {
public:
    // Appends under the lock and wakes any thread in wait_for_count.
    void write_frame(char kind, ByteView payload, std::mutex*) override {
        std::lock_guard lock(mutex_);
        frames_.push_back({kind, Bytes(payload.begin(), payload.end())});
        changed_.notify_all();
    }
    void read_frame(Frame&) override { throw std::logic_error("not readable"); }
    Stream& stream() override { throw std::logic_error("no stream"); }
    // Returns false if fewer than n frames have arrived within limit.
    bool wait_for_count(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
    }
    // A copy of the kinds taken under the lock, readable while the sender thread keeps writing.
    std::vector<char> kinds() {
        std::lock_guard lock(mutex_);
        std::vector<char> out;
        for (const auto& f : frames_) {
            out.push_back(f.kind);
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Frame> frames_;
};

// The sender's own thread on a clock that never moves unless the test says so: whatever
// leaves was woken by drawing, not by a timer.
class RunningSender : public ::testing::Test {
protected:
    // Starts the sender's own run loop on a thread, with the fixture's stop flags, bell and manual
    // clock, and an empty region callback.
    void start(std::set<std::string> caps) {
        desktop = VirtualDesktop::create({{0, 0, 320, 200, true}}, {10, 20, 30});
        capture = desktop->make_capture();
        state.caps = std::move(caps);
        sender = std::make_unique<ScreenSender>(
            ScreenSender::Deps{*capture, desktop.get(), frames, send_mutex, state, {}, clock});
        // The thread uses the fixture's members, so it must be joined before they go, which
        // TearDown does.
        thread = std::thread([this] { sender->run(service_stop, connection_stop, bell); });
    }
    // Sets the stop flag before ringing the bell and then joins, so the thread ends even when a
    // test stops early at an ASSERT.
    void TearDown() override {
        connection_stop = true;
        bell.set();
        if (thread.joinable()) {
            thread.join();
        }
    }
    std::shared_ptr<VirtualDesktop> desktop;
    std::unique_ptr<ScreenCapture> capture;
    SessionState state;
    WaitableFrames frames;
    std::mutex send_mutex;
    ManualClock clock;
    // Both flags are passed to run; only connection_stop is ever set here.
    std::atomic<bool> service_stop{false};
    std::atomic<bool> connection_stop{false};
    Event bell;
    std::unique_ptr<ScreenSender> sender;
    std::thread thread;
};

// The key frame uses one of FRAME_BURST tokens, the next changes use the rest with the clock
// standing still, and one more must wait until the clock is advanced by one frame period.
TEST_F(RunningSender, drawing_wakes_the_round_and_the_budget_holds_back_the_rest) {
    start({"tiles"});
    ASSERT_TRUE(frames.wait_for_count(1, 5s));  // the first key frame
    // Two changes leave at once, with the clock standing still (the key frame took the first
    // of FRAME_BURST tokens).
    for (std::size_t n = 2; n <= FRAME_BURST; ++n) {
        // Waits until one thread is waiting on the clock, so the drawing happens while the sender
        // is idle.
        ASSERT_TRUE(clock.await_waiters(1));
        // Each change at a new x, 8 pixels apart, so every round sees fresh damage.
        desktop->fill({8 * static_cast<int>(n), 8, 8, 8}, {200, 0, 0});
        ASSERT_TRUE(frames.wait_for_count(n, 5s)) << "change " << n << " waited for a timer";
    }
    // The bucket is empty: the next change waits for a token, which the clock brings.
    ASSERT_TRUE(clock.await_waiters(1));
    desktop->fill({100, 100, 8, 8}, {0, 200, 0});
    // 200 ms without the clock moving must not be enough for this change.
    EXPECT_FALSE(frames.wait_for_count(FRAME_BURST + 1, 200ms));
    ASSERT_TRUE(clock.await_waiters(1));
    // One frame period, 1'000'000'000 / FPS nanoseconds, releases the next token.
    clock.advance(std::chrono::nanoseconds(1'000'000'000 / FPS));
    ASSERT_TRUE(frames.wait_for_count(FRAME_BURST + 1, 5s));
    // The key frame 'S' and three tiles 'T'.
    EXPECT_EQ(frames.kinds(), (std::vector<char>{'S', 'T', 'T', 'T'}));
}

TEST_F(RunningSender, a_ring_after_the_stop_flag_ends_the_thread_at_once) {
    // Without capabilities the only frame is the key 'S'.
    start({});
    ASSERT_TRUE(frames.wait_for_count(1, 5s));
    // The sender is now waiting on the clock, with the keep-alive two seconds away on a clock that
    // never moves.
    ASSERT_TRUE(clock.await_waiters(1));
    connection_stop = true;
    bell.set();
    thread.join();  // a thread still waiting for the keep-alive would hang here
    // The stop came before any keep-alive was sent.
    EXPECT_EQ(frames.kinds(), (std::vector<char>{'S'}));
}

}  // namespace
}  // namespace ondalume
