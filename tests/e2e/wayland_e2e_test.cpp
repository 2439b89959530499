// The real program in a Wayland session of sway (a private headless sway, Qt's Wayland
// platform): the program finds the wlroots backends on its own, the owner's panel floats at the
// screen's top-right corner, and a technician over loopback sees the picture with the panel
// painted over. The person's keys and clicks come from a virtual keyboard and pointer, the
// clipboard is read with wl-paste, windows are found through sway's IPC.

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "imaging/jpeg.hpp"
#include "platform/wayland/pipewire_stream.hpp"
#include "platform/wayland/sway_ipc.hpp"
#include "platform/wayland/wlr_capture.hpp"
#include "platform/wayland/wlr_input.hpp"
#include "protocol/messages.hpp"
#include "tests/e2e/desktop_support.hpp"
#include "tests/e2e/technician_frames.hpp"
#include "tests/host/host_harness.hpp"
#include "tests/support/headless_mutter.hpp"
#include "tests/support/headless_sway.hpp"
#include "tests/support/pipewire_socket.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume::test {
namespace {

using namespace std::chrono_literals;

constexpr int SCREEN_WIDTH = 1280;
constexpr int SCREEN_HEIGHT = 800;
constexpr int PANEL_INSET = 24;
constexpr int PANEL_WIDTH = 400;  // the owner's panel (OwnerAccessWindow::PANEL_WIDTH)
constexpr Color END_RED{0xD6, 0x45, 0x45};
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
std::string clipboard(const std::string& wayland_display) {
    const std::string command =
        "WAYLAND_DISPLAY=" + quoted(wayland_display) + " timeout 5 wl-paste -n 2>/dev/null";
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

// Presses the focused window's buttons in keyboard order until the clipboard (as `clipboard`
// reads it) holds six digits.
std::string copy_code(const std::function<std::string()>& clipboard, InputInjector& keyboard) {
    const std::regex code("[0-9]{6}");
    for (int step = 0; step < 12; ++step) {
        keyboard.key("space", true);
        keyboard.key("space", false);
        std::this_thread::sleep_for(200ms);
        const std::string text = clipboard();
        if (std::regex_match(text, code)) {
            return text;
        }
        keyboard.key("tab", true);
        keyboard.key("tab", false);
    }
    return {};
}

// Where `color` shows in `area` of the compositor's screen once at least `pixels` of it do
// (a button being drawn), looked for up to `limit`; the last look otherwise.
Found wait_for_color(WlrCapture& capture, const Geometry& area, Color color, int pixels,
                     std::chrono::seconds limit = 20s) {
    Found found;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while ((found = find_color(capture, SCREEN, area, color)).count < pixels &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
    }
    return found;
}

// The next chat line the technician hears within `limit`; nothing when none came, and then the
// connection is cut (so that nothing waits on it any longer).
std::optional<std::string> chat_within(TestController& technician, std::chrono::seconds limit) {
    auto line = std::async(std::launch::async, [&] {
        return technician.next_message("chat").value("text", "");
    });
    if (line.wait_for(limit) == std::future_status::ready) {
        return line.get();
    }
    technician.drop();
    try {
        line.get();
    } catch (const std::exception&) {
        // the connection was cut under it
    }
    return std::nullopt;
}

// The person presses the panel's green button (found at `allow`) with the compositor's virtual
// pointer, again each second until the technician's hello is answered; true when it was
// answered with hello_ok.
bool press_until_answered(WlrInputInjector& person, const Found& allow,
                          std::future<nlohmann::json>& reply) {
    for (int i = 0; i < 6 && reply.wait_for(1s) != std::future_status::ready; ++i) {
        person.move_to(allow.x, allow.y);
        std::this_thread::sleep_for(100ms);
        person.button(MouseButton::left, true);
        person.button(MouseButton::left, false);
    }
    EXPECT_EQ(reply.wait_for(15s), std::future_status::ready);
    if (reply.wait_for(0s) != std::future_status::ready) return false;
    const auto hello = reply.get();
    EXPECT_EQ(hello.value("type", ""), "hello_ok") << hello.dump();
    return hello.value("type", "") == "hello_ok";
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
    const std::string code = copy_code([&] { return clipboard(sway.display_name()); }, person);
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
    ASSERT_TRUE(press_until_answered(person, allow, reply));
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

namespace ondalume::test {
namespace {

// The picture as a PPM file (kept as a test artifact under `name` too).
std::filesystem::path save_picture(const CapturedFrame& frame, const TempDir& folder,
                                   const std::string& name) {
    const auto ppm = folder / name;
    std::FILE* out = std::fopen(ppm.c_str(), "wb");
    std::fprintf(out, "P6 %d %d 255\n", frame.width, frame.height);
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            const Color c = pixel_at(frame, x, y);
            std::fputc(c.r, out);
            std::fputc(c.g, out);
            std::fputc(c.b, out);
        }
    }
    std::fclose(out);
    std::filesystem::copy_file(ppm, artifacts() / name,
                               std::filesystem::copy_options::overwrite_existing);
    return ppm;
}

// What OCR reads on one line of the picture inside `area`.
std::string read_line(const std::filesystem::path& picture, const Geometry& area,
                      int threshold = 60, const std::string& options = "") {
    const std::string command =
        "convert '" + picture.string() + "' -crop " + std::to_string(area.width) + "x" +
        std::to_string(area.height) + "+" + std::to_string(area.x) + "+" + std::to_string(area.y) +
        " +repage -colorspace Gray -resize 300% -normalize -threshold " +
        std::to_string(threshold) + "% png:- | tesseract stdin stdout --psm 7 " + options +
        " 2>/dev/null";
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            text += buffer;
        }
        ::pclose(pipe);
    }
    return text;
}

// Lower-case letters and digits only.
std::string folded(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return out;
}

bool bluish(Color c) {
    return c.b > 170 && c.r < 120;
}

// The screen of the headless mutter, as the test sees it (mutter's own screen cast).
class Screen {
public:
    explicit Screen(const HeadlessMutter& mutter)
        : cast_(mutter.bus_address(), "", 10s),
          stream_(connect_pipewire_socket(mutter.runtime_folder()), cast_.node()) {}
    const CapturedFrame& now() {
        stream_.take_newest(stream_.frame().width == 0 ? 5s : 300ms);
        while (stream_.take_newest(100ms)) {
        }
        return stream_.frame();
    }

private:
    MutterScreenCast cast_;
    pipewire::VideoStream stream_;
};

// Where GNOME's portal dialog puts its parts on a 1280x800 monitor (the dialog is centred).
constexpr int SHARE_X = 852, SHARE_Y = 272;
constexpr int CONTROL_X = 830, CONTROL_Y = 471;  // the "Allow remote interaction" switch
constexpr int CONTROL_ON_X = 816;                // blue under the switch once it is on

// The program's environment on the headless mutter: a GNOME Wayland session.
std::map<std::string, std::string> gnome_session(const HeadlessMutter& mutter, std::uint16_t port) {
    auto env = own_ports(port);
    env["WAYLAND_DISPLAY"] = mutter.display_name();
    env["XDG_CURRENT_DESKTOP"] = "GNOME";
    env["XDG_SESSION_TYPE"] = "wayland";
    env["DBUS_SESSION_BUS_ADDRESS"] = mutter.bus_address();
    return env;
}

struct Dashboard {
    std::string status;  // the status bar, as OCR reads it
    std::string notice;  // the band above it: what the desktop cannot offer
    std::string code;    // the temporary code, six digits when read
};

// Where the window (filling the monitor) has its status bar and, above it, the band that says
// what the desktop cannot offer.
const Geometry STATUS_BAR{0, SCREEN_HEIGHT - 35, SCREEN_WIDTH, 30};
const Geometry NOTICE_BAND{0, SCREEN_HEIGHT - 64, SCREEN_WIDTH, 28};

// Reads the status bar and the code on the dashboard (the window fills the monitor) until the
// status bar names the portal and the code has six digits, or 40 s passed.
Dashboard read_dashboard(Screen& screen, const TempDir& shots, const std::string& name) {
    const Geometry code_box{860, 200, 400, 60};
    Dashboard seen;
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1s);
        const auto picture = save_picture(screen.now(), shots, name);
        seen.status = read_line(picture, STATUS_BAR);
        seen.notice = read_line(picture, NOTICE_BAND);
        // Large digits in green on light green: read as digits only, at a few thresholds.
        for (const int threshold : {60, 45, 75}) {
            seen.code.clear();
            for (const char c :
                 read_line(picture, code_box, threshold, "-c tessedit_char_whitelist=0123456789")) {
                if (std::isdigit(static_cast<unsigned char>(c))) seen.code += c;
            }
            if (seen.code.size() == 6) break;
        }
        if (folded(seen.status).find("waylandportal") != std::string::npos &&
            seen.code.size() == 6) {
            break;
        }
    }
    return seen;
}

