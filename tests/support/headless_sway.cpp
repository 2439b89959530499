/*
 * Starts throwaway wlroots compositors for tests. HeadlessSway runs sway on one headless output,
 * and HeadlessPhoc runs phoc with Xwayland; each uses its own temp folder as HOME and
 * XDG_RUNTIME_DIR. Both constructors write a config, start the compositor and poll until its
 * Wayland socket answers with wl_output and zwlr_screencopy_manager_v1 announced; for phoc an X
 * display must answer as well. A constructor throws when READY_LIMIT passes or the compositor
 * exits, and the destructors stop the child and delete the folder.
 */
#include "tests/support/headless_sway.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.hpp"
#include "tests/support/wait_until.hpp"

namespace ondalume::test {
namespace {

// Used only when the test runs as root: sway's folder and process are handed to this uid and gid.
constexpr uid_t NOBODY = 65534;
constexpr auto READY_LIMIT = std::chrono::seconds(20);

// Filled by on_global during one registry roundtrip.
struct Globals {
    bool output = false;
    bool screencopy = false;
};

void on_global(void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
    auto* globals = static_cast<Globals*>(data);
    const std::string name = interface;
    // The flags are ORed, so a global once seen keeps its flag true whatever is announced after
    // it.
    globals->output = globals->output || name == "wl_output";
    globals->screencopy = globals->screencopy || name == "zwlr_screencopy_manager_v1";
}

void on_global_remove(void*, wl_registry*, std::uint32_t) {}

// Whether the compositor answers on the socket with an output and screen copy announced.
bool answers(const std::string& socket) {
    wl_display* display = wl_display_connect(socket.c_str());
    if (display == nullptr) {
        return false;
    }
    Globals globals;
    static const wl_registry_listener listener{on_global, on_global_remove};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &listener, &globals);
    // One roundtrip makes the compositor announce every global it has now; a failed roundtrip
    // returns -1 and counts as no answer.
    const bool answered = wl_display_roundtrip(display) >= 0;
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return answered && globals.output && globals.screencopy;
}

}  // namespace

