// The real program in a Wayland session of sway (a private headless sway, Qt's Wayland
// platform): the program finds the wlroots backends on its own, the owner's panel floats at the
// screen's top-right corner, and a technician over loopback sees the picture with the panel
// painted over. The person's keys and clicks come from a virtual keyboard and pointer, the
// clipboard is read with wl-paste, windows are found through sway's IPC.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "imaging/jpeg.hpp"
#include "platform/wayland/sway_ipc.hpp"
#include "platform/wayland/wlr_capture.hpp"
#include "platform/wayland/wlr_input.hpp"
#include "protocol/messages.hpp"
#include "tests/e2e/desktop_support.hpp"
#include "tests/e2e/technician_frames.hpp"
#include "tests/host/host_harness.hpp"
#include "tests/support/headless_sway.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume::test {
namespace {

using namespace std::chrono_literals;

constexpr int SCREEN_WIDTH = 1280;
constexpr int SCREEN_HEIGHT = 800;
constexpr int PANEL_INSET = 24;
constexpr Color ALLOW_GREEN{0x12, 0xA8, 0x68};
constexpr Color PROTECTED{0x3A, 0x40, 0x4A};
const MonitorGeometry SCREEN{0, 0, SCREEN_WIDTH, SCREEN_HEIGHT, true};

// The window of `pid` titled `title` as sway shows it, waiting up to `limit`.
std::optional<DesktopRect> wait_for_window(const HeadlessSway& sway, pid_t pid,
                                           const std::string& title,
                                           std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto rect = sway::window_rect(sway.ipc_socket(), static_cast<int>(pid), title, 0, 0)) {
            return rect;
        }
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

// The clipboard's text, read as any Wayland program reads it.
std::string clipboard(const HeadlessSway& sway) {
    const std::string command =
        "WAYLAND_DISPLAY=" + quoted(sway.display_name()) + " timeout 5 wl-paste -n 2>/dev/null";
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            text += buffer;
        }
        ::pclose(pipe);
    }
    return text;
}

// Presses the focused window's buttons in keyboard order until the clipboard holds six digits.
std::string copy_code(const HeadlessSway& sway, InputInjector& keyboard) {
    const std::regex code("[0-9]{6}");
    for (int step = 0; step < 12; ++step) {
        keyboard.key("space", true);
        keyboard.key("space", false);
        std::this_thread::sleep_for(200ms);
        const std::string text = clipboard(sway);
        if (std::regex_match(text, code)) {
            return text;
        }
        keyboard.key("tab", true);
        keyboard.key("tab", false);
    }
    return {};
}

TEST(AppOnSway, the_panel_floats_in_its_corner_and_stays_out_of_the_technicians_picture) {
    HeadlessSway sway(SCREEN_WIDTH, SCREEN_HEIGHT);
    TempDir root;
    const std::uint16_t port = free_port(SOCK_STREAM);
    auto env = own_ports(port);
    env["WAYLAND_DISPLAY"] = sway.display_name();
    env["SWAYSOCK"] = sway.ipc_socket();
    env["QT_QPA_PLATFORM"] = "wayland";
    env["XDG_CURRENT_DESKTOP"] = "sway";
    AppProcess app("", root, AppOptions{env, {}, "ondalume-wayland-e2e.log"});

    ASSERT_TRUE(wait_for_window(sway, app.pid(), "Ondalume - Suporte Remoto", 30s))
        << "the main window never appeared";
    std::this_thread::sleep_for(1500ms);  // first paint
    WlrInputInjector person(sway.display_name());
    const std::string code = copy_code(sway, person);
    ASSERT_EQ(code.size(), 6u) << "the code could not be copied from the dashboard";
    const std::string id = read_device_id(root);

    TestController technician(port);
    auto reply = std::async(std::launch::async, [&] { return technician.hello(id, code); });
    const auto panel = [&]() -> std::optional<DesktopRect> {
        // Pinned a moment after it maps: wait until it stands in its corner.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto rect =
                sway::window_rect(sway.ipc_socket(), static_cast<int>(app.pid()),
                                  "Ondalume - Controle do acesso", 0, 0);
            if (rect && rect->left + rect->width == SCREEN_WIDTH - PANEL_INSET &&
                rect->top == PANEL_INSET) {
                return rect;
            }
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }();
    ASSERT_TRUE(panel.has_value()) << "the panel did not float to the top-right corner";
    const Geometry area{panel->left, panel->top, panel->width, panel->height};

    // The person presses "Permitir acesso".
    WlrCapture capture(sway.display_name());
    Found allow;
    const auto shown = std::chrono::steady_clock::now() + 10s;
    while ((allow = find_color(capture, SCREEN, area, ALLOW_GREEN)).count < 500 &&
           std::chrono::steady_clock::now() < shown) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GT(allow.count, 500) << "no green button in the panel";
    person.move_to(allow.x, allow.y);
    person.button(MouseButton::left, true);
    person.button(MouseButton::left, false);
    ASSERT_EQ(reply.wait_for(15s), std::future_status::ready);
    const auto hello = reply.get();
    ASSERT_EQ(hello.value("type", ""), "hello_ok") << hello.dump();
    FrameReader frames(technician);

    // What the technician receives: the panel's place painted over.
    const auto since = std::chrono::steady_clock::now();
    std::optional<Bytes> key_frame;
    while (!key_frame && std::chrono::steady_clock::now() < since + 20s) {
        key_frame = frames.key_frame_after(since + 500ms);
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(key_frame.has_value()) << "no key frame arrived";
    auto screen = unpack_screen_frame(*key_frame);
    ASSERT_TRUE(screen.has_value());
    JpegDecoder decoder;
    Image picture;
    decoder.decode(screen->jpeg, picture);
    ASSERT_EQ(picture.width(), SCREEN_WIDTH);
    const AreaCount count = count_area(picture, area, PROTECTED, ALLOW_GREEN);
    EXPECT_EQ(count.shown, 0);
    EXPECT_GT(count.painted, count.total * 98 / 100) << count.painted << " of " << count.total;
}

}  // namespace
}  // namespace ondalume::test