// The consent panel's green button, wherever it stands.
Found find_allow(const CapturedFrame& frame) {
    Found found;
    long x_sum = 0, y_sum = 0;
    for (int y = 0; y < frame.height; y += 2) {
        for (int x = 0; x < frame.width; x += 2) {
            if (near(pixel_at(frame, x, y), ALLOW_GREEN)) {
                ++found.count;
                x_sum += x;
                y_sum += y;
            }
        }
    }
    if (found.count > 0) {
        found.x = static_cast<int>(x_sum / found.count);
        found.y = static_cast<int>(y_sum / found.count);
    }
    return found;
}

// Waits up to 20 s for the consent panel's green button on screen; checks that no portal
// dialog came before it.
Found wait_for_panel(Screen& screen, const TempDir& shots, const std::string& name) {
    Found allow;
    const auto shown = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < shown) {
        const CapturedFrame& frame = screen.now();
        if ((allow = find_allow(frame)).count > 150) {
            EXPECT_FALSE(bluish(pixel_at(frame, SHARE_X, SHARE_Y)))
                << "a portal dialog before the person allowed the access";
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    save_picture(screen.now(), shots, name);
    return allow;
}

// The person presses "Permitir acesso", then shares with control in the portal's dialog; true
// once the technician's hello is answered with hello_ok.
bool allow_and_share(Screen& screen, MutterKeyboard& person, std::future<nlohmann::json>& reply,
                     const TempDir& shots, const std::string& name) {
    bool dialog = false;
    for (int i = 0; i < 6 && !dialog; ++i) {
        const Found allow = find_allow(screen.now());
        if (allow.count > 150) person.click(allow.x, allow.y);
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (!(dialog = bluish(pixel_at(screen.now(), SHARE_X, SHARE_Y))) &&
               std::chrono::steady_clock::now() < until) {
        }
    }
    save_picture(screen.now(), shots, name);
    EXPECT_TRUE(dialog) << "no portal dialog after Permitir acesso";
    if (!dialog) return false;
    for (int i = 0; i < 6 && !bluish(pixel_at(screen.now(), CONTROL_ON_X, CONTROL_Y)); ++i) {
        person.click(CONTROL_X, CONTROL_Y);
        std::this_thread::sleep_for(300ms);
    }
    for (int i = 0; i < 6 && bluish(pixel_at(screen.now(), SHARE_X, SHARE_Y)); ++i) {
        person.click(SHARE_X, SHARE_Y);
        std::this_thread::sleep_for(300ms);
    }

    EXPECT_EQ(reply.wait_for(30s), std::future_status::ready);
    if (reply.wait_for(0s) != std::future_status::ready) return false;
    const auto hello = reply.get();
    EXPECT_EQ(hello.value("type", ""), "hello_ok") << hello.dump();
    return hello.value("type", "") == "hello_ok";
}

// The first picture the technician receives (kept as an artifact under `name`).
std::optional<Image> first_picture(FrameReader& frames, const std::string& name) {
    const auto since = std::chrono::steady_clock::now();
    std::optional<Bytes> key_frame;
    while (!key_frame && std::chrono::steady_clock::now() < since + 20s) {
        key_frame = frames.key_frame_after(since);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(key_frame.has_value()) << "no picture reached the technician";
    if (!key_frame) return std::nullopt;
    auto received = unpack_screen_frame(*key_frame);
    EXPECT_TRUE(received.has_value());
    if (!received) return std::nullopt;
    JpegDecoder decoder;
    Image picture;
    decoder.decode(received->jpeg, picture);
    // What the technician received, kept beside the desktop's own pictures.
    std::FILE* out = std::fopen((artifacts() / name).c_str(), "wb");
    std::fprintf(out, "P6 %d %d 255\n", picture.width(), picture.height());
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const std::uint8_t* q = picture.view().pixel(x, y);
            std::fputc(q[2], out);
            std::fputc(q[1], out);
            std::fputc(q[0], out);
        }
    }
    std::fclose(out);
    return picture;
}

