/*
 * Drives the real program on an X display from tests by building shell command lines that `run`
 * executes through popen with DISPLAY set, so xdotool, xclip, ImageMagick and tesseract do the
 * work and their printed text is parsed back with regexes or tab splitting. AppProcess forks and
 * execs the program with an environment rebuilt from the test's own, pointing its home, data and
 * runtime folders under a TempDir root, and reaps it with waitpid. On-screen text is found by OCR:
 * an OcrShot saves one enlarged grey picture, read_lines turns tesseract's TSV into lines of
 * folded words in screen pixels, and find_in_line matches a folded phrase inside one line.
 */
#include "tests/e2e/desktop_support.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

// The process environment, which the AppProcess constructor copies before changing it for the
// program.
extern char** environ;

namespace ondalume::test {

using namespace std::chrono_literals;

// ONDALUME_TEST_ARTIFACTS is a compile-time path; create_directories does nothing when the folder
// exists, so every call may create it again after a test removed it.
std::filesystem::path artifacts() {
    std::filesystem::path folder = ONDALUME_TEST_ARTIFACTS;
    std::filesystem::create_directories(folder);
    return folder;
}

// stderr is discarded, so only stdout comes back; the exit status is dropped, and a failed popen
// gives the same empty result as a command that printed nothing.
std::string run(const std::string& display, const std::string& command) {
    const std::string line = "DISPLAY=" + display + " " + command + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(line.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        std::size_t n = 0;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
            out.append(buffer.data(), n);
        }
        ::pclose(pipe);
    }
    // Only newlines and spaces are trimmed, so "123\n" becomes "123" but a trailing tab or
    // carriage return stays.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

// Each embedded quote becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

void type(const std::string& display, const std::string& window, const std::string& text) {
    // --sync waits until the focus has really moved before typing, and --delay puts 40 ms between
    // keystrokes.
    run(display, "xdotool windowfocus --sync " + window + " type --delay 40 " + quoted(text));
}

void key(const std::string& display, const std::string& window, const std::string& names) {
    run(display, "xdotool windowfocus --sync " + window + " key " + names);
}

void click(const std::string& display, int x, int y, int button) {
    run(display, "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click " +
                     std::to_string(button));
}

// The centre uses integer division: a box at 10,20 of size 5x5 is clicked at 12,22.
void click(const std::string& display, const Geometry& box) {
    click(display, box.x + box.width / 2, box.y + box.height / 2);
}

// Always the left button, two clicks 120 ms apart, at the same integer centre as click.
void double_click(const std::string& display, const Geometry& box) {
    run(display, "xdotool mousemove " + std::to_string(box.x + box.width / 2) + " " +
                     std::to_string(box.y + box.height / 2) + " click --repeat 2 --delay 120 1");
}

std::string clipboard(const std::string& display) {
    // timeout stops xclip after five seconds, so a read that hangs returns whatever was printed by
    // then.
    return run(display, "timeout 5 xclip -o -selection clipboard");
}

void screenshot(const std::string& display, const std::string& name) {
    // import grabs the root window, so the picture covers the whole display, not one window.
    run(display, "import -window root '" + (artifacts() / name).string() + "'");
}

// --sync makes xdotool wait until a window name matches the pattern, timeout ends the wait after
// `seconds`, and head keeps the first ID when several windows match.
std::string find_window(const std::string& display, const std::string& title, int seconds) {
    return run(display, "timeout " + std::to_string(seconds) + " xdotool search --sync --name '" +
                            title + "' | head -n 1");
}

// Each value comes from a KEY=number line of the --shell output; a key that is missing gives -1,
// and negative positions are accepted.
Geometry window_geometry(const std::string& display, const std::string& window) {
    Geometry g;
    const std::string text = run(display, "xdotool getwindowgeometry --shell " + window);
    std::smatch m;
    auto number = [&](const char* key) {
        std::regex pattern(std::string(key) + "=(-?[0-9]+)");
        return std::regex_search(text, m, pattern) ? std::stoi(m[1]) : -1;
    };
    g.x = number("X");
    g.y = number("Y");
    g.width = number("WIDTH");
    g.height = number("HEIGHT");
    return g;
}

// Unlike window_geometry, the patterns take no minus sign; a coordinate that is not found stays
// -1.
std::pair<int, int> pointer(const std::string& display) {
    const std::string text = run(display, "xdotool getmouselocation --shell");
    std::smatch m;
    int x = -1;
    int y = -1;
    if (std::regex_search(text, m, std::regex("X=([0-9]+)"))) {
        x = std::stoi(m[1]);
    }
    if (std::regex_search(text, m, std::regex("Y=([0-9]+)"))) {
        y = std::stoi(m[1]);
    }
    return {x, y};
}

// Each channel is compared on its own and the bound is inclusive, so tolerance 0 asks for the
// exact colour.
bool near(Color a, Color b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

// The area is clipped to the captured frame, and the centre is the integer mean of the matching
// pixels: matches at (10,5) and (13,5) give (11,5). With no match count is 0 and x, y stay 0, so
// callers must check count.
Found find_color(ScreenCapture& capture, const MonitorGeometry& screen, const Geometry& area,
                 Color color, int tolerance) {
    const CapturedFrame& frame = capture.grab(screen);
    Found found;
    long sum_x = 0;
    long sum_y = 0;
    for (int y = std::max(0, area.y); y < std::min(frame.height, area.y + area.height); ++y) {
        for (int x = std::max(0, area.x); x < std::min(frame.width, area.x + area.width); ++x) {
            if (near(pixel_at(frame, x, y), color, tolerance)) {
                ++found.count;
                sum_x += x;
                sum_y += y;
            }
        }
    }
    if (found.count > 0) {
        found.x = static_cast<int>(sum_x / found.count);
        found.y = static_cast<int>(sum_y / found.count);
    }
    return found;
}

// Empty lines are dropped: "a\n\nb\n" gives {"a", "b"}; a carriage return stays part of its line.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > begin) {
            lines.push_back(text.substr(begin, end - begin));
        }
        begin = end + 1;
    }
    return lines;
}

