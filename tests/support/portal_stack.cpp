#include "tests/support/portal_stack.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.hpp"
#include "tests/support/wait_until.hpp"

namespace ondalume::test {
namespace {

constexpr auto READY_LIMIT = std::chrono::seconds(20);

}  // namespace

PortalStack::PortalStack(const std::string& wayland_display) {
    char folder[] = "/tmp/ondalume-portal-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    folder_ = folder;
    bus_address_ = "unix:path=" + folder_ + "/bus";
    {
        std::ofstream config(folder_ + "/xdpw.conf");
        config << "[screencast]\nchooser_type=none\noutput_name=HEADLESS-1\n";
    }
    environment_ = {"XDG_RUNTIME_DIR=" + folder_,
                    "HOME=" + folder_,
                    "WAYLAND_DISPLAY=" + wayland_display,
                    "XDG_CURRENT_DESKTOP=sway",
                    "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
                    "PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    try {
        start({"dbus-daemon", "--session", "--nofork", "--address=" + bus_address_});
        if (!wait_for_file(READY_LIMIT, folder_ + "/bus")) {
            throw std::runtime_error("the session bus did not start");
        }
        start({"pipewire"});
        if (!wait_for_file(READY_LIMIT, folder_ + "/pipewire-0")) {
            throw std::runtime_error("PipeWire did not start");
        }
        start({"wireplumber"});
        start({"/usr/libexec/xdg-desktop-portal-wlr", "-l", "INFO", "-c", folder_ + "/xdpw.conf"});
        // The portal itself is started by the bus on the first call to it, once its backend is
        // there (a portal started earlier would find no backend).
        // Asked of the bus itself: a question to the backend's name would make the bus start
        // a second backend, without this configuration, while the first is still coming up.
        const std::string backend =
            "DBUS_SESSION_BUS_ADDRESS=" + bus_address_ +
            " timeout 5 gdbus call --session --dest org.freedesktop.DBus --object-path "
            "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner "
            "org.freedesktop.impl.portal.desktop.wlr | grep -q true";
        if (!until_it_succeeds(READY_LIMIT, backend)) {
            throw std::runtime_error("the portal's backend did not answer");
        }
        // Ready once the portal answers on the bus.
        const std::string ask = "DBUS_SESSION_BUS_ADDRESS=" + bus_address_ +
                                " timeout 5 gdbus introspect --session --dest "
                                "org.freedesktop.portal.Desktop --object-path "
                                "/org/freedesktop/portal/desktop | grep -q portal.ScreenCast";
        if (!until_it_succeeds(READY_LIMIT, ask)) {
            throw std::runtime_error("the portal did not answer");
        }
    } catch (...) {
        stop();
        throw;
    }
}

PortalStack::~PortalStack() {
    stop();
}

void PortalStack::stop() {
    // Each part leads a process group of its own, which also holds what the bus started for
    // it (the portal, the document store): the whole group goes.
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
        stop_group(*it);
    }
    children_.clear();
    // What the bus started may still be writing into the folder for a moment.
    remove_folder(folder_);
}

std::string PortalStack::log(const std::string& program) const {
    std::ifstream in(folder_ + "/" + program + ".log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

pid_t PortalStack::start(const std::vector<std::string>& command) {
    const std::string log =
        folder_ + "/" + std::filesystem::path(command[0]).filename().string() + ".log";
    const pid_t pid = start_child(command, environment_, log);
    children_.push_back(pid);
    return pid;
}

}  // namespace ondalume::test
