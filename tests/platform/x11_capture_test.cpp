#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "platform/platform.hpp"
#include "platform/platform_error.hpp"
#include "platform/x11/x11_capture.hpp"
#include "tests/support/x_test_client.hpp"
#include "tests/support/xvfb_server.hpp"

namespace ondalume {
namespace {

using test::Rgb;
using ::testing::UnorderedElementsAre;

const Rgb BASE{10, 20, 30};

Color color(Rgb c) {
    return {c.r, c.g, c.b};
}

class X11CaptureTest : public ::testing::Test {
protected:
    // Defines a RandR monitor through the xrandr tool, the way a user splits a screen.
    void set_monitor(const std::string& spec) {
        const std::string command =
            "xrandr --display " + server_->display_name() + " --setmonitor " + spec + " >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    X11Capture open(bool shared_memory = true) {
        X11CaptureOptions options;
        options.display_name = server_->display_name();
        options.use_shared_memory = shared_memory;
        return X11Capture(options);
    }

    std::unique_ptr<test::XvfbServer> server_ = std::make_unique<test::XvfbServer>(1600, 900);
    std::unique_ptr<test::XTestClient> client_holder_ =
        std::make_unique<test::XTestClient>(server_->display_name());
    test::XTestClient& client_ = *client_holder_;
};

class X11CaptureGrab : public X11CaptureTest, public ::testing::WithParamInterface<bool> {};

TEST_P(X11CaptureGrab, shows_what_a_client_drew_pixel_exact) {
    const bool shared_memory = GetParam();
    client_.fill(0, 0, 1600, 900, BASE);
    client_.fill(100, 50, 200, 100, {255, 0, 0});
    client_.fill(1590, 890, 10, 10, {0, 255, 0});
    client_.fill(0, 0, 1, 1, {1, 2, 3});
    client_.fill(700, 400, 3, 2, {0x12, 0x34, 0x56});

    X11Capture capture = open(shared_memory);
    EXPECT_EQ(capture.uses_shared_memory(), shared_memory);
    const std::vector<MonitorGeometry> monitors = capture.monitors();
    ASSERT_EQ(monitors, (std::vector<MonitorGeometry>{{0, 0, 1600, 900, true}}));
    const CapturedFrame& frame = capture.grab(monitors[0]);
    ASSERT_EQ(frame.width, 1600);
    ASSERT_EQ(frame.height, 900);
    ASSERT_GE(frame.stride, 1600 * CAPTURE_BYTES_PER_PIXEL);

    struct Probe {
        int x;
        int y;
        Rgb expected;
    };
    const Probe probes[] = {
        {0, 0, {1, 2, 3}},
        {1, 0, BASE},
        {100, 50, {255, 0, 0}},
        {299, 149, {255, 0, 0}},
        {300, 149, BASE},
        {99, 50, BASE},
        {100, 150, BASE},
        {1599, 899, {0, 255, 0}},
        {1590, 890, {0, 255, 0}},
        {1589, 889, BASE},
        {700, 400, {0x12, 0x34, 0x56}},
        {702, 401, {0x12, 0x34, 0x56}},
        {703, 400, BASE},
        {700, 402, BASE},
    };
    for (const Probe& probe : probes) {
        EXPECT_EQ(pixel_at(frame, probe.x, probe.y), color(probe.expected))
            << "at " << probe.x << ", " << probe.y;
    }
    const std::uint8_t* red = frame.row(50) + 100 * CAPTURE_BYTES_PER_PIXEL;
    EXPECT_EQ(red[0], 0x00) << "blue byte first";
    EXPECT_EQ(red[2], 0xFF) << "red byte third";

    // Grabs take turns between two buffers: a frame stays as it was, and writable, while the
    // next grab is written, and the grab after that reuses its buffer with new content.
    EXPECT_TRUE(capture.alternates_buffers());
    const CapturedFrame first = frame;  // the capture's own record is rewritten by every grab
    first.data[0] = 0xAB;
    client_.fill(0, 0, 1, 1, {7, 8, 9});
    const CapturedFrame second = capture.grab(monitors[0]);
    EXPECT_NE(second.data, first.data);
    EXPECT_EQ(pixel_at(second, 0, 0), color({7, 8, 9}));
    EXPECT_EQ(first.data[0], 0xAB);
    EXPECT_EQ(pixel_at(first, 100, 50), color({255, 0, 0}));
    client_.fill(0, 0, 1, 1, {4, 5, 6});
    const CapturedFrame& third = capture.grab(monitors[0]);
    EXPECT_EQ(third.data, first.data);
    EXPECT_EQ(pixel_at(third, 0, 0), color({4, 5, 6}));
    EXPECT_EQ(pixel_at(second, 0, 0), color({7, 8, 9}));
}

INSTANTIATE_TEST_SUITE_P(SharedMemoryAndCopy, X11CaptureGrab, ::testing::Values(true, false),
                         [](const auto& param_info) {
                             return param_info.param ? "xshm" : "xgetimage";
                         });

TEST_F(X11CaptureTest, lists_xrandr_monitors_with_their_origins_and_grabs_each_part) {
    X11Capture capture = open();  // opened before the monitors exist: the list is read afresh
    set_monitor("left 800/211x900/238+0+0 screen");
    set_monitor("right 800/211x900/238+800+0 none");
    client_.fill(0, 0, 800, 900, {200, 0, 0});
    client_.fill(800, 0, 800, 900, {0, 0, 200});
    client_.fill(800, 0, 5, 5, {9, 9, 9});

    const std::vector<MonitorGeometry> monitors = capture.monitors();
    ASSERT_THAT(monitors, UnorderedElementsAre(MonitorGeometry{0, 0, 800, 900, true},
                                               MonitorGeometry{800, 0, 800, 900, false}));
    const MonitorGeometry right = monitors[0].left == 800 ? monitors[0] : monitors[1];
    const MonitorGeometry left = monitors[0].left == 0 ? monitors[0] : monitors[1];

    const CapturedFrame& right_frame = capture.grab(right);
    ASSERT_EQ(right_frame.width, 800);
    ASSERT_EQ(right_frame.height, 900);
    EXPECT_EQ(pixel_at(right_frame, 0, 0), color({9, 9, 9}));
    EXPECT_EQ(pixel_at(right_frame, 5, 5), color({0, 0, 200}));
    EXPECT_EQ(pixel_at(right_frame, 799, 899), color({0, 0, 200}));

    const CapturedFrame& left_frame = capture.grab(left);
    EXPECT_EQ(pixel_at(left_frame, 799, 0), color({200, 0, 0}));
}

TEST_F(X11CaptureTest, marks_the_first_monitor_primary_when_none_sits_at_the_origin) {
    set_monitor("a 700/185x900/238+100+0 screen");
    set_monitor("b 700/185x900/238+850+0 none");
    const std::vector<MonitorGeometry> monitors = open().monitors();
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_TRUE(monitors[0].primary);
    EXPECT_FALSE(monitors[1].primary);
    EXPECT_THAT((std::vector<int>{monitors[0].left, monitors[1].left}),
                UnorderedElementsAre(100, 850));
}

TEST_F(X11CaptureTest, damage_tells_which_monitor_changed_since_its_last_grab) {
    set_monitor("left 800/211x900/238+0+0 screen");
    set_monitor("right 800/211x900/238+800+0 none");
    X11Capture capture = open();
    ASSERT_TRUE(capture.tracks_damage());
    const MonitorGeometry left{0, 0, 800, 900, true};
    const MonitorGeometry right{800, 0, 800, 900, false};

    EXPECT_TRUE(capture.changed_since_last_grab(left)) << "never grabbed";
    capture.grab(left);
    capture.grab(right);
    EXPECT_FALSE(capture.changed_since_last_grab(left));
    EXPECT_FALSE(capture.changed_since_last_grab(right));

    client_.fill(10, 10, 5, 5, {1, 1, 1});  // on the root window, left monitor
    EXPECT_TRUE(capture.changed_since_last_grab(left));
    EXPECT_FALSE(capture.changed_since_last_grab(right));
    capture.grab(left);
    EXPECT_FALSE(capture.changed_since_last_grab(left));

    // Drawing inside an application's window counts too.
    const Window window = client_.open_window(900, 100, 200, 200, ExposureMask);
    EXPECT_TRUE(capture.changed_since_last_grab(right)) << "the window appeared";
    capture.grab(right);
    EXPECT_FALSE(capture.changed_since_last_grab(right));
    client_.fill(20, 20, 10, 10, {5, 5, 5}, window);
    EXPECT_TRUE(capture.changed_since_last_grab(right));
    EXPECT_FALSE(capture.changed_since_last_grab(left));
}

// Counts the watcher's calls and lets the test wait for the next one.
class Rings {
public:
    std::function<void()> callback() {
        return [this] {
            std::lock_guard lock(mutex_);
            ++count_;
            changed_.notify_all();
        };
    }
    // Waits for a call after the `seen` first ones; true when it came.
    bool wait_beyond(int seen, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_ > seen; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

TEST_F(X11CaptureTest, a_watcher_calls_back_when_any_client_draws) {
    X11Capture capture = open();
    Rings rings;
    ASSERT_TRUE(capture.watch_changes(rings.callback()));
    const Window window = client_.open_window(300, 300, 100, 100, ExposureMask);
    ASSERT_TRUE(rings.wait_beyond(0)) << "the window appeared";
    struct Draw {
        int x, y;
        Window target;
    };
    const Draw draws[] = {{10, 10, 0}, {20, 20, window}, {1590, 890, 0}};
    for (const Draw& draw : draws) {
        // Let the reports of earlier drawing settle, then draw once more.
        int seen = rings.count();
        while (rings.wait_beyond(seen, std::chrono::milliseconds(100))) {
            seen = rings.count();
        }
        client_.fill(draw.x, draw.y, 4, 4, {static_cast<std::uint8_t>(draw.x), 1, 1}, draw.target);
        EXPECT_TRUE(rings.wait_beyond(seen)) << draw.x << "," << draw.y;
    }
    // An empty callback stops watching; the grab path still works.
    EXPECT_FALSE(capture.watch_changes({}));
    const int after = rings.count();
    client_.fill(50, 50, 4, 4, {9, 9, 9});
    EXPECT_EQ(pixel_at(capture.grab({0, 0, 1600, 900, true}), 50, 50), color({9, 9, 9}));
    EXPECT_EQ(rings.count(), after);
}

TEST_F(X11CaptureTest, a_watcher_calls_once_more_when_the_display_goes_away) {
    X11Capture capture = open();
    Rings rings;
    ASSERT_TRUE(capture.watch_changes(rings.callback()));
    const int seen = rings.count();
    client_holder_.reset();
    server_.reset();
    EXPECT_TRUE(rings.wait_beyond(seen)) << "the sender would sleep on a dead display";
    EXPECT_THROW(capture.grab({0, 0, 100, 100, true}), PlatformError);
}

// A write to a display whose server is gone must come back as an error, not end the process:
// once a display was opened, SIGPIPE (raised by such a write) is ignored.
TEST_F(X11CaptureTest, a_write_to_a_dead_server_cannot_end_the_process) {
    X11Capture capture = open();
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
}

TEST_F(X11CaptureTest, cuts_a_monitor_reaching_past_the_screen_and_refuses_one_outside) {
    client_.fill(1500, 800, 100, 100, {3, 4, 5});
    X11Capture capture = open();
    const CapturedFrame& frame = capture.grab({1500, 800, 200, 200, false});
    EXPECT_EQ(frame.width, 100);
    EXPECT_EQ(frame.height, 100);
    EXPECT_EQ(pixel_at(frame, 99, 99), color({3, 4, 5}));
    EXPECT_THROW(capture.grab({1600, 0, 100, 100, false}), PlatformError);
}

TEST_F(X11CaptureTest, a_lost_display_throws_instead_of_ending_the_process) {
    X11Capture capture = open();
    const MonitorGeometry screen = capture.monitors().front();
    capture.grab(screen);
    client_holder_.reset();  // a plain Xlib client would be ended with the server
    server_.reset();
    EXPECT_THROW(
        {
            capture.grab(screen);
            capture.monitors();
        },
        PlatformError);
}

TEST_F(X11CaptureTest, factory_opens_the_x11_capture_on_the_display_named) {
    EXPECT_TRUE(desktop_available(server_->display_name()));
    EXPECT_FALSE(desktop_available(":999999"));
    auto capture = make_screen_capture(server_->display_name());
    EXPECT_EQ(capture->monitors().size(), 1u);
    EXPECT_THROW(make_screen_capture(":999999"), PlatformError);
}

}  // namespace
}  // namespace ondalume