// "a\t\tb" gives {"a", "", "b"}; an empty line gives one empty field and a trailing tab adds an
// empty last field.
std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t begin = 0;
    for (std::size_t tab; (tab = line.find('\t', begin)) != std::string::npos; begin = tab + 1) {
        fields.push_back(line.substr(begin, tab - begin));
    }
    fields.push_back(line.substr(begin));
    return fields;
}

// Only the first command names the window; later Space and Tab presses go to whatever holds the
// focus, starting with the control the window focuses first. At most 12 controls are tried, with
// 150 ms after each press for the clipboard to change, and the whole clipboard text must match the
// pattern.
std::string copy_by_keyboard(const std::string& display, const std::string& window,
                             const std::string& pattern) {
    const std::regex wanted(pattern);
    run(display, "xdotool windowfocus --sync " + window);
    for (int step = 0; step < 12; ++step) {
        run(display, "xdotool key space");
        std::this_thread::sleep_for(150ms);
        const std::string text = clipboard(display);
        if (std::regex_match(text, wanted)) {
            return text;
        }
        run(display, "xdotool key Tab");
    }
    return {};
}

// The map holds the test's environment sorted by name; entries without '=' are skipped, and a
// repeated name keeps its last value.
AppProcess::AppProcess(const std::string& display, const TempDir& root, const AppOptions& options) {
    std::map<std::string, std::string> env;
    for (char** item = environ; *item != nullptr; ++item) {
        std::string entry(*item);
        const auto equals = entry.find('=');
        if (equals != std::string::npos) {
            env[entry.substr(0, equals)] = entry.substr(equals + 1);
        }
    }
    // These are removed, so the test's own session bus, session manager, Wayland and Qt platform
    // settings don't reach the program.
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "SESSION_MANAGER", "WAYLAND_DISPLAY",
                             "QT_QPA_PLATFORM", "QT_QPA_PLATFORMTHEME"}) {
        env.erase(name);
    }
    const std::filesystem::path home = root / "home";
    // Owner-only permissions on the runtime folder follow the XDG rule that XDG_RUNTIME_DIR is
    // private to its user.
    for (const char* folder : {"home", "local", "config", "runtime", "programdata"}) {
        std::filesystem::create_directories(root / folder);
    }
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    env["DISPLAY"] = display;
    env["HOME"] = home.string();
    env["LOCALAPPDATA"] = (root / "local").string();
    env["XDG_CONFIG_HOME"] = (root / "config").string();
    env["XDG_RUNTIME_DIR"] = (root / "runtime").string();
    env["PROGRAMDATA"] = (root / "programdata").string();
    env["ONDALUME_ROLE"] = "client";
    // Applied last, so options.env can replace any default above, DISPLAY and HOME included.
    for (const auto& [key, value] : options.env) {
        env[key] = value;
    }
    // envp points into these strings' buffers, so `entries` must stay unchanged until execve; both
    // live until the constructor returns.
    std::vector<std::string> entries;
    for (const auto& [key, value] : env) {
        entries.push_back(key + "=" + value);
    }
    // O_APPEND lets successive programs with the same log_name add to one file; if open fails the
    // child keeps the test's own stdout and stderr.
    const std::string log = (artifacts() / options.log_name).string();
    // Opened before the fork: the child only makes system calls.
    const int namespace_fd =
        options.network_namespace.empty()
            ? -1
            : ::open(("/run/netns/" + options.network_namespace).c_str(), O_RDONLY | O_CLOEXEC);
    // Thrown before anything was forked or opened, since namespace_fd is negative here.
    if (!options.network_namespace.empty() && namespace_fd < 0) {
        throw std::runtime_error("no network namespace " + options.network_namespace);
    }
    std::vector<char*> envp;
    for (auto& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    // O_CLOEXEC closes this descriptor at exec; the copies dup2 makes on 1 and 2 don't carry the
    // flag, so only stdout and stderr reach the program.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // A failed fork leaves pid_ at -1 without throwing; running() then reports false.
    pid_ = ::fork();
    if (pid_ == 0) {
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        // Exit codes 126 (setns failed) and 127 (execve failed) reach the test through wait_exit.
        if (namespace_fd >= 0 && ::setns(namespace_fd, CLONE_NEWNET) != 0) {
            ::_exit(126);
        }
        const char* program = ONDALUME_APP_PROGRAM;
        char* argv[] = {const_cast<char*>(program), nullptr};
        ::execve(program, argv, envp.data());
        ::_exit(127);
    }
    // The parent closes its own copies; the child already holds its own.
    if (out >= 0) {
        ::close(out);
    }
    if (namespace_fd >= 0) {
        ::close(namespace_fd);
    }
}

