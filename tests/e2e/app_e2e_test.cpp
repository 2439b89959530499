// The real program on a real X server. The test starts `ondalume` with its home and data
// folders in temporary folders (client role, ports of its own), reads the code the way a person
// would (the "Copiar código" button, by keyboard), lets test controllers ask for access, and
// clicks the owner's panel with the real pointer. Screenshots of the dashboard and of the
// consent panel are kept under <build>/test-artifacts/.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "imaging/jpeg.hpp"
#include "platform/platform.hpp"
#include "protocol/messages.hpp"
#include "tests/e2e/desktop_support.hpp"
#include "tests/e2e/technician_frames.hpp"
#include "tests/host/host_harness.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb_server.hpp"
#include "tests/ui/fake_system_tray.hpp"

namespace ondalume::test {
namespace {

using namespace std::chrono_literals;

constexpr int SCREEN_WIDTH = 1280;
constexpr int SCREEN_HEIGHT = 800;
// The "Permitir acesso" button's fill (the theme's GREEN).
constexpr Color ALLOW_GREEN{0x12, 0xA8, 0x68};
// The "Encerrar acesso agora" button's fill (the theme's RED).
constexpr Color END_RED{0xD6, 0x45, 0x45};
// What the host paints over protected regions.
constexpr Color PROTECTED{0x3A, 0x40, 0x4A};

const MonitorGeometry SCREEN{0, 0, SCREEN_WIDTH, SCREEN_HEIGHT, true};

std::string copy_code_by_keyboard(const std::string& display, const std::string& window) {
    return copy_by_keyboard(display, window, "[0-9]{6}");
}

template <typename T>
bool ready(std::future<T>& future, std::chrono::milliseconds wait = 0ms) {
    return future.wait_for(wait) == std::future_status::ready;
}

// The owner's panel for the technician's request, once its "Permitir acesso" shows; the person
// then presses that button with the real pointer. Returns the panel's window, empty on failure.
std::string allow_by_click(const std::string& display, ScreenCapture& capture,
                           std::future<nlohmann::json>& reply) {
    const std::string panel_window = find_window(display, "Ondalume - Controle do acesso");
    if (panel_window.empty()) {
        ADD_FAILURE() << "no consent panel";
        return {};
    }
    Found allow;
    const auto panel_deadline = std::chrono::steady_clock::now() + 20s;
    while (
        (allow = find_color(capture, SCREEN, window_geometry(display, panel_window), ALLOW_GREEN))
                .count < 500 &&
        std::chrono::steady_clock::now() < panel_deadline) {
        std::this_thread::sleep_for(100ms);
    }
    if (allow.count < 500) {
        ADD_FAILURE() << "no green button in the panel";
        return {};
    }
    click(display, allow.x, allow.y);
    if (!ready(reply, 15s) || reply.get().value("type", "") != "hello_ok") {
        ADD_FAILURE() << "the person's click did not admit the technician";
        return {};
    }
    return panel_window;
}

TEST(AppOnDesktop, consent_panel_stays_out_of_the_technicians_picture_and_reach) {
    XvfbServer xvfb(SCREEN_WIDTH, SCREEN_HEIGHT);
    const std::string display = xvfb.display_name();
    TempDir root;
    const std::uint16_t port = free_port(SOCK_STREAM);
    AppProcess app(display, root, own_ports(port));

    const std::string main_window = find_window(display, "Ondalume - Suporte Remoto");
    ASSERT_FALSE(main_window.empty()) << "the main window never appeared";
    std::this_thread::sleep_for(1500ms);  // first paint
    screenshot(display, "e2e-dashboard.png");

    const std::string id = read_device_id(root);
    ASSERT_EQ(id.size(), 9u);
    const std::string code = copy_code_by_keyboard(display, main_window);
    ASSERT_EQ(code.size(), 6u) << "the code could not be copied from the dashboard";

    auto capture = make_screen_capture(display);

    // Technician A asks; the owner's panel appears at the top-right corner.
    TestController first(port);
    auto first_reply = std::async(std::launch::async, [&] { return first.hello(id, code); });
    const std::string panel_window = find_window(display, "Ondalume - Controle do acesso");
    ASSERT_FALSE(panel_window.empty()) << "no consent panel";
    std::this_thread::sleep_for(1000ms);
    const Geometry panel = window_geometry(display, panel_window);
    EXPECT_EQ(panel.x + panel.width, SCREEN_WIDTH - 24);
    EXPECT_EQ(panel.y, 24);
    screenshot(display, "e2e-consent-panel.png");

    // The owner presses "Permitir acesso" with the real pointer.
    const Found allow = find_color(*capture, SCREEN, panel, ALLOW_GREEN);
    ASSERT_GT(allow.count, 500) << "no green button in the panel";
    click(display, allow.x, allow.y);
    ASSERT_TRUE(ready(first_reply, 15s));
    const auto hello_ok = first_reply.get();
    ASSERT_EQ(hello_ok.value("type", ""), "hello_ok") << hello_ok.dump();
    FrameReader frames(first);

    // A's pointer moves outside the panel do reach the desktop.
    first.send(make_mouse_move(100, 600));
    const auto moved_deadline = std::chrono::steady_clock::now() + 10s;
    while (pointer(display) != std::make_pair(100, 600) &&
           std::chrono::steady_clock::now() < moved_deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(pointer(display), std::make_pair(100, 600));

    // Technician B asks too; B's pending panel lies on top in the same place.
    const std::string code_b = copy_code_by_keyboard(display, main_window);
    ASSERT_EQ(code_b.size(), 6u);
    ASSERT_NE(code_b, code);
    TestController second(port);
    auto second_reply = std::async(std::launch::async, [&] { return second.hello(id, code_b); });
    Found allow_b;
    const auto shown_deadline = std::chrono::steady_clock::now() + 20s;
    while ((allow_b = find_color(*capture, SCREEN, panel, ALLOW_GREEN)).count < 500 &&
           std::chrono::steady_clock::now() < shown_deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GT(allow_b.count, 500) << "B's panel did not come up";
    std::this_thread::sleep_for(500ms);
    screenshot(display, "e2e-two-panels.png");

    // A tries to press B's "Permitir acesso": nothing happens.
    first.send(make_mouse_move(allow_b.x, allow_b.y));
    first.send(make_mouse_down(allow_b.x, allow_b.y));
    first.send(make_mouse_up(allow_b.x, allow_b.y));
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(ready(second_reply)) << "the injected click admitted B";
    EXPECT_EQ(pointer(display), std::make_pair(100, 600));
    EXPECT_GT(find_color(*capture, SCREEN, panel, ALLOW_GREEN).count, 500);

    // What A receives: every panel's place is painted over. Look at a key frame grabbed after
    // B's panel came up (an unchanged screen is sent again as a key frame within seconds).
    std::vector<Geometry> panels;
    for (const std::string& window :
         split_lines(run(display, "xdotool search --name 'Ondalume - Controle do acesso'"))) {
        panels.push_back(window_geometry(display, window));
    }
    ASSERT_EQ(panels.size(), 2u);
    const auto since = std::chrono::steady_clock::now();
    std::optional<Bytes> key_frame;
    const auto frames_deadline = since + 20s;
    while (!key_frame && std::chrono::steady_clock::now() < frames_deadline) {
        key_frame = frames.key_frame_after(since + 500ms);
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(key_frame.has_value()) << "no key frame arrived";
    auto screen = unpack_screen_frame(*key_frame);
    ASSERT_TRUE(screen.has_value());
    {
        std::ofstream keep(artifacts() / "e2e-technician-frame.jpg", std::ios::binary);
        keep.write(reinterpret_cast<const char*>(screen->jpeg.data()),
                   static_cast<std::streamsize>(screen->jpeg.size()));
    }
    JpegDecoder decoder;
    Image picture;
    decoder.decode(screen->jpeg, picture);
    ASSERT_EQ(picture.width(), SCREEN_WIDTH);
    for (const Geometry& area : panels) {
        const AreaCount count = count_area(picture, area, PROTECTED, ALLOW_GREEN);
        EXPECT_EQ(count.shown, 0);
        EXPECT_GT(count.painted, count.total * 98 / 100) << count.painted << " of " << count.total;
    }
}

TEST(AppOnDesktop, a_damaged_identity_shows_the_security_box_and_exits_with_1) {
    XvfbServer xvfb(SCREEN_WIDTH, SCREEN_HEIGHT);
    const std::string display = xvfb.display_name();
    TempDir root;
    std::filesystem::create_directories(root / "local" / "Ondalume");
    write_file(root / "local" / "Ondalume" / "identity.json", "{ corrompido");
    AppProcess app(display, root, own_ports(free_port(SOCK_STREAM)));

    const std::string box = find_window(display, "Falha de segurança do Ondalume");
    ASSERT_FALSE(box.empty()) << "no security failure box";
    std::this_thread::sleep_for(1000ms);
    screenshot(display, "e2e-security-failure.png");
    EXPECT_TRUE(app.running());  // the box waits for the person

    key(display, box, "Return");
    EXPECT_EQ(app.wait_exit(10s), std::optional<int>(1));
    EXPECT_EQ(read_file(root / "local" / "Ondalume" / "identity.json"), "{ corrompido");
}

// An identity kept in the keyring, on a desktop where no keyring runs (the program gets no
// session bus): it asks before it opens, "Tentar novamente" brings the question back with its
// note while no keyring answers, and cancelling ends in the security box with status 1;
// identity.json keeps every byte and no key file appears.
TEST(AppOnDesktop, an_identity_in_a_keyring_that_does_not_run_asks_and_cancel_exits_with_1) {
    XvfbServer xvfb(SCREEN_WIDTH, SCREEN_HEIGHT);
    const std::string display = xvfb.display_name();
    TempDir root;
    const std::filesystem::path identity = root / "local" / "Ondalume" / "identity.json";
    std::filesystem::create_directories(identity.parent_path());
    const std::string sealed = R"({"version": 1, "device_id": "123456789", "private_key": )"
                               R"("secretservice:)" +
                               std::string(80, 'A') +
                               R"(", "public_key": "x", "device_token": ""})";
    write_file(identity, sealed);
    AppProcess app(display, root, own_ports(free_port(SOCK_STREAM)));

    // Qt keeps an unmapped window of the same title beside the box.
    const auto visible_box = [&] {
        return run(
            display,
            "timeout 30 xdotool search --sync --onlyvisible --name '^Ondalume$' | tail -n 1");
    };
    std::string box = visible_box();
    ASSERT_FALSE(box.empty()) << "no keyring box";
    ASSERT_TRUE(wait_for_text(display, "O chaveiro da sessão não respondeu", 30s))
        << screen_text(display);
    EXPECT_FALSE(find_text(display, "O chaveiro ainda não respondeu"));

    key(display, box, "Return");  // "Tentar novamente", the default button
    ASSERT_TRUE(wait_for_text(display, "O chaveiro ainda não respondeu", 30s))
        << screen_text(display);
    screenshot(display, "e2e-keyring-box.png");
    EXPECT_TRUE(app.running());

    box = visible_box();
    key(display, box, "Escape");
    const std::string failure = find_window(display, "Falha de segurança do Ondalume");
    ASSERT_FALSE(failure.empty()) << "no security failure box";
    EXPECT_TRUE(wait_for_text(display, "Detalhe: O chaveiro da sessão", 30s))
        << screen_text(display);
    key(display, failure, "Return");
    EXPECT_EQ(app.wait_exit(10s), std::optional<int>(1));
    EXPECT_EQ(read_file(identity), sealed);
    EXPECT_FALSE(std::filesystem::exists(root / "config" / "ondalume" / "data.key"));
}

// The person asks to end the access and a technician tries to keep it going: holding a key that
// would repeat into the question box, pressing Escape (the box's "Continuar"), and clicking all
// over the box. The box stays, is painted over in the technician's picture, and the person's
// own answer ends the access.
TEST(AppOnDesktop, a_technician_cannot_keep_the_owner_from_ending_the_access) {
    XvfbServer xvfb(SCREEN_WIDTH, SCREEN_HEIGHT);
    const std::string display = xvfb.display_name();
    TempDir root;
    const std::uint16_t port = free_port(SOCK_STREAM);
    AppProcess app(display, root, own_ports(port));
    const std::string main_window = find_window(display, "Ondalume - Suporte Remoto");
    ASSERT_FALSE(main_window.empty()) << "the main window never appeared";
    std::this_thread::sleep_for(1500ms);  // first paint
    const std::string id = read_device_id(root);
    const std::string code = copy_code_by_keyboard(display, main_window);
    ASSERT_EQ(code.size(), 6u) << "the code could not be copied from the dashboard";
    auto capture = make_screen_capture(display);
    TestController technician(port);
    auto reply = std::async(std::launch::async, [&] { return technician.hello(id, code); });
    const std::string panel_window = allow_by_click(display, *capture, reply);
    ASSERT_FALSE(panel_window.empty());

    // The technician holds Escape down before the person reaches for the end button.
    technician.send(make_key_down("Escape"));
    Found end;
    const auto end_deadline = std::chrono::steady_clock::now() + 20s;
    while ((end = find_color(*capture, SCREEN, window_geometry(display, panel_window), END_RED))
                   .count < 500 &&
           std::chrono::steady_clock::now() < end_deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GT(end.count, 500) << "no \"Encerrar acesso agora\" in the panel";
    click(display, end.x, end.y);
    const std::string box_window = find_window(display, "Encerrar atendimento", 20);
    ASSERT_FALSE(box_window.empty()) << "ending was not asked";
    const auto asked = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1500ms);  // a held key would have repeated into the box by now
    const Geometry box = window_geometry(display, box_window);
    const auto where = pointer(display);

    // Escape again, Tab and space, and clicks on every part of the box.
    for (const char* name : {"Escape", "Tab", "space", "Escape"}) {
        technician.send(make_key_down(name));
        technician.send(make_key_up(name));
    }
    for (int y = box.y + 6; y < box.y + box.height; y += 14) {
        for (int x = box.x + 6; x < box.x + box.width; x += 28) {
            technician.send(make_mouse_move(x, y));
            technician.send(make_mouse_down(x, y));
            technician.send(make_mouse_up(x, y));
        }
    }
    technician.send(make_key_up("Escape"));
    std::this_thread::sleep_for(1500ms);
    screenshot(display, "e2e-end-question-kept.png");
    ASSERT_EQ(find_window(display, "Encerrar atendimento", 1), box_window)
        << "the technician closed the owner's question";
    EXPECT_EQ(pointer(display), where) << "the technician's pointer reached the question";

    // What the technician sees: the box painted over (a key frame grabbed after it showed).
    std::optional<Image> picture;
    const auto frames_deadline = std::chrono::steady_clock::now() + 20s;
    while (!picture && std::chrono::steady_clock::now() < frames_deadline) {
        const Frame frame = technician.next_frame();
        if (frame.kind != 'S' || std::chrono::steady_clock::now() < asked + 3s) {
            continue;
        }
        auto screen = unpack_screen_frame(frame.payload);
        ASSERT_TRUE(screen.has_value());
        JpegDecoder decoder;
        picture.emplace();
        decoder.decode(screen->jpeg, *picture);
    }
    ASSERT_TRUE(picture.has_value()) << "no key frame arrived";
    const AreaCount count = count_area(*picture, box, PROTECTED, END_RED);
    EXPECT_GT(count.painted, count.total * 98 / 100) << count.painted << " of " << count.total;

    // The person's own answer ends the access.
    key(display, box_window, "Return");
    EXPECT_EQ(technician.next_message("session_ended").value("reason", ""), "owner");
}

TEST(AppOnDesktop, sair_in_the_tray_menu_ends_the_access_and_exits_with_0) {
    XvfbServer xvfb(SCREEN_WIDTH, SCREEN_HEIGHT);
    const std::string display = xvfb.display_name();
    FakeSystemTray tray(display, true);
    TempDir root;
    const std::uint16_t port = free_port(SOCK_STREAM);
    AppProcess app(display, root, own_ports(port));
    const std::string main_window = find_window(display, "Ondalume - Suporte Remoto");
    ASSERT_FALSE(main_window.empty()) << "the main window never appeared";
    const auto docked_deadline = std::chrono::steady_clock::now() + 20s;
    while (tray.docked() == 0 && std::chrono::steady_clock::now() < docked_deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(tray.docked(), 0) << "no tray icon";
    std::this_thread::sleep_for(1500ms);  // first paint

    // A technician in an access.
    const std::string id = read_device_id(root);
    const std::string code = copy_code_by_keyboard(display, main_window);
    ASSERT_EQ(code.size(), 6u) << "the code could not be copied from the dashboard";
    auto capture = make_screen_capture(display);
    TestController technician(port);
    auto reply = std::async(std::launch::async, [&] { return technician.hello(id, code); });
    ASSERT_FALSE(allow_by_click(display, *capture, reply).empty());

    // The tray icon's menu, opened with the right button; "Sair" is its last item.
    click(display, tray.icon_center_x(), tray.icon_center_y(), 3);
    std::string menu;
    const auto menu_deadline = std::chrono::steady_clock::now() + 10s;
    while (menu.empty() && std::chrono::steady_clock::now() < menu_deadline) {
        for (const std::string& window :
             split_lines(run(display, "xdotool search --onlyvisible --class ondalume"))) {
            const Geometry geometry = window_geometry(display, window);
            // The menu pops up at the pointer, in the bottom-right corner.
            if (geometry.x > SCREEN_WIDTH / 2 && geometry.y > SCREEN_HEIGHT / 3 &&
                geometry.height > 60 && geometry.height < 400 && geometry.width < 500) {
                menu = window;
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(menu.empty()) << "the tray menu did not open";
    std::this_thread::sleep_for(500ms);
    screenshot(display, "e2e-tray-menu.png");
    run(display, "xdotool key Up key Return");

    // Everything stops in order: the technician hears why, then the program ends with 0.
    EXPECT_EQ(technician.next_message("session_ended").value("reason", ""), "app_closed");
    EXPECT_EQ(app.wait_exit(20s), std::optional<int>(0));
}

}  // namespace
}  // namespace ondalume::test
