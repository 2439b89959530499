// The whole product used the way its people use it, with nothing standing in for any part: two
// computers, each an X display of its own and a network namespace of its own joined by a LAN
// cable (a veth pair), a client build on one and a technician build on the other, and the real
// relay in a third namespace that both reach over links of their own (nothing forwards between
// the two computers through it). The relay's administrator makes the technician's account with
// TOTP; the test computes the codes the way an authenticator app does. xdotool clicks and types,
// xclip reads what a person copied, OCR reads the texts a person reads on the screen, and every
// step keeps a screenshot of both displays under <build>/test-artifacts/.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/platform.hpp"
#include "server/secrets.hpp"
#include "server/totp.hpp"
#include "tests/e2e/desktop_support.hpp"
#include "tests/server/relay_test_support.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_test_client.hpp"
#include "tests/support/xvfb_server.hpp"
#include "tests/ui/fake_system_tray.hpp"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xutil.h>

namespace ondalume::test {
namespace {

using namespace std::chrono_literals;

constexpr int SCREEN_WIDTH = 1280;
constexpr int SCREEN_HEIGHT = 800;
const MonitorGeometry SCREEN{0, 0, SCREEN_WIDTH, SCREEN_HEIGHT, true};
const std::string MAIN_TITLE = "Ondalume - Suporte Remoto";
const std::string PANEL_TITLE = "Ondalume - Controle do acesso";

// The "Permitir acesso" button's fill (the theme's GREEN).
constexpr Color ALLOW_GREEN{0x12, 0xA8, 0x68};
// The code card's fill on the dashboard (the theme's GREEN_SOFT); the login page has none.
constexpr Color CODE_CARD{0xE3, 0xF7, 0xEE};
// The window's page, below its title bar (whose status pills share the code card's fill).
const Geometry PAGE{0, 60, SCREEN_WIDTH, SCREEN_HEIGHT - 60};
// The enabled "Entrar" button's fill (the theme's BLUE), and where the e-mail field lies above
// its centre on the login card.
constexpr Color ENTER_BLUE{0x1F, 0x6F, 0xE5};
constexpr int USER_FIELD_ABOVE_ENTER = 102;
// The login card's rows, below its logo.
const Geometry LOGIN_CARD{0, 300, SCREEN_WIDTH, SCREEN_HEIGHT - 300};
// The "Encerrar acesso agora" button's fill (the theme's RED).
constexpr Color END_RED{0xD6, 0x45, 0x45};
// What the client paints over its own panels in what it sends.
constexpr Color PROTECTED{0x3A, 0x40, 0x4A};
// A colour no part of the program uses, drawn by an application on the client's desktop.
constexpr Rgb PATTERN{0xC8, 0x1E, 0xB4};
constexpr Color PATTERN_SEEN{0xC8, 0x1E, 0xB4};

// The addresses of the three links: the LAN between the two computers, and each computer's
// own link to the relay.
const std::string LAN_CLIENT = "10.231.0.1";
const std::string LAN_TECHNICIAN = "10.231.0.2";
const std::string RELAY_FOR_CLIENT = "10.231.1.1";
const std::string CLIENT_TO_RELAY = "10.231.1.2";
const std::string RELAY_FOR_TECHNICIAN = "10.231.2.1";
const std::string TECHNICIAN_TO_RELAY = "10.231.2.2";

const std::string USERNAME = "tecnica@example.com";
const std::string NEW_PASSWORD = "Senha-definitiva-2026";

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

void ip(const std::vector<std::string>& arguments) {
    std::vector<std::string> full{"ip"};
    full.insert(full.end(), arguments.begin(), arguments.end());
    const CommandResult result = run_command(full);
    if (result.exit_code != 0) {
        std::string line;
        for (const auto& argument : full) {
            line += argument + " ";
        }
        throw std::runtime_error(line + "failed: " + result.err);
    }
}

// Three network namespaces: the client's, the technician's and the relay's, with a veth pair
// for the LAN and one from each computer to the relay. Removed again by the destructor.
class NetworkLab {
public:
    NetworkLab() : tag_("oa" + std::to_string(::getpid() % 100000)) {
        try {
            for (const std::string& name : {client(), technician(), relay()}) {
                ip({"netns", "add", name});
                made_.push_back(name);
                ip({"-n", name, "link", "set", "lo", "up"});
            }
            link(client(), LAN_CLIENT, technician(), LAN_TECHNICIAN, lan_);
            link(relay(), RELAY_FOR_CLIENT, client(), CLIENT_TO_RELAY, tag_ + "c");
            link(relay(), RELAY_FOR_TECHNICIAN, technician(), TECHNICIAN_TO_RELAY, tag_ + "t");
            // Discovery broadcasts leave by the LAN cable. There is no default route (an office
            // LAN without a way out), so neither computer can tell its own address from one:
            // the listener goes by where the announcement came from.
            ip({"-n", client(), "route", "add", "255.255.255.255/32", "dev", lan_ + "0"});
            ip({"-n", technician(), "route", "add", "255.255.255.255/32", "dev", lan_ + "1"});
        } catch (...) {
            remove();
            throw;
        }
    }
    ~NetworkLab() { remove(); }
    NetworkLab(const NetworkLab&) = delete;
    NetworkLab& operator=(const NetworkLab&) = delete;