// SIGTERM first with five seconds to exit, then SIGKILL and a blocking waitpid so no zombie
// remains.
AppProcess::~AppProcess() {
    if (running()) {
        ::kill(pid_, SIGTERM);
        if (!wait_exit(5s)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
}

// False when no child was started or an exit status is already known; otherwise true only while a
// non-blocking waitpid reports no change.
bool AppProcess::running() {
    return pid_ > 0 && !status_ && ::waitpid(pid_, &raw_, WNOHANG) == 0;
}

// A signal death is reported the way shells do, 128 plus the signal: SIGTERM (15) gives 143. With
// a limit of 0 the loop doesn't run, so only a status already known is returned.
std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid_, &raw_, WNOHANG) == pid_) {
            status_ = WIFEXITED(raw_) ? WEXITSTATUS(raw_) : 128 + WTERMSIG(raw_);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    return status_;
}

namespace {

// OCR reads a screenshot enlarged three times, in black and white: the theme's pale grey hints
// then read as well as its dark text.
constexpr int OCR_SCALE = 3;

// read_lines divides tesseract's box by OCR_SCALE and adds the shot area's origin to get this box.
struct OcrWord {
    std::string text;  // folded
    Geometry box;      // on the screen
};

// Lower-case ASCII letters and digits; accented letters lose their accent, everything else
// becomes a space. OCR and the program's texts then compare alike.
std::string fold(const std::string& text) {
    // Keys are UTF-8 byte sequences; any other non-ASCII character becomes a single space.
    static const std::map<std::string, char> accents{
        {"á", 'a'}, {"à", 'a'}, {"â", 'a'}, {"ã", 'a'}, {"é", 'e'}, {"ê", 'e'},
        {"í", 'i'}, {"ó", 'o'}, {"ô", 'o'}, {"õ", 'o'}, {"ú", 'u'}, {"ç", 'c'},
        {"Á", 'a'}, {"À", 'a'}, {"Â", 'a'}, {"Ã", 'a'}, {"É", 'e'}, {"Ê", 'e'},
        {"Í", 'i'}, {"Ó", 'o'}, {"Ô", 'o'}, {"Õ", 'o'}, {"Ú", 'u'}, {"Ç", 'c'}};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(std::isalnum(c) != 0 ? static_cast<char>(std::tolower(c)) : ' ');
            ++i;
            continue;
        }
        // The lead byte gives the sequence length: 110xxxxx means 2, 1110xxxx means 3, anything
        // else 4, clamped at the end of the text. "é" is the bytes C3 A9, so 2 bytes are looked up
        // and 'e' is added.
        std::size_t length = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
        length = std::min(length, text.size() - i);
        const auto found = accents.find(text.substr(i, length));
        out.push_back(found != accents.end() ? found->second : ' ');
        i += length;
    }
    return out;
}