// The real program on a GNOME desktop (a private headless mutter with GNOME's portal backend)
// without Xwayland, its interface on Wayland: it picks the portal backends on its own and says
// so in its status bar, and says too that the technician sees its access panel (it cannot know
// where the panel is); starting it shows no portal dialog, nor does a technician's request: the
// portal's dialog comes only once the person pressed "Permitir acesso" in Ondalume's own panel,
// and once the person shares there, the technician receives the desktop's picture.
TEST(AppOnGnome, the_portal_is_named_and_asked_only_after_the_person_allows_the_access) {
    HeadlessMutter mutter(SCREEN_WIDTH, SCREEN_HEIGHT);
    mutter.start_portal();
    TempDir root;
    TempDir shots;
    const std::uint16_t port = free_port(SOCK_STREAM);
    auto env = gnome_session(mutter, port);
    env["QT_QPA_PLATFORM"] = "wayland";
    AppProcess app("", root, AppOptions{env, {}, "ondalume-gnome-e2e.log"});
    Screen screen(mutter);
    MutterKeyboard person(mutter.bus_address());

    const Dashboard dashboard = read_dashboard(screen, shots, "ondalume-on-gnome.ppm");
    ASSERT_NE(folded(dashboard.status).find("waylandportal"), std::string::npos)
        << dashboard.status;
    EXPECT_NE(folded(dashboard.notice).find("opaineldeacesso"), std::string::npos)
        << dashboard.notice;
    ASSERT_EQ(dashboard.code.size(), 6u) << "the code could not be read from the dashboard";
    const std::string id = read_device_id(root);

    TestController technician(port);
    auto reply =
        std::async(std::launch::async, [&] { return technician.hello(id, dashboard.code); });
    const Found allow = wait_for_panel(screen, shots, "ondalume-on-gnome-panel.ppm");
    ASSERT_GT(allow.count, 150) << "no green button in the panel";

    ASSERT_TRUE(allow_and_share(screen, person, reply, shots, "ondalume-on-gnome-dialog.ppm"));
    FrameReader frames(technician);
    const auto picture = first_picture(frames, "ondalume-on-gnome-technician.ppm");
    ASSERT_TRUE(picture.has_value());
    ASSERT_EQ(picture->width(), SCREEN_WIDTH);
    ASSERT_EQ(picture->height(), SCREEN_HEIGHT);
    // The technician sees the desktop as it is: the dashboard's code card where it stands.
    const std::uint8_t* p = picture->view().pixel(1200, 180);
    const Color there = pixel_at(screen.now(), 1200, 180);
    EXPECT_TRUE(near(Color{p[2], p[1], p[0]}, there))
        << static_cast<int>(p[2]) << "," << static_cast<int>(p[1]) << "," << static_cast<int>(p[0])
        << " where the desktop shows " << static_cast<int>(there.r) << ","
        << static_cast<int>(there.g) << "," << static_cast<int>(there.b);
    EXPECT_TRUE(app.running());
}