    std::string client() const { return tag_ + "-cli"; }
    std::string technician() const { return tag_ + "-tec"; }
    std::string relay() const { return tag_ + "-rel"; }

    // Pulls the LAN cable: the two computers then reach each other only through the relay.
    void unplug_lan() { ip({"-n", client(), "link", "del", lan_ + "0"}); }

private:
    void link(const std::string& a, const std::string& a_address, const std::string& b,
              const std::string& b_address, const std::string& name) {
        ip({"link", "add", name + "0", "type", "veth", "peer", "name", name + "1"});
        ip({"link", "set", name + "0", "netns", a});
        ip({"link", "set", name + "1", "netns", b});
        ip({"-n", a, "addr", "add", a_address + "/24", "dev", name + "0"});
        ip({"-n", b, "addr", "add", b_address + "/24", "dev", name + "1"});
        ip({"-n", a, "link", "set", name + "0", "up"});
        ip({"-n", b, "link", "set", name + "1", "up"});
    }

    void remove() {
        for (const std::string& name : made_) {
            run_command({"ip", "netns", "del", name});
        }
        made_.clear();
    }

    std::string tag_;
    std::string lan_ = tag_ + "l";
    std::vector<std::string> made_;
};

// `ondalume-relay serve` inside a network namespace; what it logs is kept in a file the test
// reads (and keeps as an artifact).
class RelayInNamespace {
public:
    RelayInNamespace(const std::string& network_namespace, const std::filesystem::path& config_file,
                     std::filesystem::path log_file)
        : log_file_(std::move(log_file)) {
        const int namespace_fd =
            ::open(("/run/netns/" + network_namespace).c_str(), O_RDONLY | O_CLOEXEC);
        const int log_fd =
            ::open(log_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int out[2];
        if (namespace_fd < 0 || log_fd < 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("cannot prepare the relay");
        }
        const std::string program = ONDALUME_RELAY_BINARY;
        const std::string config = config_file.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(log_fd, STDERR_FILENO);
            if (::setns(namespace_fd, CLONE_NEWNET) != 0) {
                ::_exit(126);
            }
            const char* argv[] = {program.c_str(), "serve", "--config", config.c_str(), nullptr};
            ::execv(program.c_str(), const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(log_fd);
        ::close(namespace_fd);
        out_fd_ = out[0];
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            pollfd entry{out_fd_, POLLIN, 0};
            char c = 0;
            if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0 ||
                ::read(out_fd_, &c, 1) != 1) {
                stop();
                throw std::runtime_error("ondalume-relay did not report its port");
            }
            line.push_back(c);
        }
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
    }
    ~RelayInNamespace() { stop(); }
    RelayInNamespace(const RelayInNamespace&) = delete;
    RelayInNamespace& operator=(const RelayInNamespace&) = delete;

    std::uint16_t port() const { return port_; }
    std::string log() const { return read_file(log_file_); }
    // Lines of the log that contain `text`.
    int count(const std::string& text) const {
        int found = 0;
        for (const std::string& line : split_lines(log())) {
            found += line.find(text) != std::string::npos ? 1 : 0;
        }
        return found;
    }