// Words of one line, in order.
using OcrLine = std::vector<OcrWord>;

// `layout` is tesseract's page segmentation mode: 3 reads text in boxes (a combo box's) that 11
// (sparse text) misses, 11 finds scattered labels that 3 merges away. `light_on_dark` reads the
// white labels of coloured buttons, which the threshold turns into white on black.
// The display's `area` (the whole screen when its width is 0) enlarged in grey, saved once so
// that every reading below sees the same moment.
class OcrShot {
public:
    // import writes the root window as PNG on stdout for the shared pipeline.
    OcrShot(const std::string& display, const Geometry& area)
        : OcrShot(display, area, "import -window root png:-") {}
    // A picture saved before (a compositor's screen copy).
    OcrShot(const std::filesystem::path& picture, const Geometry& area)
        : OcrShot("", area, "convert '" + picture.string() + "' png:-") {}
    const Geometry& area() const { return area_; }
    // Every OcrShot has its own TempDir, so shots never overwrite each other's picture.
    std::filesystem::path file() const { return folder_ / "screen.png"; }
    const std::string& display() const { return display_; }

private:
    // The crop applies only when width and height are both positive; negative offsets are clamped
    // to 0. After cropping the picture turns grey, is enlarged to 300% and is normalized to
    // stretch its contrast.
    OcrShot(const std::string& display, const Geometry& area, const std::string& source)
        : display_(display), area_(area) {
        std::string crop;
        if (area.width > 0 && area.height > 0) {
            crop = " -crop " + std::to_string(area.width) + "x" + std::to_string(area.height) +
                   "+" + std::to_string(std::max(0, area.x)) + "+" +
                   std::to_string(std::max(0, area.y)) + " +repage";
        }
        run(display, source + " | convert png:-" + crop + " -colorspace Gray -resize " +
                         std::to_string(OCR_SCALE * 100) + "% -normalize '" + file().string() +
                         "'");
    }

    // Empty for a shot made from a saved picture.
    std::string display_;
    Geometry area_;
    TempDir folder_;
};

// The threshold makes the picture pure black and white; light_on_dark uses a higher cut and
// inverts it. Tesseract's TSV columns are level, page, block, paragraph, line, word, left, top,
// width, height, confidence and text.
std::vector<OcrLine> read_lines(const OcrShot& shot, int layout, bool light_on_dark = false) {
    const Geometry& area = shot.area();
    const std::string tsv =
        run(shot.display(), "convert '" + shot.file().string() + "'" +
                                (light_on_dark ? " -threshold 85% -negate" : " -threshold 75%") +
                                " png:- | tesseract stdin stdout --psm " + std::to_string(layout) +
                                " tsv");
    std::map<std::string, OcrLine> lines;
    std::vector<std::string> order;
    for (const std::string& row : split_lines(tsv)) {
        const std::vector<std::string> cells = split_fields(row);
        if (cells.size() < 12 || cells[0] != "5") {
            continue;  // the header, and the page, block, paragraph and line rows
        }
        OcrWord word;
        word.text = fold(cells[11]);
        if (word.text.find_first_not_of(' ') == std::string::npos) {
            continue;
        }
        try {
            // Picture pixels are divided by OCR_SCALE: left 300 in a shot whose area starts at x
            // 100 becomes 100 + 100 = 200. stoi throws on non-numeric cells, and such rows are
            // skipped.
            word.box = {area.x + std::stoi(cells[6]) / OCR_SCALE,
                        area.y + std::stoi(cells[7]) / OCR_SCALE, std::stoi(cells[8]) / OCR_SCALE,
                        std::stoi(cells[9]) / OCR_SCALE};
        } catch (const std::exception&) {
            continue;
        }
        // Block, paragraph and line number identify a line; `order` keeps first-seen order, since
        // the map sorts keys as strings and "1.1.10" would come before "1.1.2".
        const std::string line = cells[2] + "." + cells[3] + "." + cells[4];
        if (!lines.contains(line)) {
            order.push_back(line);
        }
        lines[line].push_back(std::move(word));
    }
    std::vector<OcrLine> out;
    for (const std::string& line : order) {
        out.push_back(std::move(lines[line]));
    }
    return out;
}

