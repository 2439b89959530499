#pragma once
// Using the real `ondalume` program on a real X server the way a person would: starting it with
// its own home and data folders (optionally inside a network namespace), finding its windows,
// clicking and typing with xdotool, reading the clipboard with xclip, and keeping screenshots
// under <build>/test-artifacts/.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/screen_capture.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/temp_dir.hpp"

namespace ondalume::test {

// The folder where screenshots and program logs are kept (created when missing).
std::filesystem::path artifacts();

// Runs a shell command on a display and returns what it printed, trailing blanks removed.
std::string run(const std::string& display, const std::string& command);

// A shell word that stays one word whatever it holds.
std::string quoted(const std::string& text);

// What a person does with keyboard and mouse, through xdotool: typing into a window (which takes
// the keyboard focus first), pressing keys there (xdotool key names, several separated by
// blanks), clicking with a mouse button at a point or at the centre of a box, double-clicking.
void type(const std::string& display, const std::string& window, const std::string& text);
void key(const std::string& display, const std::string& window, const std::string& names);
void click(const std::string& display, int x, int y, int button = 1);

// The text on the display's clipboard (the CLIPBOARD selection).
std::string clipboard(const std::string& display);

// A screenshot of the whole display, kept as artifacts()/name.
void screenshot(const std::string& display, const std::string& name);

// The X window whose title matches, waiting for it up to `seconds`; empty when none came.
std::string find_window(const std::string& display, const std::string& title, int seconds = 30);

struct Geometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
Geometry window_geometry(const std::string& display, const std::string& window);

void click(const std::string& display, const Geometry& box);
void double_click(const std::string& display, const Geometry& box);

// The pointer's position on the display.
std::pair<int, int> pointer(const std::string& display);

bool near(Color a, Color b, int tolerance = 14);

struct Found {
    int count = 0;
    int x = 0;
    int y = 0;
};

// Pixels of `color` (within `tolerance`) inside `area` of the real screen, with their centre.
Found find_color(ScreenCapture& capture, const MonitorGeometry& screen, const Geometry& area,
                 Color color, int tolerance = 3);

std::vector<std::string> split_lines(const std::string& text);
// The tab-separated fields of one line, empty ones included.
std::vector<std::string> split_fields(const std::string& line);

// Presses the buttons of a window in keyboard order (Tab to the next one, Space to press it)
// until the clipboard holds text that matches `pattern`; returns that text, empty when none did.
std::string copy_by_keyboard(const std::string& display, const std::string& window,
                             const std::string& pattern);

// The program, started with its own home, data and configuration folders under `root`.
struct AppOptions {
    std::map<std::string, std::string> env;  // added to (and overriding) the defaults
    std::string network_namespace;           // a name from `ip netns`; empty: the test's own
    std::string log_name = "ondalume-e2e.log";
};

class AppProcess {
public:
    AppProcess(const std::string& display, const TempDir& root, const AppOptions& options);
    AppProcess(const std::string& display, const TempDir& root,
               const std::map<std::string, std::string>& extra = {})
        : AppProcess(display, root, AppOptions{extra, {}, "ondalume-e2e.log"}) {}
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // The exit status once the program ended within the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    int raw_ = 0;
    std::optional<int> status_;
};

// Text a person reads on the display, found by OCR (tesseract) on a screenshot: where `phrase`
// shows inside `area` (the whole screen when its width is 0), or nothing. The comparison ignores
// case, accents and punctuation, and the phrase must lie on one line of text.
std::optional<Geometry> find_text(const std::string& display, const std::string& phrase,
                                  const Geometry& area = {});
// The same in a picture saved before (a compositor's screen copy); `area` in its pixels.
std::optional<Geometry> find_text_in_picture(const std::filesystem::path& picture,
                                             const std::string& phrase, const Geometry& area = {});
// Waits up to `limit` for `phrase` to show.
std::optional<Geometry> wait_for_text(const std::string& display, const std::string& phrase,
                                      std::chrono::milliseconds limit, const Geometry& area = {});
// Everything OCR reads inside `area`, a line per line of text (for failure messages).
std::string screen_text(const std::string& display, const Geometry& area = {});

// The program's own listening ports (ONDALUME_TCP_PORT, ONDALUME_DISCOVERY_PORT), so that it
// shares nothing with other copies on this machine: `tcp_port` and a free discovery port.
std::map<std::string, std::string> own_ports(std::uint16_t tcp_port);

// The computer ID in the program's identity file.
std::string read_device_id(const TempDir& root);

}  // namespace ondalume::test