// The X server's idea of the window titled `title` (its content, without the compositor's
// frame), waiting up to `limit`.
std::optional<Geometry> x_window(const std::string& display, const std::string& authority,
                                 const std::string& title, std::chrono::milliseconds limit) {
    const std::string command = "DISPLAY=" + display + " XAUTHORITY=" + quoted(authority) +
                                " timeout 5 xwininfo -name " + quoted(title) + " 2>/dev/null";
    const std::regex shape(
        "Absolute upper-left X: +(-?[0-9]+)\n +Absolute upper-left Y: +(-?[0-9]+)\n"
        "(?:.*\n)*? +Width: +([0-9]+)\n +Height: +([0-9]+)");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[256];
            while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
            ::pclose(pipe);
        }
        std::smatch m;
        if (std::regex_search(text, m, shape) && std::stoi(m[3]) > 1) {
            return Geometry{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
        }
        std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
}

std::optional<Geometry> x_window(const HeadlessMutter& mutter, const std::string& title,
                                 std::chrono::milliseconds limit) {
    return x_window(mutter.x_display(), mutter.x_authority(), title, limit);
}

// On a GNOME desktop with Xwayland the program runs its interface on X11 by itself: the owner's
// panel stands in the top-right corner above the other windows, the status bar still names the
// portal, and the technician's picture has the panel painted over where the compositor shows it.
TEST(AppOnGnome, with_xwayland_the_panel_stands_in_its_corner_and_stays_out_of_the_picture) {
    HeadlessMutter mutter(SCREEN_WIDTH, SCREEN_HEIGHT, /*with_x11=*/true);
    mutter.start_portal();
    TempDir root;
    TempDir shots;
    const std::uint16_t port = free_port(SOCK_STREAM);
    auto env = gnome_session(mutter, port);
    env["DISPLAY"] = mutter.x_display();
    env["XAUTHORITY"] = mutter.x_authority();
    AppProcess app("", root, AppOptions{env, {}, "ondalume-gnome-x11-e2e.log"});
    Screen screen(mutter);
    MutterKeyboard person(mutter.bus_address());

    // The main window is an X11 window: the X server knows it.
    ASSERT_TRUE(x_window(mutter, "Ondalume - Suporte Remoto", 30s).has_value())
        << "the main window is no X11 window";
    const Dashboard dashboard = read_dashboard(screen, shots, "ondalume-on-gnome-x11.ppm");
    ASSERT_NE(folded(dashboard.status).find("waylandportal"), std::string::npos)
        << dashboard.status;
    EXPECT_EQ(folded(dashboard.notice).find("painel"), std::string::npos) << dashboard.notice;
    ASSERT_EQ(dashboard.code.size(), 6u) << "the code could not be read from the dashboard";
    const std::string id = read_device_id(root);

    TestController technician(port);
    auto reply =
        std::async(std::launch::async, [&] { return technician.hello(id, dashboard.code); });
    const Found allow = wait_for_panel(screen, shots, "ondalume-on-gnome-x11-panel.ppm");
    ASSERT_GT(allow.count, 150) << "no green button in the panel";
    const auto panel = x_window(mutter, "Ondalume - Controle do acesso", 10s);
    ASSERT_TRUE(panel.has_value()) << "the panel is no X11 window";
    // In the top-right corner (its frame's title bar above it, its edge PANEL_INSET in) ...
    EXPECT_LE(std::abs(panel->x + panel->width - (SCREEN_WIDTH - PANEL_INSET)), 12)
        << panel->x << "," << panel->y << " " << panel->width << "x" << panel->height;
    EXPECT_GE(panel->y, PANEL_INSET);
    EXPECT_LE(panel->y, PANEL_INSET + 60);
    // ... where the compositor shows it: the X server's coordinates are the desktop's.
    EXPECT_GE(allow.x, panel->x);
    EXPECT_LT(allow.x, panel->x + panel->width);
    EXPECT_GE(allow.y, panel->y);
    EXPECT_LT(allow.y, panel->y + panel->height);

    ASSERT_TRUE(allow_and_share(screen, person, reply, shots, "ondalume-on-gnome-x11-dialog.ppm"));
    FrameReader frames(technician);
    const auto picture = first_picture(frames, "ondalume-on-gnome-x11-technician.ppm");
    ASSERT_TRUE(picture.has_value());
    ASSERT_EQ(picture->width(), SCREEN_WIDTH);
    const auto active = x_window(mutter, "Ondalume - Controle do acesso", 5s);
    ASSERT_TRUE(active.has_value());
    const AreaCount count = count_area(*picture, *active, PROTECTED, ALLOW_GREEN);
    EXPECT_EQ(count.shown, 0);
    EXPECT_GT(count.painted, count.total * 98 / 100) << count.painted << " of " << count.total;
    // Beside the panel the technician sees the desktop as it is.
    const CapturedFrame& truth = screen.now();
    const std::uint8_t* p = picture->view().pixel(200, 400);
    EXPECT_TRUE(near(Color{p[2], p[1], p[0]}, pixel_at(truth, 200, 400)))
        << static_cast<int>(p[2]) << "," << static_cast<int>(p[1]) << "," << static_cast<int>(p[0]);
    EXPECT_TRUE(app.running());
}