// Runs of spaces become one, and leading and trailing spaces go: "  ok   go " gives "ok go".
std::string squeeze(const std::string& folded) {
    std::string out;
    for (char c : folded) {
        if (c != ' ' || (!out.empty() && out.back() != ' ')) {
            out.push_back(c);
        }
    }
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

// Where the folded phrase lies in one line of text.
std::optional<Geometry> find_in_line(const OcrLine& line, const std::string& wanted) {
    // The line as one text, with where each word starts in it.
    std::string text;
    // starts[i] is where word i begins in the joined text.
    std::vector<std::size_t> starts;
    for (const OcrWord& word : line) {
        if (!text.empty()) {
            text.push_back(' ');
        }
        starts.push_back(text.size());
        text += squeeze(word.text);
    }
    // Only the first occurrence counts, and it may begin or end inside a word, as "save" does
    // inside "unsaved".
    const std::size_t at = text.find(wanted);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    // The result is the union of the boxes of every word overlapping [at, at + size). With words
    // "open" at 0 and "file" at 5, "en fi" lies at 2 with size 5 and touches both.
    int left = 1 << 30;
    int top = 1 << 30;
    int right = 0;
    int bottom = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const std::size_t end = i + 1 < line.size() ? starts[i + 1] : text.size();
        if (starts[i] < at + wanted.size() && end > at) {
            const Geometry& b = line[i].box;
            left = std::min(left, b.x);
            top = std::min(top, b.y);
            right = std::max(right, b.x + b.width);
            bottom = std::max(bottom, b.y + b.height);
        }
    }
    return Geometry{left, top, right - left, bottom - top};
}

std::optional<Geometry> find_in_shot(const OcrShot& shot, const std::string& wanted) {
    // Three readings of the same saved picture: layout 3, then 11, then 11 inverted; the first
    // line holding the phrase wins, so a miss costs three tesseract runs.
    for (const auto& [layout, light_on_dark] : {std::pair{3, false}, {11, false}, {11, true}}) {
        for (const OcrLine& line : read_lines(shot, layout, light_on_dark)) {
            if (auto found = find_in_line(line, wanted)) {
                return found;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<Geometry> find_text(const std::string& display, const std::string& phrase,
                                  const Geometry& area) {
    // A phrase of only punctuation folds to nothing and returns without taking a screenshot.
    const std::string wanted = squeeze(fold(phrase));
    if (wanted.empty()) {
        return std::nullopt;
    }
    return find_in_shot(OcrShot(display, area), wanted);
}

std::optional<Geometry> find_text_in_picture(const std::filesystem::path& picture,
                                             const std::string& phrase, const Geometry& area) {
    const std::string wanted = squeeze(fold(phrase));
    if (wanted.empty()) {
        return std::nullopt;
    }
    return find_in_shot(OcrShot(picture, area), wanted);
}

std::optional<Geometry> wait_for_text(const std::string& display, const std::string& phrase,
                                      std::chrono::milliseconds limit, const Geometry& area) {
    // At least one attempt is made even with a limit of 0, each with a new screenshot, and the
    // last may end after the deadline.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (auto found = find_text(display, phrase, area)) {
            return found;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(300ms);
    }
}

// A single reading with layout 3; each word is followed by a space and each line by a newline.
std::string screen_text(const std::string& display, const Geometry& area) {
    std::string out;
    for (const OcrLine& line : read_lines(OcrShot(display, area), 3)) {
        for (const OcrWord& word : line) {
            out += squeeze(word.text) + " ";
        }
        out += "\n";
    }
    return out;
}

std::map<std::string, std::string> own_ports(std::uint16_t tcp_port) {
    // The discovery port comes from free_port for a datagram socket.
    return {{"ONDALUME_TCP_PORT", std::to_string(tcp_port)},
            {"ONDALUME_DISCOVERY_PORT", std::to_string(free_port(SOCK_DGRAM))}};
}

// The file lies under the LOCALAPPDATA folder AppProcess gives the program; a missing device_id
// yields an empty string, and malformed JSON makes nlohmann::json::parse throw.
std::string read_device_id(const TempDir& root) {
    const auto identity =
        nlohmann::json::parse(read_file(root / "local" / "Ondalume" / "identity.json"));
    return identity.value("device_id", "");
}

}  // namespace ondalume::test