    int stop() {
        if (pid_ <= 0) {
            return -1;
        }
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (out_fd_ >= 0) {
            ::close(out_fd_);
            out_fd_ = -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    std::filesystem::path log_file_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::uint16_t port_ = 0;
};

// The writable relay_config.json of one computer: the relay at `host`, its certificate checked
// against the test's CA for the name it was made for.
void point_at_relay(const TempDir& root, const std::string& host, std::uint16_t port,
                    const TestPki& pki) {
    const nlohmann::json config = {{"enabled", true},
                                   {"host", host},
                                   {"port", port},
                                   {"server_name", "localhost"},
                                   {"ca_file", pki.ca_file.string()}};
    std::filesystem::create_directories(root / "local" / "Ondalume");
    write_file(root / "local" / "Ondalume" / "relay_config.json", config.dump(2));
}

std::string device_id_when_ready(const TempDir& root) {
    const auto file = root / "local" / "Ondalume" / "identity.json";
    if (!wait_until([&] { return std::filesystem::exists(file); }, 60s)) {
        return {};
    }
    std::string id;
    wait_until(
        [&] {
            try {
                id = read_device_id(root);
            } catch (const std::exception&) {
                id.clear();  // still being written
            }
            return id.size() == 9;
        },
        20s);
    return id;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A file of random bytes, the size of a small document.
void write_random_file(const std::filesystem::path& file, std::size_t size) {
    std::filesystem::create_directories(file.parent_path());
    std::mt19937_64 generator{std::random_device{}()};
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    write_file(file, bytes);
}

// What sha256sum prints for the file.
std::string sha256_of(const std::filesystem::path& file) {
    const CommandResult result = run_command({"sha256sum", file.string()});
    const std::string digest = result.out.substr(0, result.out.find(' '));
    if (result.exit_code != 0 || digest.size() != 64) {
        throw std::runtime_error("sha256sum failed for " + file.string() + ": " + result.err);
    }
    return digest;
}

// One row of `ondalume-relay show-log`: when, computer, event, session, technician, detail.
struct LogRow {
    std::string device;
    std::string event;
    std::string session;
    nlohmann::json detail;
};

std::vector<LogRow> access_log(const std::string& db) {
    const CommandResult shown = run_relay({"show-log", "--db", db, "--limit", "200"});
    std::vector<LogRow> rows;
    for (const std::string& line : split_lines(shown.out)) {
        const std::vector<std::string> cells = split_fields(line);
        if (cells.size() == 6) {
            rows.push_back(
                {cells[1], cells[2], cells[3], nlohmann::json::parse(cells[5], nullptr, false)});
        }
    }
    return rows;
}

// Rows of one computer's session with this event whose detail holds `wanted`.
int count_rows(const std::vector<LogRow>& rows, const std::string& device,
               const std::string& session, const std::string& event,
               const nlohmann::json& wanted = nlohmann::json::object()) {
    int found = 0;
    for (const LogRow& row : rows) {
        if (row.device != device || row.session != session || row.event != event ||
            !row.detail.is_object()) {
            continue;
        }
        bool all = true;
        for (const auto& [name, value] : wanted.items()) {
            all = all && row.detail.contains(name) && row.detail[name] == value;
        }
        found += all ? 1 : 0;
    }
    return found;
}

class Acceptance : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || run_command({"sh", "-c", "command -v ip"}).exit_code != 0) {
            GTEST_SKIP() << "needs root and iproute2 to make network namespaces";
        }
    }

    // Screenshots of both displays when the test fails, taken while the programs still run.
    struct SnapOnFailure {
        Acceptance& test;
        ~SnapOnFailure() {
            if (::testing::Test::HasFailure()) {
                test.snap("failed");
            }
        }
    };

    // Screenshots of both displays after a step.
    void snap(const std::string& step) {
        screenshot(client_display->display_name(), "acceptance-" + step + "-client.png");
        screenshot(technician_display->display_name(), "acceptance-" + step + "-technician.png");
    }