// On a wlroots desktop other than sway (phoc) nothing tells a Wayland client where its windows
// are, and the program keeps its interface on Wayland even with Xwayland at hand (there a
// person's clicks did not always reach the panel as an X11 window). The owner's panel is shown
// through a layer surface instead, which stands in the top-right corner where it asks: the
// person presses its buttons with the pointer, and the technician's picture has it painted over
// (before, the toolkit's guess had the desktop's top-left corner painted while the panel stood
// elsewhere in full view). The picture and the control go through the compositor's screen copy
// and virtual devices.
TEST(AppOnPhoc, the_panel_stands_in_a_layer_in_the_corner_and_stays_out_of_the_picture) {
    HeadlessPhoc phoc(SCREEN_WIDTH, SCREEN_HEIGHT);
    TempDir root;
    TempDir shots;
    const std::uint16_t port = free_port(SOCK_STREAM);
    auto env = own_ports(port);
    env["WAYLAND_DISPLAY"] = phoc.display_name();
    env["DISPLAY"] = phoc.x_display();  // Xwayland answers, and the interface stays on Wayland
    env["XDG_CURRENT_DESKTOP"] = "Phosh:GNOME";
    env["XDG_SESSION_TYPE"] = "wayland";
    AppProcess app("", root, AppOptions{env, {}, "ondalume-phoc-e2e.log"});
    WlrCapture capture(phoc.display_name());

    // The status bar names the desktop, and nothing says that the technician sees the panel
    // (phoc gives the main window the whole screen).
    std::string status;
    std::string notice;
    const auto painted = std::chrono::steady_clock::now() + 40s;
    while (folded(status).find("waylandphosh") == std::string::npos &&
           std::chrono::steady_clock::now() < painted) {
        std::this_thread::sleep_for(1s);
        const auto picture = save_picture(capture.grab(SCREEN), shots, "ondalume-on-phoc.ppm");
        status = read_line(picture, STATUS_BAR);
        notice = read_line(picture, NOTICE_BAND);
    }
    ASSERT_NE(folded(status).find("waylandphosh"), std::string::npos) << status;
    EXPECT_EQ(folded(notice).find("painel"), std::string::npos) << notice;

    WlrInputInjector person(phoc.display_name());
    const std::string code = copy_code([&] { return clipboard(phoc.display_name()); }, person);
    ASSERT_EQ(code.size(), 6u) << "the code could not be copied from the dashboard";
    const std::string id = read_device_id(root);
    TestController technician(port);
    auto reply = std::async(std::launch::async, [&] { return technician.hello(id, code); });

    // The panel stands in the top-right corner, 24 px in, above the main window; the person
    // presses its "Permitir acesso".
    const Geometry corner{SCREEN_WIDTH - PANEL_INSET - PANEL_WIDTH, PANEL_INSET, PANEL_WIDTH,
                          SCREEN_HEIGHT - 2 * PANEL_INSET};
    const Found allow = wait_for_color(capture, corner, ALLOW_GREEN, 3000);
    ASSERT_GT(allow.count, 3000) << "no panel with its green button in the top-right corner";
    EXPECT_LT(find_color(capture, SCREEN, {0, 0, corner.x, SCREEN_HEIGHT}, ALLOW_GREEN).count,
              100)
        << "a green button outside the corner";
    ASSERT_TRUE(press_until_answered(person, allow, reply));

    // The technician's picture has the panel painted over where it stands, and nothing else:
    // the desktop beside it shows as it is.
    FrameReader frames(technician);
    const auto picture = first_picture(frames, "ondalume-on-phoc-technician.ppm");
    ASSERT_TRUE(picture.has_value());
    ASSERT_EQ(picture->width(), SCREEN_WIDTH);
    const Geometry button{allow.x - 100, allow.y - 12, 200, 24};
    const AreaCount at_button = count_area(*picture, button, PROTECTED, ALLOW_GREEN);
    EXPECT_EQ(at_button.shown, 0);
    EXPECT_GT(at_button.painted, at_button.total * 98 / 100)
        << at_button.painted << " of " << at_button.total;
    const AreaCount beside =
        count_area(*picture, {0, 0, corner.x - 8, SCREEN_HEIGHT}, PROTECTED, ALLOW_GREEN);
    EXPECT_LT(beside.painted, beside.total / 100) << beside.painted << " of " << beside.total;
    const CapturedFrame& truth = capture.grab(SCREEN);
    for (const auto& [x, y] : {std::pair{5, 400}, std::pair{40, 790}}) {
        const std::uint8_t* p = picture->view().pixel(x, y);
        EXPECT_TRUE(near(Color{p[2], p[1], p[0]}, pixel_at(truth, x, y), 40)) << x << "," << y;
    }

    // A second technician asks with the next code; its panel comes up in the same corner. The
    // first technician tries to press that panel's "Permitir acesso" with injected clicks:
    // they are refused there, and only the person's own click admits the second.
    const std::string code_b = copy_code(
        [&] {
            const std::string text = clipboard(phoc.display_name());
            return text == code ? std::string() : text;
        },
        person);
    ASSERT_EQ(code_b.size(), 6u) << "the next code could not be copied from the dashboard";
    TestController second(port);
    auto second_reply = std::async(std::launch::async, [&] { return second.hello(id, code_b); });
    const Found allow_b = wait_for_color(capture, corner, ALLOW_GREEN, 3000);
    ASSERT_GT(allow_b.count, 3000) << "the second technician's panel did not come up";
    std::this_thread::sleep_for(500ms);  // its place published
    for (int i = 0; i < 3; ++i) {
        technician.send(make_mouse_move(allow_b.x, allow_b.y));
        technician.send(make_mouse_down(allow_b.x, allow_b.y));
        technician.send(make_mouse_up(allow_b.x, allow_b.y));
    }
    EXPECT_NE(second_reply.wait_for(1500ms), std::future_status::ready)
        << "the first technician's injected click admitted the second";
    EXPECT_GT(find_color(capture, SCREEN, corner, ALLOW_GREEN).count, 3000);
    EXPECT_TRUE(press_until_answered(person, allow_b, second_reply));
    EXPECT_TRUE(app.running());
}

