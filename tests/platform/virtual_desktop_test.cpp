#include "platform/virtual/virtual_desktop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/platform_error.hpp"

namespace ondalume {
namespace {

using ::testing::ElementsAre;

const Color BLACK{0, 0, 0};
const Color RED{255, 0, 0};
const Color BLUE{0, 0, 255};
const Color GREY{10, 20, 30};

// A primary monitor and a second one to its left, at negative coordinates.
std::shared_ptr<VirtualDesktop> two_monitors() {
    return VirtualDesktop::create({{0, 0, 64, 48, true}, {-32, 8, 32, 24, false}}, GREY);
}

TEST(VirtualDesktop, grabs_each_monitor_as_bgrx_in_its_own_coordinates) {
    auto desktop = two_monitors();
    desktop->fill({-32, 8, 1, 1}, RED);   // top-left of the second monitor
    desktop->fill({-1, 31, 3, 1}, BLUE);  // straddles both monitors
    desktop->set_pixel(63, 47, RED);      // bottom-right of the primary
    auto capture = desktop->make_capture();
    const std::vector<MonitorGeometry> monitors = capture->monitors();
    ASSERT_EQ(monitors.size(), 2u);

    const CapturedFrame& second = capture->grab(monitors[1]);
    ASSERT_EQ(second.width, 32);
    ASSERT_EQ(second.height, 24);
    EXPECT_EQ(pixel_at(second, 0, 0), RED);
    EXPECT_EQ(pixel_at(second, 1, 0), GREY);
    EXPECT_EQ(pixel_at(second, 31, 23), BLUE);
    EXPECT_EQ(pixel_at(second, 30, 23), GREY);
    // Byte order in memory: B, G, R.
    EXPECT_EQ(second.data[0], 0);
    EXPECT_EQ(second.data[2], 255);

    const CapturedFrame& primary = capture->grab(monitors[0]);
    ASSERT_EQ(primary.width, 64);
    ASSERT_EQ(primary.height, 48);
    EXPECT_GE(primary.stride, 64 * CAPTURE_BYTES_PER_PIXEL);
    EXPECT_EQ(pixel_at(primary, 0, 31), BLUE);
    EXPECT_EQ(pixel_at(primary, 1, 31), BLUE);
    EXPECT_EQ(pixel_at(primary, 2, 31), GREY);
    EXPECT_EQ(pixel_at(primary, 63, 47), RED);
    EXPECT_EQ(desktop->pixel(-32, 8), RED);
    EXPECT_THROW(static_cast<void>(desktop->pixel(64, 0)), std::out_of_range);
}

TEST(VirtualDesktop, reports_a_monitor_changed_exactly_when_one_of_its_pixels_changed) {
    auto desktop = two_monitors();
    auto capture = desktop->make_capture();
    const auto monitors = capture->monitors();
    const MonitorGeometry& primary = monitors[0];
    const MonitorGeometry& second = monitors[1];

    EXPECT_TRUE(capture->changed_since_last_grab(primary)) << "never grabbed";
    capture->grab(primary);
    capture->grab(second);

    struct Step {
        const char* what;
        DesktopRect rect;
        Color color;
        bool primary_changed;
        bool second_changed;
    };
    const Step steps[] = {
        {"same colour again", {0, 0, 64, 48}, GREY, false, false},
        {"outside every monitor", {-32, 0, 8, 8}, RED, false, false},
        {"inside the second only", {-10, 10, 2, 2}, RED, false, true},
        {"last column of the primary", {63, 0, 1, 1}, BLUE, true, false},
        {"straddling both", {-1, 20, 2, 1}, BLUE, true, true},
    };
    for (const Step& step : steps) {
        desktop->fill(step.rect, step.color);
        EXPECT_EQ(capture->changed_since_last_grab(primary), step.primary_changed) << step.what;
        EXPECT_EQ(capture->changed_since_last_grab(second), step.second_changed) << step.what;
        capture->grab(primary);
        capture->grab(second);
        EXPECT_FALSE(capture->changed_since_last_grab(primary)) << step.what;
    }
}

TEST(VirtualDesktop, captures_keep_their_own_buffers_and_change_records) {
    auto desktop = two_monitors();
    auto first = desktop->make_capture();
    auto other = desktop->make_capture();
    const MonitorGeometry primary = first->monitors()[0];
    const CapturedFrame frame = first->grab(primary);
    EXPECT_TRUE(other->changed_since_last_grab(primary));
    frame.data[0] = 0x77;  // the frame is the capture's to paint on
    desktop->fill({0, 0, 1, 1}, RED);
    // Grabs take turns between two buffers: the one handed out before is left alone.
    EXPECT_TRUE(first->alternates_buffers());
    const CapturedFrame second = first->grab(primary);
    EXPECT_NE(second.data, frame.data);
    EXPECT_EQ(frame.data[0], 0x77);
    EXPECT_EQ(pixel_at(second, 0, 0), RED);
    EXPECT_EQ(first->grab(primary).data, frame.data) << "buffers reused in turn";
    EXPECT_EQ(pixel_at(first->grab(primary), 0, 0), RED);
    EXPECT_EQ(desktop->grab_count(), 4u);
    EXPECT_EQ(pixel_at(other->grab(primary), 0, 0), RED);

    // A capture with one buffer reuses it at every grab.
    auto single = desktop->make_capture(false);
    EXPECT_FALSE(single->alternates_buffers());
    std::uint8_t* const buffer = single->grab(primary).data;
    EXPECT_EQ(single->grab(primary).data, buffer);
}

TEST(VirtualDesktop, records_input_and_moves_its_pointer) {
    auto desktop = two_monitors();
    std::shared_ptr<InputInjector> input = desktop;
    EXPECT_EQ(input->pointer_position(), (Point{32, 24})) << "centre of the primary";
    EXPECT_EQ(input->screen_size(), (ScreenSize{96, 48}));

    input->move_to(-20, 10);
    input->button(MouseButton::left, true);
    input->button(MouseButton::left, false);
    input->move_to(500, -3);  // kept inside the desktop, recorded as asked
    input->button(MouseButton::right, true);
    input->wheel(2);
    input->wheel(0);
    input->wheel(-100000);
    EXPECT_TRUE(input->key("ctrl", true));
    EXPECT_TRUE(input->key("\xc3\xa7", true));
    EXPECT_TRUE(input->key("\xc3\xa7", false));
    EXPECT_FALSE(input->key("numlock", true));
    EXPECT_EQ(input->pointer_position(), (Point{63, 0}));
    input->release_all();

    EXPECT_THAT(
        desktop->events(),
        ElementsAre(InputEvent::move(-20, 10), InputEvent::press(MouseButton::left, -20, 10),
                    InputEvent::release(MouseButton::left, -20, 10), InputEvent::move(500, -3),
                    InputEvent::press(MouseButton::right, 63, 0), InputEvent::wheel(2, 63, 0),
                    InputEvent::wheel(-MAX_WHEEL_STEPS, 63, 0), InputEvent::key_down("ctrl"),
                    InputEvent::key_down("\xc3\xa7"), InputEvent::key_up("\xc3\xa7"),
                    InputEvent::key_up("ctrl"), InputEvent::release(MouseButton::right, 63, 0)));
    desktop->clear_events();
    EXPECT_TRUE(desktop->events().empty());
}

TEST(VirtualDesktop, waits_for_input_injected_on_another_thread) {
    auto desktop = two_monitors();
    EXPECT_FALSE(desktop->wait_for_events(1, std::chrono::milliseconds(1)));
    std::thread injector([&] {
        desktop->move_to(1, 2);
        desktop->key("enter", true);
    });
    EXPECT_TRUE(desktop->wait_for_events(2, std::chrono::seconds(10)));
    injector.join();
    EXPECT_THAT(desktop->events(),
                ElementsAre(InputEvent::move(1, 2), InputEvent::key_down("enter")));
}

TEST(VirtualDesktop, failure_switches_make_capture_throw_and_the_pointer_unreadable) {
    auto desktop = two_monitors();
    auto capture = desktop->make_capture();
    const MonitorGeometry primary = capture->monitors()[0];
    desktop->fail_capture(true);
    desktop->fail_pointer_reads(true);
    EXPECT_THROW(capture->monitors(), PlatformError);
    EXPECT_THROW(capture->grab(primary), PlatformError);
    EXPECT_EQ(desktop->pointer_position(), std::nullopt);
    desktop->fail_capture(false);
    desktop->fail_pointer_reads(false);
    EXPECT_EQ(capture->grab(primary).width, 64);
    EXPECT_TRUE(desktop->pointer_position().has_value());
}

TEST(VirtualDesktop, replacing_the_monitors_resets_pixels_and_change_records) {
    auto desktop = two_monitors();
    auto capture = desktop->make_capture();
    const MonitorGeometry old_primary = capture->monitors()[0];
    desktop->fill({0, 0, 64, 48}, RED);
    capture->grab(old_primary);
    desktop->set_monitors({{0, 0, 40, 30, true}});
    EXPECT_EQ(capture->monitors(), (std::vector<MonitorGeometry>{{0, 0, 40, 30, true}}));
    EXPECT_TRUE(capture->changed_since_last_grab(old_primary));
    const CapturedFrame& frame = capture->grab(old_primary);  // cut to the new desktop
    EXPECT_EQ(frame.width, 40);
    EXPECT_EQ(frame.height, 30);
    EXPECT_EQ(pixel_at(frame, 0, 0), GREY);
    EXPECT_THROW(capture->grab({100, 100, 10, 10, false}), PlatformError);
}

TEST(VirtualDesktop, refuses_a_layout_without_monitors_or_with_empty_ones) {
    EXPECT_THROW(VirtualDesktop::create({}), std::invalid_argument);
    EXPECT_THROW(VirtualDesktop::create({{0, 0, 0, 10, true}}), std::invalid_argument);
    EXPECT_EQ(VirtualDesktop::create({{0, 0, 1, 1, true}})->pixel(0, 0), BLACK);
}

}  // namespace
}  // namespace ondalume
