#pragma once
// A minimal system tray for a test's own X server: it owns the _NET_SYSTEM_TRAY_S0 selection,
// announces itself the way a desktop panel does, and takes every icon that asks to dock. By
// default the icons go into a window that is never mapped, so applications find a tray and their
// icon stays off the screen; with show_icons the tray is a small panel at the bottom-right corner
// of the screen (ICON_SIZE square) and the last icon docked is shown there, where a test can click
// it (icon_center()).

#include <X11/Xlib.h>

#include <atomic>
#include <string>
#include <thread>

namespace ondalume::test {

class FakeSystemTray {
public:
    // Throws std::runtime_error when the display cannot be opened or the selection is taken.
    static constexpr int ICON_SIZE = 32;

    explicit FakeSystemTray(const std::string& display_name, bool show_icons = false);
    ~FakeSystemTray();
    FakeSystemTray(const FakeSystemTray&) = delete;
    FakeSystemTray& operator=(const FakeSystemTray&) = delete;

    // The middle of the shown icon, in screen coordinates.
    int icon_center_x() const { return x_ + ICON_SIZE / 2; }
    int icon_center_y() const { return y_ + ICON_SIZE / 2; }

    // Icons that asked to dock so far.
    int docked() const { return docked_.load(); }

private:
    void _run();

    Display* display_ = nullptr;
    Window window_ = 0;
    bool show_icons_ = false;
    int x_ = 0;
    int y_ = 0;
    Atom opcode_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<int> docked_{0};
    std::thread thread_;
};

}  // namespace ondalume::test