HeadlessSway::HeadlessSway(int width, int height) {
    char folder[] = "/tmp/ondalume-sway-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    folder_ = folder;
    const bool root = ::geteuid() == 0;
    // As root, the folder is given to NOBODY so the child, once it has switched to that user, can
    // create its sockets there.
    if (root && ::chown(folder, NOBODY, NOBODY) != 0) {
        throw std::runtime_error("chown failed");
    }
    const std::string config = folder_ + "/config";
    {
        std::ofstream out(config);
        out << "output HEADLESS-1 resolution " << width << "x" << height << " position 0 0\n"
            << "default_border none\n"
            << "default_floating_border none\n"
            << "xwayland disable\n";
    }
    ::chmod(config.c_str(), 0644);

    // Recorded before fork so the child can tell whether the parent died before the death signal
    // was armed.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 ||
                     ::setuid(NOBODY) != 0)) {
            ::_exit(126);
        }
        // sway ends with the test even when the test dies without its destructors (a crash, a
        // sanitizer's halt); set after the change of user, which clears it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended between fork and prctl, no death signal will ever come, so the child
        // quits at once.
        if (::getppid() != parent) {
            ::_exit(125);
        }
        ::setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
        ::setenv("HOME", folder_.c_str(), 1);
        ::setenv("WLR_BACKENDS", "headless", 1);
        ::setenv("WLR_HEADLESS_OUTPUTS", "1", 1);
        ::setenv("WLR_LIBINPUT_NO_DEVICES", "1", 1);
        ::setenv("WLR_RENDERER", "pixman", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("DISPLAY");
        // sway's output and errors are discarded.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execlp("sway", "sway", "-c", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }

    const auto deadline = std::chrono::steady_clock::now() + READY_LIMIT;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;  // sway ended before it answered
        }
        std::error_code ignored;
        std::string display;
        std::string ipc;
        for (const auto& entry : std::filesystem::directory_iterator(folder_, ignored)) {
            const std::string name = entry.path().filename().string();
            // A socket named like wayland-1 counts, but wayland-1.lock does not, because the check
            // rejects any name with a dot.
            if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) {
                display = entry.path().string();
            } else if (name.rfind("sway-ipc.", 0) == 0) {
                ipc = entry.path().string();
            }
        }
        // Both sockets must exist and the compositor must answer; otherwise the loop tries again
        // after 20 ms.
        if (!display.empty() && !ipc.empty() && answers(display)) {
            display_name_ = display;
            ipc_socket_ = ipc;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Reached when sway has already exited (pid_ is -1) or when the deadline passed with sway
    // still running.
    if (pid_ > 0) {
        stop_child(pid_);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    throw std::runtime_error("sway did not start");
}

HeadlessSway::~HeadlessSway() {
    if (pid_ > 0) {
        stop_child(pid_);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

// Leaves the folder in place; setting pid_ to -1 keeps the destructor from stopping sway a second
// time.
void HeadlessSway::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

// phoc runs the shell command as its session. The shell writes $DISPLAY to a .new file and renames
// it, so the poll never reads a half-written name, and then it sleeps so phoc keeps running.
HeadlessPhoc::HeadlessPhoc(int width, int height) {
    char folder[] = "/tmp/ondalume-phoc-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    folder_ = folder;
    const std::string config = folder_ + "/phoc.ini";
    {
        std::ofstream out(config);
        out << "[core]\nxwayland=true\n"
            << "[output:HEADLESS-1]\nmode=" << width << "x" << height << "\n";
    }
    // phoc tells the programs it starts where its Xwayland is; the one started here writes it
    // down and then stays, since phoc ends with it (it is the session); both are in phoc's
    // process group, which the destructor ends.
    const std::string display_file = folder_ + "/x-display";
    // start_child is given a fixed environment, so the test's PATH is passed on so that phoc and
    // its session shell can find programs, with a fallback when PATH is unset.
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    pid_ = start_child({"phoc", "-C", config, "-E",
                        "sh -c 'echo \"$DISPLAY\" > " + display_file + ".new && mv " +
                            display_file + ".new " + display_file + " && exec sleep 3600'"},
                       {"PATH=" + path, "HOME=" + folder_, "XDG_RUNTIME_DIR=" + folder_,
                        "GSETTINGS_BACKEND=memory", "WLR_BACKENDS=headless",
                        "WLR_HEADLESS_OUTPUTS=1", "WLR_LIBINPUT_NO_DEVICES=1",
                        "WLR_RENDERER=pixman"},
                       folder_ + "/phoc.log");
    const auto deadline = std::chrono::steady_clock::now() + READY_LIMIT;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;  // phoc ended before it answered
        }
        std::string x_display;
        if (std::ifstream in(display_file); in) {
            std::getline(in, x_display);
        }
        const std::string display = folder_ + "/wayland-0";
        // Ready means three things: the X display has been written, the wayland-0 socket answers
        // with both globals, and xdpyinfo reaches the X server within until_it_succeeds' two
        // seconds.
        if (!x_display.empty() && answers(display) &&
            until_it_succeeds(std::chrono::seconds(2),
                              "DISPLAY=" + x_display + " timeout 2 xdpyinfo")) {
            display_name_ = display;
            x_display_ = x_display;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
        stop_group(pid_);
    }
    // phoc's log is read after its group is stopped and attached to the error, since remove_folder
    // deletes it next.
    std::string log;
    if (std::ifstream in(folder_ + "/phoc.log"); in) {
        for (std::string line; std::getline(in, line);) {
            log += line + "\n";
        }
    }
    remove_folder(folder_);
    throw std::runtime_error("phoc did not start:\n" + log);
}

HeadlessPhoc::~HeadlessPhoc() {
    if (pid_ > 0) {
        stop_group(pid_);
    }
    remove_folder(folder_);
}

}  // namespace ondalume::test
