// The host on a real X server: what the technician receives is the real screen, with the
// owner's panel painted over, and injected input reaches a real window.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "app/controller/engine/remote_picture.hpp"
#include "imaging/indexed.hpp"
#include "imaging/jpeg.hpp"
#include "platform/platform.hpp"
#include "tests/host/host_harness.hpp"
#include "tests/support/x_test_client.hpp"
#include "tests/support/xvfb_server.hpp"

namespace ondalume {
namespace {
using namespace std::chrono_literals;

Frame next_screen_frame(test::TestController& controller) {
    for (;;) {
        Frame frame = controller.next_frame();
        if (frame.kind == 'S' || frame.kind == 'T' || frame.kind == 'R' || frame.kind == 'C') {
            return frame;
        }
    }
}

class HostOnX11 : public ::testing::Test {
protected:
    HostOnX11()
        : client(xvfb.display_name()), fixture({{0, 0, 1, 1, true}}, [this](HostOptions& options) {
              auto display = xvfb.display_name();
              options.capture_factory = [display] { return make_screen_capture(display); };
              options.input = make_input_injector(display);
          }) {}
    test::XvfbServer xvfb{800, 600};
    test::XTestClient client;
    test::HostFixture fixture;
};

TEST_F(HostOnX11, streams_the_real_screen_with_the_owner_panel_painted_over) {
    client.fill(0, 0, 800, 600, {255, 255, 255});
    client.fill(100, 100, 200, 100, {0, 0, 255});
    client.fill(500, 300, 200, 200, {255, 0, 0});  // the owner's panel, as drawn on screen
    fixture.host().set_protected_region("panel", DesktopRect{500, 300, 200, 200});

    auto controller = fixture.admit({"tiles", "resume"});
    Frame key = next_screen_frame(*controller);
    ASSERT_EQ(key.kind, 'S');
    Image picture;
    JpegDecoder decoder;
    ASSERT_EQ(decoder.decode(ByteView(key.payload).subspan(8), picture), (Size{800, 600}));
    auto blue = picture.view().pixel(150, 150);
    EXPECT_GT(blue[0], 230);
    EXPECT_LT(blue[2], 30);
    auto covered = picture.view().pixel(600, 400);
    EXPECT_LT(covered[2], 90) << "the panel's red reached the technician";
    auto white = picture.view().pixel(50, 550);
    EXPECT_GT(white[1], 240);

    // A change on the real screen arrives as a tile.
    client.fill(16, 16, 8, 8, {0, 200, 0});
    Frame tile = next_screen_frame(*controller);
    EXPECT_EQ(tile.kind, 'T');
}

TEST_F(HostOnX11, a_controller_that_reads_regions_gets_exact_pixels_and_a_header_as_keep_alive) {
    client.fill(0, 0, 800, 600, {255, 255, 255});
    auto controller = fixture.admit({"tiles", "resume", "regions"});
    Frame key = next_screen_frame(*controller);
    ASSERT_EQ(key.kind, 'R');
    RegionsView view;
    unpack_regions(key.payload, view);
    EXPECT_EQ(view.header, (RegionsHeader{800, 600, 800, 600, REGIONS_FLAG_KEY}));
    client.fill(21, 33, 5, 7, {0, 0, 200});
    client.fill(700, 500, 3, 3, {200, 0, 0});
    std::vector<RegionView> seen;
    Frame update;
    for (int n = 0; n < 5 && seen.size() < 2; ++n) {  // the drawings may be reported apart
        update = next_screen_frame(*controller);
        ASSERT_EQ(update.kind, 'R');
        unpack_regions(update.payload, view);
        for (const RegionView& region : view.regions) {
            seen.push_back(region);
            ASSERT_EQ(region.coding, RegionCoding::indexed);
            Image pixels(region.width, region.height);
            decode_indexed(region.data, pixels.mutable_view());
            const std::uint8_t* p = pixels.view().pixel(0, 0);
            if (region.x == 21) {
                EXPECT_EQ((std::array<int, 4>{region.y, region.width, region.height, p[0]}),
                          (std::array<int, 4>{33, 5, 7, 200}));
            } else {
                EXPECT_EQ((std::array<int, 4>{region.x, region.y, region.width, p[2]}),
                          (std::array<int, 4>{700, 500, 3, 200}));
            }
        }
    }
    ASSERT_EQ(seen.size(), 2u);
    // A still screen: the next picture is the keep-alive, a header with no rectangle.
    Frame still = next_screen_frame(*controller);
    ASSERT_EQ(still.kind, 'R');
    EXPECT_EQ(still.payload.size(), REGIONS_HEADER_SIZE);
}

TEST_F(HostOnX11, a_compact_controller_follows_a_real_scroll_exactly_with_a_move) {
    // Lines of "text": each row band different, on white, as a terminal shows them.
    client.fill(0, 0, 800, 600, {255, 255, 255});
    const auto draw_line = [&](int i, int y) {
        client.fill(16 + (i * 37) % 90, y + 2, 120 + (i * 53) % 400, 3, {0, 0, 0});
        client.fill(16 + (i * 17) % 60, y + 6, 60 + (i * 29) % 300, 2, {0, 0, 0});
    };
    for (int i = 0; i < 40; ++i) {
        draw_line(i, 40 + 12 * i);
    }
    auto controller = fixture.admit({"tiles", "resume", "regions", "compact"});
    RemotePicture picture;
    Frame key = next_screen_frame(*controller);
    ASSERT_EQ(key.kind, 'R');
    ASSERT_EQ(picture.apply(key), RemotePicture::Outcome::changed);

    // Two lines scroll away at the top and two new ones appear at the bottom.
    client.copy_area(0, 64, 800, 456, 0, 40);
    client.fill(0, 496, 800, 24, {255, 255, 255});
    draw_line(40, 496);
    draw_line(41, 508);
    const auto screen = client.pixels(0, 0, 800, 600);
    // The key picture was JPEG, so what moved keeps its small JPEG error, and so do the rows
    // that never changed. A move by a wrong distance, or a missing line, puts thousands of
    // pixels off by far more.
    const auto canvas_matches = [&] {
        const Image* canvas = picture.canvas();
        std::size_t far_off = 0;
        for (int y = 0; y < 600; ++y) {
            for (int x = 0; x < 800; ++x) {
                const std::uint8_t* p = canvas->view().pixel(x, y);
                const std::uint32_t want = screen[std::size_t(y) * 800 + std::size_t(x)];
                const int error = std::max({std::abs(p[2] - int(want >> 16)),
                                            std::abs(p[1] - int(want >> 8 & 0xFF)),
                                            std::abs(p[0] - int(want & 0xFF))});
                far_off += error > 64 ? 1 : 0;
            }
        }
        return far_off < 800 * 600 / 500;
    };
    bool moved = false;
    std::size_t change_bytes = 0;
    for (int n = 0; n < 10 && !canvas_matches(); ++n) {
        Frame update = next_screen_frame(*controller);
        ASSERT_EQ(update.kind, 'C');
        change_bytes += update.payload.size();
        RegionsView view;
        unpack_changes(update.payload, 800, 600, view);
        for (const RegionView& region : view.regions) {
            moved = moved || region.coding == RegionCoding::move;
        }
        picture.apply(update);
    }
    EXPECT_TRUE(canvas_matches()) << "the technician's picture differs from the screen";
    EXPECT_TRUE(moved);
    // The moved lines cost a record, not their pixels: the two new lines are what is sent.
    EXPECT_LT(change_bytes, 2000u);
}

// The same host with a screen clock that stands still: no timer ever runs a round, so every
// picture after the first was woken by the X server's report of drawing.
class HostOnX11WithFrozenClock : public ::testing::Test {
protected:
    HostOnX11WithFrozenClock()
        : client(xvfb.display_name()), fixture({{0, 0, 1, 1, true}}, [this](HostOptions& options) {
              auto display = xvfb.display_name();
              options.capture_factory = [display] { return make_screen_capture(display); };
              options.input = make_input_injector(display);
              options.stream_clock = &frozen;
          }) {}
    ManualClock frozen;
    test::XvfbServer xvfb{640, 480};
    test::XTestClient client;
    test::HostFixture fixture;
};

TEST_F(HostOnX11WithFrozenClock, drawing_on_the_real_screen_wakes_the_sender) {
    client.fill(0, 0, 640, 480, {255, 255, 255});
    auto controller = fixture.admit({"tiles", "resume"});
    ASSERT_EQ(next_screen_frame(*controller).kind, 'S');
    for (int i = 0; i < 2; ++i) {
        // Wait until the sender sleeps, then draw: only the damage report can wake it.
        ASSERT_TRUE(frozen.await_waiters(1));
        client.fill(40 + 16 * i, 40, 8, 8, {0, 0, 200});
        Frame tile = next_screen_frame(*controller);
        ASSERT_EQ(tile.kind, 'T');
        const TileView view = unpack_tile(tile.payload);
        EXPECT_EQ(view.header.x, 40 + 16 * i);
        EXPECT_EQ(view.header.y, 40);
    }
}

TEST_F(HostOnX11, a_click_on_the_panel_is_refused_while_one_beside_it_arrives) {
    Window panel = client.open_window(500, 300, 200, 200, ButtonPressMask | ButtonReleaseMask);
    Window other = client.open_window(100, 100, 200, 100, ButtonPressMask | ButtonReleaseMask);
    fixture.host().set_protected_region("panel", DesktopRect{500, 300, 200, 200});
    auto controller = fixture.admit({"resume"});

    controller->send({{"type", "mouse_down"}, {"x", 600}, {"y", 400}});
    controller->send({{"type", "mouse_up"}, {"x", 600}, {"y", 400}});
    controller->send({{"type", "mouse_down"}, {"x", 150}, {"y", 150}});
    controller->send({{"type", "mouse_up"}, {"x", 150}, {"y", 150}});
    auto press = client.next_event([](const XEvent& e) { return e.type == ButtonPress; }, 5s);
    ASSERT_TRUE(press);
    EXPECT_EQ(press->xbutton.window, other);
    EXPECT_NE(press->xbutton.window, panel);
}

// The modifier and button state of the X server's pointer.
unsigned pointer_mask(Display* display) {
    Window root = 0;
    Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int x = 0;
    int y = 0;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &x, &y,
                  &mask);
    return mask;
}

bool mask_becomes(Display* display, unsigned bits, bool set, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const unsigned held = pointer_mask(display) & bits;
        if (set ? held == bits : held == 0) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST_F(HostOnX11, a_cut_connection_leaves_no_key_or_button_pressed) {
    auto controller = fixture.admit({"resume"});
    controller->send({{"type", "mouse_down"}, {"x", 150}, {"y", 150}});
    controller->send({{"type", "key_down"}, {"key", "shift"}});
    ASSERT_TRUE(mask_becomes(client.display(), Button1Mask | ShiftMask, true, 5s))
        << "the press never reached the X server";

    controller->drop();  // the link breaks mid-drag; the session waits for its controller
    ASSERT_TRUE(fixture.events.wait_for("host_session_waiting"));
    EXPECT_TRUE(mask_becomes(client.display(), Button1Mask | ShiftMask, false, 3s))
        << "Shift or the left button stayed pressed after the connection was cut";
    EXPECT_TRUE(client.keys_down().empty());
}

}  // namespace
}  // namespace ondalume