// With one technician in: the person chats from the panel's layer with the keyboard, and ends
// the access there although the technician tries to keep it going.
TEST(AppOnPhoc, the_person_types_in_the_panel_and_ends_the_access_from_its_layer) {
    HeadlessPhoc phoc(SCREEN_WIDTH, SCREEN_HEIGHT);
    TempDir root;
    TempDir shots;
    const std::uint16_t port = free_port(SOCK_STREAM);
    auto env = own_ports(port);
    env["WAYLAND_DISPLAY"] = phoc.display_name();
    env["XDG_CURRENT_DESKTOP"] = "Phosh:GNOME";
    env["XDG_SESSION_TYPE"] = "wayland";
    AppProcess app("", root, AppOptions{env, {}, "ondalume-phoc-typing-e2e.log"});
    WlrCapture capture(phoc.display_name());
    WlrInputInjector person(phoc.display_name());
    std::string code;
    const auto started = std::chrono::steady_clock::now() + 40s;
    while (code.empty() && std::chrono::steady_clock::now() < started) {
        std::this_thread::sleep_for(1s);
        code = copy_code([&] { return clipboard(phoc.display_name()); }, person);
    }
    ASSERT_EQ(code.size(), 6u) << "the code could not be copied from the dashboard";
    TestController technician(port);
    auto reply = std::async(std::launch::async,
                            [&] { return technician.hello(read_device_id(root), code); });
    const Geometry corner{SCREEN_WIDTH - PANEL_INSET - PANEL_WIDTH, PANEL_INSET, PANEL_WIDTH,
                          SCREEN_HEIGHT - 2 * PANEL_INSET};
    const Found allow = wait_for_color(capture, corner, ALLOW_GREEN, 3000);
    ASSERT_GT(allow.count, 3000) << "no panel with its green button in the top-right corner";
    ASSERT_TRUE(press_until_answered(person, allow, reply));


    // The person clicks the panel's chat line, which takes their keyboard there: what they
    // type reaches the technician, and nothing the technician types gets in.
    std::optional<Geometry> line;
    const auto line_deadline = std::chrono::steady_clock::now() + 15s;
    while (!line && std::chrono::steady_clock::now() < line_deadline) {
        std::this_thread::sleep_for(300ms);
        line = find_text_in_picture(
            save_picture(capture.grab(SCREEN), shots, "ondalume-on-phoc-chat.ppm"),
            "pressione Enter", corner);
    }
    ASSERT_TRUE(line.has_value()) << "no chat line in the panel";
    // The program says in its log when the panel holds the keyboard.
    const auto held = [] {
        std::ifstream log(artifacts() / "ondalume-phoc-typing-e2e.log");
        int count = 0;
        for (std::string text; std::getline(log, text);) {
            count += text.find("o painel de acesso tem o teclado") != std::string::npos ? 1 : 0;
        }
        return count;
    };
    const int held_before = held();
    const auto typing_deadline = std::chrono::steady_clock::now() + 20s;
    for (auto next_click = std::chrono::steady_clock::now();
         held() == held_before && std::chrono::steady_clock::now() < typing_deadline;) {
        if (std::chrono::steady_clock::now() >= next_click) {
            person.move_to(line->x + line->width / 2, line->y + line->height / 2);
            std::this_thread::sleep_for(100ms);
            person.button(MouseButton::left, true);
            person.button(MouseButton::left, false);
            next_click = std::chrono::steady_clock::now() + 5s;
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GT(held(), held_before) << "the chat line did not take the keyboard";
    for (const char* name : {"x", "y", "enter"}) {
        technician.send(make_key_down(name));
        technician.send(make_key_up(name));
    }
    std::this_thread::sleep_for(300ms);
    for (const char* name : {"o", "l", "á", "enter"}) {
        person.key(name, true);
        person.key(name, false);
    }
    const auto chat = chat_within(technician, 15s);
    EXPECT_EQ(chat, std::optional<std::string>("olá"));

    // The person asks to end the access. The question stands over the panel in its layer; the
    // technician, who would rather stay, clicks on its "Continuar" and all over it: refused
    // there. The person's own click on "Encerrar atendimento" ends the access.
    const Found end = wait_for_color(capture, corner, END_RED, 1500);
    ASSERT_GT(end.count, 1500) << "no \"Encerrar acesso agora\" in the corner";
    // The question, as OCR finds its "Encerrar atendimento" in the corner (phoc draws slowly
    // on a busy machine: the person clicks again while it has not shown; a click beside the
    // question does nothing once it has).
    const auto question = [&] {
        return find_text_in_picture(
            save_picture(capture.grab(SCREEN), shots, "ondalume-on-phoc-end.ppm"),
            "Encerrar atendimento", corner);
    };
    std::optional<Geometry> asked;
    const auto asked_deadline = std::chrono::steady_clock::now() + 40s;
    for (auto next_click = std::chrono::steady_clock::now();
         !asked && std::chrono::steady_clock::now() < asked_deadline;) {
        if (std::chrono::steady_clock::now() >= next_click) {
            person.move_to(end.x, end.y);
            std::this_thread::sleep_for(100ms);
            person.button(MouseButton::left, true);
            person.button(MouseButton::left, false);
            next_click = std::chrono::steady_clock::now() + 8s;
        }
        std::this_thread::sleep_for(500ms);
        asked = question();
    }
    ASSERT_TRUE(asked.has_value()) << "the question did not show in the corner";
    // Its buttons stand on one row, "Continuar" beside "Encerrar atendimento"; the clicks cover
    // the whole question above them too.
    for (int y = asked->y - 110; y <= asked->y + 20; y += 10) {
        for (int x = corner.x + 10; x < corner.x + corner.width; x += 30) {
            technician.send(make_mouse_move(x, y));
            technician.send(make_mouse_down(x, y));
            technician.send(make_mouse_up(x, y));
        }
    }
    std::this_thread::sleep_for(1500ms);
    const auto kept = question();
    ASSERT_TRUE(kept.has_value()) << "the technician closed the owner's question";
    const Geometry yes = *kept;
    person.move_to(yes.x + yes.width / 2, yes.y + yes.height / 2);
    std::this_thread::sleep_for(100ms);
    person.button(MouseButton::left, true);
    person.button(MouseButton::left, false);
    EXPECT_EQ(technician.next_message("session_ended").value("reason", ""), "owner");
    EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace ondalume::test
