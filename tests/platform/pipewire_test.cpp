// The PipeWire stream consumer against a real producer: mutter's headless backend records its
// virtual monitor through its own screen cast service (the one GNOME's portal backend uses) into
// a real PipeWire daemon, with WirePlumber linking the streams, while a plain Wayland client
// draws on that monitor.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>

#include <spa/param/video/raw.h>
#include <thread>

#include "platform/platform_error.hpp"
#include "platform/wayland/pipewire_stream.hpp"
#include "tests/support/headless_mutter.hpp"
#include "tests/support/pipewire_producer.hpp"
#include "tests/support/pipewire_socket.hpp"
#include "tests/support/wayland_test_client.hpp"

namespace ondalume {
namespace {

using namespace std::chrono_literals;
using pipewire::VideoStream;

// How many pixels of the frame have the colour.
long count_colour(const CapturedFrame& frame, Color colour) {
    long count = 0;
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            if (pixel_at(frame, x, y) == colour) ++count;
        }
    }
    return count;
}

// Takes frames until one shows at least `pixels` pixels of the colour, for at most 10 s.
bool wait_for_colour(VideoStream& stream, Color colour, long pixels) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (stream.take_newest(200ms) && count_colour(stream.frame(), colour) >= pixels) {
            return true;
        }
    }
    return false;
}

class PipeWireStreamTest : public ::testing::Test {
protected:
    test::HeadlessMutter mutter{1280, 800};
};

TEST_F(PipeWireStreamTest, reads_the_monitor_mutter_records_with_a_clients_colour_on_it) {
    test::WaylandTestClient client(mutter.display_name(), 30, 160, 220, "ondalume-test", 400, 300);
    test::MutterScreenCast cast(mutter.bus_address(), "", 10s);
    VideoStream stream(test::connect_pipewire_socket(mutter.runtime_folder()), cast.node());

    ASSERT_TRUE(wait_for_colour(stream, {30, 160, 220}, 400L * 300 * 9 / 10))
        << "mutter:\n"
        << mutter.log("mutter") << "\nwireplumber:\n"
        << mutter.log("wireplumber");
    const CapturedFrame& frame = stream.frame();
    EXPECT_EQ(frame.width, 1280);
    EXPECT_EQ(frame.height, 800);
    EXPECT_EQ(frame.stride, 1280 * 4);

    // A new picture arrives as a new frame, and only the newest is kept.
    client.fill(240, 90, 10);
    EXPECT_TRUE(wait_for_colour(stream, {240, 90, 10}, 400L * 300 * 9 / 10));
    EXPECT_EQ(count_colour(stream.frame(), {30, 160, 220}), 0);
}

TEST_F(PipeWireStreamTest, a_still_screen_sends_nothing_new_and_a_change_is_seen_waiting) {
    test::WaylandTestClient client(mutter.display_name(), 90, 200, 60, "ondalume-test", 300, 200);
    test::MutterScreenCast cast(mutter.bus_address(), "", 10s);
    VideoStream stream(test::connect_pipewire_socket(mutter.runtime_folder()), cast.node());
    ASSERT_TRUE(wait_for_colour(stream, {90, 200, 60}, 300L * 200 * 9 / 10));

    // Once what was drawn has been sent, a still screen sends nothing more.
    while (stream.take_newest(1s)) {
    }
    EXPECT_FALSE(stream.newer_waiting());
    EXPECT_FALSE(stream.take_newest(500ms));
    EXPECT_EQ(count_colour(stream.frame(), {90, 200, 60}), 300L * 200);

    client.fill(10, 20, 250);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!stream.newer_waiting() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(stream.newer_waiting());
}

TEST_F(PipeWireStreamTest, a_node_that_never_delivers_is_a_bounded_wait_and_stopping_is_quick) {
    // A node number no producer has: the stream waits for a link that never comes.
    VideoStream stream(test::connect_pipewire_socket(mutter.runtime_folder()), 4000000);
    const auto start = std::chrono::steady_clock::now();
    bool delivered = true;
    try {
        delivered = stream.take_newest(1s);
    } catch (const PlatformError&) {
        delivered = false;  // PipeWire may also say at once that the node does not exist
    }
    EXPECT_FALSE(delivered);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(stream.frame().width, 0);
}

