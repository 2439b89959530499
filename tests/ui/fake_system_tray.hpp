#pragma once
// A minimal system tray for a test's own X server: it owns the _NET_SYSTEM_TRAY_S0 selection,
// announces itself the way a desktop panel does, and swallows every icon that asks to dock
// (reparented into a window that is never mapped), so applications find a tray and their icon
// stays off the screen.

#include <X11/Xlib.h>

#include <atomic>
#include <string>
#include <thread>

namespace ondalume::test {

class FakeSystemTray {
public:
    // Throws std::runtime_error when the display cannot be opened or the selection is taken.
    explicit FakeSystemTray(const std::string& display_name);
    ~FakeSystemTray();
    FakeSystemTray(const FakeSystemTray&) = delete;
    FakeSystemTray& operator=(const FakeSystemTray&) = delete;

    // Icons that asked to dock so far.
    int docked() const { return docked_.load(); }

private:
    void _run();

    Display* display_ = nullptr;
    Window window_ = 0;
    Atom opcode_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<int> docked_{0};
    std::thread thread_;
};

}  // namespace ondalume::test