    std::unique_ptr<XvfbServer> client_display;
    std::unique_ptr<XvfbServer> technician_display;
};

TEST_F(Acceptance, a_technician_helps_a_client_over_the_lan_and_through_the_relay) {
    NetworkLab lab;
    TempDir relay_dir;
    const TestPki pki = make_test_pki(relay_dir.path());
    const auto relay_config =
        write_relay_config(relay_dir.path(), pki, {{"listen_address", "0.0.0.0"}});
    const std::string db = (relay_dir / "relay.db").string();
    RelayInNamespace relay(lab.relay(), relay_config, artifacts() / "acceptance-relay.log");

    // The administrator makes the technician's account, with TOTP.
    const CommandResult created = run_relay({"add-technician", "--db", db, "--username", USERNAME,
                                             "--display-name", "Tânia Lopes", "--mfa"});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    const std::string provisional = line_value(created.out, "Senha provisória: ");
    const std::string uri = line_value(created.out, "MFA (TOTP): ");
    ASSERT_EQ(uri.rfind("otpauth://totp/", 0), 0U) << created.out;
    std::smatch secret_text;
    ASSERT_TRUE(std::regex_search(uri, secret_text, std::regex("[?&]secret=([A-Z2-7]+)")));
    const auto secret = base32_decode(secret_text[1].str());
    ASSERT_TRUE(secret.has_value());

    client_display = std::make_unique<XvfbServer>(SCREEN_WIDTH, SCREEN_HEIGHT);
    technician_display = std::make_unique<XvfbServer>(SCREEN_WIDTH, SCREEN_HEIGHT);
    const std::string client_x = client_display->display_name();
    const std::string technician_x = technician_display->display_name();

    // Each desktop has a tray, where the program's icon and its menu live.
    struct Side {
        std::string display;
        FakeSystemTray tray;
    };
    Side client_side{client_x, FakeSystemTray(client_x, true)};
    Side technician_side{technician_x, FakeSystemTray(technician_x, true)};
    TempDir client_root;
    TempDir technician_root;
    point_at_relay(client_root, RELAY_FOR_CLIENT, relay.port(), pki);
    point_at_relay(technician_root, RELAY_FOR_TECHNICIAN, relay.port(), pki);
    // What the two will exchange: a budget on the technician's computer, a spreadsheet in the
    // client's documents.
    const auto upload_source = technician_root / "home" / "Documents" / "orcamento-2026.pdf";
    const auto download_source = client_root / "home" / "Documents" / "planilha-caixa.ods";
    write_random_file(upload_source, 3 << 20);
    write_random_file(download_source, 2 << 20);
    AppProcess client(
        client_x, client_root,
        AppOptions{{{"ONDALUME_ROLE", "client"}}, lab.client(), "acceptance-client.log"});
    AppProcess technician(
        technician_x, technician_root,
        AppOptions{
            {{"ONDALUME_ROLE", "technician"}}, lab.technician(), "acceptance-technician.log"});
    const SnapOnFailure snap_on_failure{*this};
    const std::string client_window = find_window(client_x, MAIN_TITLE, 60);
    const std::string technician_window = find_window(technician_x, MAIN_TITLE, 60);
    ASSERT_FALSE(client_window.empty()) << "the client's window never appeared";
    ASSERT_FALSE(technician_window.empty()) << "the technician's window never appeared";
    // An application opened on the client's desktop, over the dashboard, showing a colour the
    // technician must come to see.
    XTestClient desktop_app(client_x);
    const Window pattern =
        desktop_app.open_window(60, 500, 360, 240, ButtonPressMask | KeyPressMask);
    desktop_app.fill(0, 0, 360, 240, PATTERN, pattern);
    const std::string technician_id = device_id_when_ready(technician_root);
    ASSERT_EQ(technician_id.size(), 9U);
    ASSERT_TRUE(wait_until(
        [&] { return relay.count("registro de " + technician_id + " (technician") > 0; }, 60s))
        << "the technician's computer never registered with the relay\n"
        << relay.log();
    auto technician_screen = make_screen_capture(technician_x);
    auto client_screen = make_screen_capture(client_x);
    snap("0-started");

    // 1. The technician signs in: user and password, then the MFA code the relay asks for,
    //    then the definitive password in place of the provisional one; the dashboard follows.
    EXPECT_EQ(find_color(*technician_screen, SCREEN, PAGE, CODE_CARD).count, 0)
        << "the technician build starts on the login page";
    const std::string login_line = "login de " + USERNAME + " em " + technician_id;
    // "Entrar" turns from pale to blue once the relay can be asked; the person then clicks the
    // e-mail field above it and types.
    Found enter;
    ASSERT_TRUE(wait_until(
        [&] {
            enter = find_color(*technician_screen, SCREEN, LOGIN_CARD, ENTER_BLUE);
            return enter.count > 3000;
        },
        60s))
        << "the login button never became ready";
    click(technician_x, enter.x, enter.y - USER_FIELD_ABOVE_ENTER);
    type(technician_x, technician_window, USERNAME);
    key(technician_x, technician_window, "Tab");
    type(technician_x, technician_window, provisional);
    key(technician_x, technician_window, "Return");
    ASSERT_TRUE(wait_until([&] { return relay.count(login_line) > 0; }, 30s)) << relay.log();
    snap("1a-mfa-asked");
    type(technician_x, technician_window, totp_code(*secret, unix_now()));
    key(technician_x, technician_window, "Return");
    ASSERT_TRUE(wait_until([&] { return relay.count(login_line) > 1; }, 30s)) << relay.log();
    snap("1b-password-change");
    type(technician_x, technician_window, NEW_PASSWORD);
    key(technician_x, technician_window, "Tab");
    type(technician_x, technician_window, NEW_PASSWORD);
    key(technician_x, technician_window, "Return");
    ASSERT_TRUE(wait_until(
        [&] { return relay.count(login_line + " (") > 2 && relay.count("): aceito") > 0; }, 30s))
        << relay.log();
    EXPECT_EQ(relay.count("troca de senha de " + USERNAME), 1) << relay.log();
    ASSERT_TRUE(wait_until(
        [&] { return find_color(*technician_screen, SCREEN, PAGE, CODE_CARD).count > 5000; }, 30s))
        << "no dashboard after signing in";
    snap("1c-dashboard");

    // 2. The person at the client copies the ID and the code with the dashboard's buttons and
    //    passes them on; the technician types them into the connect form.
    const std::string client_id = copy_by_keyboard(client_x, client_window, "[0-9]{9}");
    ASSERT_EQ(client_id, device_id_when_ready(client_root)) << "\"Copiar ID\" gave another ID";
    const std::string code = copy_by_keyboard(client_x, client_window, "[0-9]{6}");
    ASSERT_EQ(code.size(), 6U) << "\"Copiar código\" gave no code";
    type(technician_x, technician_window, client_id);
    key(technician_x, technician_window, "Tab");
    type(technician_x, technician_window, code);
    snap("2-connect-form");
    key(technician_x, technician_window, "Return");

    // 3. The consent panel comes up on the client's display; its person allows the access.
    const std::string panel_window = find_window(client_x, PANEL_TITLE, 90);
    ASSERT_FALSE(panel_window.empty())
        << "no consent panel on the client for " << client_id << " / " << code;
    // The person at the client clicks the panel's green "Permitir acesso"; false when the
    // panel shows none.
    const auto allow_access = [&](const std::string& panel, const std::string& step) {
        Found allow;
        const bool shown = wait_until(
            [&] {
                allow = find_color(*client_screen, SCREEN, window_geometry(client_x, panel),
                                   ALLOW_GREEN);
                return allow.count > 500;
            },
            30s);
        snap(step);
        if (shown) {
            click(client_x, allow.x, allow.y);
        }
        return shown;
    };
    // The panel window the client's display shows, if any.
    const auto shown_panel = [&] {
        return run(client_x, "xdotool search --onlyvisible --name '" + PANEL_TITLE + "'");
    };
    ASSERT_TRUE(allow_access(panel_window, "3-consent")) << "no \"Permitir acesso\" in the panel";

    // 4. The technician's window shows the client's screen: the application's colour, and the
    //    panel's place painted over.
    Found seen;
    ASSERT_TRUE(wait_until(
        [&] {
            seen = find_color(*technician_screen, SCREEN, PAGE, PATTERN_SEEN, 24);
            return seen.count > 3000;
        },
        60s))
        << "the client's screen never showed in the technician's window";
    snap("4-remote-view");
    EXPECT_GT(find_color(*technician_screen, SCREEN, PAGE, PROTECTED, 6).count, 20000)
        << "the consent panel's place is not painted over";
    EXPECT_LT(find_color(*technician_screen, SCREEN, PAGE, ALLOW_GREEN, 10).count, 50)
        << "the consent panel reached the technician";
    EXPECT_EQ(relay.count("pedido de "), 0) << "the access went through the relay, not the LAN";

    // 5. The technician clicks that application in the remote view and types: the click lands
    //    in it (which, like any application, takes the keyboard on a click) and the text
    //    arrives in it.
    click(technician_x, seen.x, seen.y);
    const auto pressed = desktop_app.next_event(
        [&](const XEvent& e) { return e.type == ButtonPress && e.xbutton.window == pattern; }, 30s);
    ASSERT_TRUE(pressed.has_value()) << "the technician's click never reached the client";
    EXPECT_EQ(pressed->xbutton.button, 1U);
    desktop_app.focus(pattern);
    const std::string typed = "ola mundo 42";
    type(technician_x, technician_window, typed);
    std::string received;
    while (received.size() < typed.size()) {
        auto event = desktop_app.next_event(
            [&](const XEvent& e) { return e.type == KeyPress && e.xkey.window == pattern; }, 30s);
        if (!event) {
            break;
        }
        char text[8] = {};
        KeySym symbol = 0;
        const int length = XLookupString(&event->xkey, text, sizeof text, &symbol, nullptr);
        received.append(text, static_cast<std::size_t>(std::max(length, 0)));
    }
    snap("5-input");
    EXPECT_EQ(received, typed);

    // 6. Chat both ways: the technician opens the session's chat and writes; the message shows
    //    in the client's panel, where its person answers.
    const Geometry technician_area = window_geometry(technician_x, technician_window);
    const auto chat_button = find_text(technician_x, "Chat", technician_area);
    ASSERT_TRUE(chat_button) << "no \"Chat\" in the session:\n"
                             << screen_text(technician_x, technician_area);
    click(technician_x, *chat_button);
    std::this_thread::sleep_for(500ms);
    const std::string to_client = "Vou ajustar a impressora agora";
    type(technician_x, technician_window, to_client);
    key(technician_x, technician_window, "Return");
    const Geometry panel_area = window_geometry(client_x, panel_window);
    EXPECT_TRUE(wait_for_text(client_x, to_client, 30s, panel_area))
        << "the technician's message is not in the panel:\n"
        << screen_text(client_x, panel_area);
    const auto panel_input = find_text(client_x, "Escreva e pressione Enter", panel_area);
    ASSERT_TRUE(panel_input) << "no chat field in the panel:\n"
                             << screen_text(client_x, panel_area);
    click(client_x, *panel_input);
    const std::string to_technician = "Obrigada pode seguir";
    type(client_x, panel_window, to_technician);
    key(client_x, panel_window, "Return");
    EXPECT_TRUE(wait_for_text(technician_x, to_technician, 30s, technician_area))
        << "the client's answer is not in the session's chat:\n"
        << screen_text(technician_x, technician_area);
    snap("6a-chat");

    //    Clipboard both ways: text copied on one computer (here from its chat field, with the
    //    keyboard) can be pasted on the other.
    const std::string technician_copy = "fila de impressao 7";
    type(technician_x, technician_window, technician_copy);
    key(technician_x, technician_window, "ctrl+a ctrl+c BackSpace");
    EXPECT_TRUE(wait_until([&] { return clipboard(client_x) == technician_copy; }, 30s))
        << "the client's clipboard holds \"" << clipboard(client_x) << "\"";
    const std::string client_copy = "senha do wifi na gaveta";
    type(client_x, panel_window, client_copy);
    key(client_x, panel_window, "ctrl+a ctrl+c BackSpace");
    EXPECT_TRUE(wait_until([&] { return clipboard(technician_x) == client_copy; }, 30s))
        << "the technician's clipboard holds \"" << clipboard(technician_x) << "\"";

    // A file arrives whole in the receiving computer's folder for received files, with the
    // digest of its source, and its person is told where it was saved and closes the notice.
    const auto expect_received = [&](const std::string& display, const TempDir& root,
                                     const std::filesystem::path& source, const std::string& step) {
        const auto arrived = root / "home" / "Downloads" / "Ondalume Recebidos" / source.filename();
        EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(arrived); }, 60s))
            << source.filename() << " never arrived";
        if (std::filesystem::exists(arrived)) {
            EXPECT_EQ(sha256_of(arrived), sha256_of(source));
        }
        const std::string notice = find_window(display, "Arquivo recebido", 30);
        EXPECT_FALSE(notice.empty()) << "no notice of " << source.filename() << " on " << display;
        snap(step);
        if (!notice.empty()) {
            key(display, notice, "Return");
        }
    };

    //    An upload with "Enviar arquivo": the file dialog, the budget's path, Enter; the file
    //    arrives in the client's received folder.
    const auto send_button = find_text(technician_x, "Enviar arquivo", technician_area);
    ASSERT_TRUE(send_button) << screen_text(technician_x, technician_area);
    click(technician_x, *send_button);
    const std::string file_dialog = find_window(technician_x, "Enviar arquivos", 30);
    ASSERT_FALSE(file_dialog.empty()) << "no file dialog";
    std::this_thread::sleep_for(500ms);
    type(technician_x, file_dialog, upload_source.string());
    key(technician_x, file_dialog, "Return");
    expect_received(client_x, client_root, upload_source, "6b-uploaded");

    //    A download with "Receber arquivo": the remote file browser, the client's documents
    //    from its places, a double click on the spreadsheet.
    const auto receive_button = find_text(technician_x, "Receber arquivo", technician_area);
    ASSERT_TRUE(receive_button) << screen_text(technician_x, technician_area);
    click(technician_x, *receive_button);
    const std::string browser = find_window(technician_x, "Arquivos de", 30);
    ASSERT_FALSE(browser.empty()) << "no remote file browser";
    const Geometry browser_area = window_geometry(technician_x, browser);
    const auto places = wait_for_text(technician_x, "Pastas do", 30s, browser_area);
    ASSERT_TRUE(places) << screen_text(technician_x, browser_area);
    click(technician_x, *places);
    const auto documents = wait_for_text(technician_x, "Documentos", 10s, browser_area);
    ASSERT_TRUE(documents) << screen_text(technician_x, browser_area);
    click(technician_x, *documents);
    const auto spreadsheet =
        wait_for_text(technician_x, download_source.filename().string(), 30s, browser_area);
    ASSERT_TRUE(spreadsheet) << screen_text(technician_x, browser_area);
    double_click(technician_x, *spreadsheet);
    expect_received(technician_x, technician_root, download_source, "6c-file-browser");
    const auto close_browser = find_text(technician_x, "Fechar", browser_area);
    ASSERT_TRUE(close_browser) << screen_text(technician_x, browser_area);
    click(technician_x, *close_browser);

    // 7. The session's TCP connection is killed while the client's computer stalls for a
    //    moment: the technician's session shows the reconnect banner, then "Reconectado", and
    //    goes on without a new code or consent (the access log below shows one session).
    const auto session_connections = [&] {
        return run_command({"ip", "netns", "exec", lab.client(), "ss", "-Htn", "state",
                            "established", "( sport = :45888 )"})
            .out;
    };
    ASSERT_FALSE(session_connections().empty()) << "no session connection on the client's port";
    ::kill(client.pid(), SIGSTOP);
    const CommandResult killed = run_command({"ip", "netns", "exec", lab.client(), "ss", "-K",
                                              "-tn", "state", "established", "( sport = :45888 )"});
    const auto banner = wait_for_text(technician_x, "reconectando", 6s, technician_area);
    snap("7a-reconnecting");
    ::kill(client.pid(), SIGCONT);
    EXPECT_EQ(killed.exit_code, 0) << killed.err;
    EXPECT_TRUE(banner) << "no reconnect banner:\n" << screen_text(technician_x, technician_area);
    EXPECT_TRUE(wait_for_text(technician_x, "Reconectado", 30s, technician_area))
        << screen_text(technician_x, technician_area);
    snap("7b-reconnected");
    EXPECT_EQ(shown_panel(), panel_window) << "the client was asked again";

    // 8. The person at the client ends the access from the panel and confirms: the panel goes
    //    and the technician's connection to the client is closed.
    ASSERT_TRUE(wait_until([&] { return !session_connections().empty(); }, 30s))
        << "no session connection on the client's port";
    Found end_button;
    ASSERT_TRUE(wait_until(
        [&] {
            end_button = find_color(*client_screen, SCREEN, window_geometry(client_x, panel_window),
                                    END_RED);
            return end_button.count > 500;
        },
        30s))
        << "no \"Encerrar acesso agora\" in the panel";
    click(client_x, end_button.x, end_button.y);
    const std::string confirmation = find_window(client_x, "Encerrar atendimento", 30);
    ASSERT_FALSE(confirmation.empty()) << "ending was not confirmed";
    snap("8a-end-confirmation");
    key(client_x, confirmation, "Return");
    EXPECT_TRUE(wait_until([&] { return session_connections().empty(); }, 30s))
        << "the technician's connection to the client stayed open";
    EXPECT_TRUE(wait_until([&] { return shown_panel().empty(); }, 30s))
        << "the client's panel stayed after the end";
    EXPECT_TRUE(wait_for_text(technician_x, "Acesso encerrado pelo cliente.", 30s, technician_area))
        << screen_text(technician_x, technician_area);
    snap("8b-ended");

    // 9. The LAN cable is pulled: the same two computers now reach each other only through the
    //    relay. The technician starts a new access with the client's new code; the LAN search
    //    misses and the relay carries the session, again with the client's consent.
    lab.unplug_lan();
    const auto unplugged_at = std::chrono::steady_clock::now();
    const int relay_requests = relay.count("pedido de ");
    const std::string second_code = copy_by_keyboard(client_x, client_window, "[0-9]{6}");
    ASSERT_EQ(second_code.size(), 6U) << "\"Copiar código\" gave no code";
    EXPECT_NE(second_code, code) << "the code was used once and must have changed";
    // What the technician's computer heard of the client on the LAN is forgotten after a few
    // seconds without announcements.
    std::this_thread::sleep_until(unplugged_at + 8s);
    const auto new_access = find_text(technician_x, "Novo acesso", technician_area);
    ASSERT_TRUE(new_access) << screen_text(technician_x, technician_area);
    click(technician_x, *new_access);
    std::this_thread::sleep_for(500ms);
    key(technician_x, technician_window, "ctrl+a");
    type(technician_x, technician_window, client_id);
    key(technician_x, technician_window, "Tab ctrl+a");
    type(technician_x, technician_window, second_code);
    snap("9a-connect-form");
    key(technician_x, technician_window, "Return");
    ASSERT_TRUE(wait_until([&] { return relay.count("pedido de ") > relay_requests; }, 60s))
        << "the technician never asked the relay\n"
        << relay.log();
    const std::string second_panel = find_window(client_x, PANEL_TITLE, 60);
    ASSERT_FALSE(second_panel.empty()) << "no consent panel for the relayed access";
    ASSERT_TRUE(allow_access(second_panel, "9b-consent")) << "no \"Permitir acesso\" in the panel";
    ASSERT_TRUE(wait_until(
        [&] { return find_color(*technician_screen, SCREEN, PAGE, PATTERN_SEEN, 24).count > 3000; },
        60s))
        << "the client's screen never came through the relay";
    snap("9c-relayed-session");

    //    Both sessions side by side (the ended one and the relayed one), then back to tabs.
    const auto split = find_text(technician_x, "Dividir tela", technician_area);
    ASSERT_TRUE(split) << screen_text(technician_x, technician_area);
    click(technician_x, *split);
    std::this_thread::sleep_for(1500ms);
    snap("9d-split-view");
    // Each half holds a picture of the client's screen: the ended session's last one on the
    // left, the live one on the right.
    const Geometry left_half{PAGE.x, PAGE.y, SCREEN_WIDTH / 2 + 60, PAGE.height};
    const Geometry right_half{SCREEN_WIDTH / 2 + 60, PAGE.y, SCREEN_WIDTH / 2 - 60, PAGE.height};
    EXPECT_GT(find_color(*technician_screen, SCREEN, left_half, PATTERN_SEEN, 24).count, 2000);
    EXPECT_GT(find_color(*technician_screen, SCREEN, right_half, PATTERN_SEEN, 24).count, 2000);
    const auto tabs = find_text(technician_x, "Abas", technician_area);
    ASSERT_TRUE(tabs) << screen_text(technician_x, technician_area);
    click(technician_x, *tabs);
    std::this_thread::sleep_for(1000ms);

    //    The technician disconnects; the relay's access log holds both sessions: the LAN one
    //    with its single consent, its start, the two transfers and its end by the client, and
    //    the relayed one with its consent and its end by the technician.
    const auto disconnect = wait_for_text(technician_x, "Desconectar", 10s, technician_area);
    ASSERT_TRUE(disconnect) << screen_text(technician_x, technician_area);
    click(technician_x, *disconnect);
    EXPECT_TRUE(wait_until([&] { return shown_panel().empty(); }, 30s))
        << "the client's panel stayed after the technician left";
    snap("9e-disconnected");
    std::string lan_session;
    std::string relay_session;
    std::vector<LogRow> rows;
    const auto log_complete = [&] {
        rows = access_log(db);
        lan_session.clear();
        relay_session.clear();
        for (const LogRow& row : rows) {
            if (row.device == client_id && row.event == "lan_session_started") {
                lan_session = row.session;
            }
        }
        for (const LogRow& row : rows) {
            if (row.device == client_id && row.event == "session_consented" &&
                row.session != lan_session) {
                relay_session = row.session;
            }
        }
        return !lan_session.empty() && !relay_session.empty() &&
               count_rows(rows, client_id, lan_session, "session_end") > 0 &&
               count_rows(rows, client_id, relay_session, "session_end") > 0;
    };
    const bool complete = wait_until(log_complete, 60s);
    write_file(artifacts() / "acceptance-access-log.txt",
               run_relay({"show-log", "--db", db, "--limit", "200"}).out);
    ASSERT_TRUE(complete) << "the access log lacks a session: see acceptance-access-log.txt";
    EXPECT_EQ(count_rows(rows, client_id, lan_session, "session_consented", {{"allowed", true}}),
              1);
    EXPECT_EQ(count_rows(rows, client_id, lan_session, "lan_session_started"), 1)
        << "the cut connection came back as a new session";
    EXPECT_EQ(count_rows(rows, client_id, lan_session, "session_end",
                         {{"by", "client"}, {"reason", "owner_end"}}),
              1);
    const std::int64_t upload_size = 3 << 20;
    const std::int64_t download_size = 2 << 20;
    EXPECT_EQ(
        count_rows(rows, client_id, lan_session, "file_transfer",
                   {{"direction", "to_client"}, {"phase", "finished"}, {"size", upload_size}}),
        1);
    EXPECT_EQ(count_rows(
                  rows, client_id, lan_session, "file_transfer",
                  {{"direction", "to_technician"}, {"phase", "finished"}, {"size", download_size}}),
              1);
    EXPECT_EQ(count_rows(rows, technician_id, lan_session, "file_transfer",
                         {{"direction", "to_client"}, {"phase", "finished"}}),
              1)
        << "the technician's own record of the upload";
    EXPECT_EQ(count_rows(rows, client_id, relay_session, "session_consented", {{"allowed", true}}),
              1);
    EXPECT_EQ(count_rows(rows, client_id, relay_session, "session_end",
                         {{"by", "technician"}, {"reason", "disconnect"}}),
              1);
    EXPECT_EQ(count_rows(rows, technician_id, relay_session, "session_end",
                         {{"by", "technician"}, {"reason", "disconnect"}, {"transport", "relay"}}),
              1);

    // 10. "Sair" in each tray menu: both programs end with status 0 and leave no partial
    //     download or temporary state file behind.
    for (auto* side : {&client_side, &technician_side}) {
        const std::string& display = side->display;
        click(display, side->tray.icon_center_x(), side->tray.icon_center_y(), 3);
        ASSERT_TRUE(wait_until(
            [&] {
                for (const std::string& window :
                     split_lines(run(display, "xdotool search --onlyvisible --class ondalume"))) {
                    const Geometry g = window_geometry(display, window);
                    // The menu pops up at the pointer, in the bottom-right corner.
                    if (g.x > SCREEN_WIDTH / 2 && g.y > SCREEN_HEIGHT / 3 && g.height > 60 &&
                        g.height < 400 && g.width < 500) {
                        return true;
                    }
                }
                return false;
            },
            20s))
            << "the tray menu did not open on " << display;
        snap(side == &client_side ? "10a-client-tray-menu" : "10b-technician-tray-menu");
        run(display, "xdotool key Up key Return");
    }
    EXPECT_EQ(client.wait_exit(30s), std::optional<int>(0));
    EXPECT_EQ(technician.wait_exit(30s), std::optional<int>(0));
    for (const TempDir* root : {&client_root, &technician_root}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root->path())) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(name.ends_with(".part") || name.ends_with(".tmp") ||
                         name.ends_with(".temp"))
                << "left behind: " << entry.path();
        }
    }
}

}  // namespace
}  // namespace ondalume::test