TEST_F(PipeWireStreamTest, stopping_a_running_stream_is_quick_and_a_lost_daemon_an_error) {
    test::WaylandTestClient client(mutter.display_name(), 200, 200, 20, "ondalume-test", 200, 200);
    test::MutterScreenCast cast(mutter.bus_address(), "", 10s);
    auto stream = std::make_unique<VideoStream>(
        test::connect_pipewire_socket(mutter.runtime_folder()), cast.node());
    ASSERT_TRUE(wait_for_colour(*stream, {200, 200, 20}, 200L * 200 * 9 / 10));
    const auto start = std::chrono::steady_clock::now();
    stream.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    VideoStream second(test::connect_pipewire_socket(mutter.runtime_folder()), cast.node());
    ASSERT_TRUE(wait_for_colour(second, {200, 200, 20}, 200L * 200 * 9 / 10));
    mutter.kill("pipewire");
    const auto lost = std::chrono::steady_clock::now();
    EXPECT_THROW(
        {
            while (std::chrono::steady_clock::now() - lost < 5s) second.take_newest(100ms);
        },
        PlatformError);
    EXPECT_TRUE(second.newer_waiting());
}

// The layouts a producer may choose, each sending R=0x30 G=0x60 B=0x90 laid as it lays it.
TEST_F(PipeWireStreamTest, every_layout_a_producer_chooses_arrives_as_the_same_colour) {
    struct Case {
        const char* name;
        std::uint32_t format;
        std::uint8_t pixel[4];
    };
    const Case cases[] = {
        {"BGRx", SPA_VIDEO_FORMAT_BGRx, {0x90, 0x60, 0x30, 0x00}},
        {"BGRA", SPA_VIDEO_FORMAT_BGRA, {0x90, 0x60, 0x30, 0xFF}},
        {"RGBx", SPA_VIDEO_FORMAT_RGBx, {0x30, 0x60, 0x90, 0x00}},
        {"RGBA", SPA_VIDEO_FORMAT_RGBA, {0x30, 0x60, 0x90, 0xFF}},
        {"xRGB", SPA_VIDEO_FORMAT_xRGB, {0x00, 0x30, 0x60, 0x90}},
        {"xBGR", SPA_VIDEO_FORMAT_xBGR, {0x00, 0x90, 0x60, 0x30}},
    };
    for (const Case& c : cases) {
        test::ProducerFormat format;
        format.video_format = c.format;
        format.width = 96;
        format.height = 40;
        std::copy(std::begin(c.pixel), std::end(c.pixel), format.pixel);
        test::PipeWireProducer producer(mutter.runtime_folder(), format);
        VideoStream stream(test::connect_pipewire_socket(mutter.runtime_folder()), producer.node());
        ASSERT_TRUE(stream.take_newest(5s)) << c.name;
        const CapturedFrame& frame = stream.frame();
        EXPECT_EQ(frame.width, 96) << c.name;
        EXPECT_EQ(frame.height, 40) << c.name;
        EXPECT_EQ(count_colour(frame, {0x30, 0x60, 0x90}), 96L * 40) << c.name;
    }
}

// What the reader cannot read is refused plainly and in bounded time, never read wrongly.
TEST_F(PipeWireStreamTest, gpu_only_oversized_or_foreign_pictures_are_refused_in_bounded_time) {
    struct Case {
        const char* name;
        test::ProducerFormat format;
        const char* error;
    };
    const auto make = [](std::uint32_t video_format, int width, int height, bool gpu_only) {
        test::ProducerFormat format;
        format.video_format = video_format;
        format.width = width;
        format.height = height;
        format.gpu_only = gpu_only;
        return format;
    };
    const Case cases[] = {
        {"DMA-BUF only", make(SPA_VIDEO_FORMAT_BGRx, 64, 48, true),
         "O compositor só oferece a imagem da tela em memória de vídeo (DMA-BUF), que o "
         "Ondalume não lê"},
        {"wider than the limit", make(SPA_VIDEO_FORMAT_BGRx, pipewire::MAX_SIDE + 1, 2, false),
         "A tela é grande demais para ser capturada"},
        {"24-bit RGB", make(SPA_VIDEO_FORMAT_RGB, 64, 48, false),
         "O compositor não oferece a imagem da tela num formato que o Ondalume lê"},
    };
    for (const Case& c : cases) {
        test::PipeWireProducer producer(mutter.runtime_folder(), c.format);
        VideoStream stream(test::connect_pipewire_socket(mutter.runtime_folder()), producer.node());
        const auto start = std::chrono::steady_clock::now();
        try {
            stream.take_newest(3s);
            ADD_FAILURE() << c.name << ": no refusal";
        } catch (const PlatformError& error) {
            EXPECT_STREQ(error.what(), c.error) << c.name;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
        EXPECT_EQ(stream.frame().width, 0) << c.name;
        EXPECT_TRUE(stream.newer_waiting()) << c.name;  // so that the next grab says why
    }
}

TEST(PipeWireStream, no_daemon_is_a_clear_error) {
    // A descriptor that leads nowhere: the other end of a socket pair that is closed at once.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ::close(pair[1]);
    const auto start = std::chrono::steady_clock::now();
    VideoStream stream(pair[0], 42);
    EXPECT_THROW(stream.take_newest(2s), PlatformError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace ondalume
