// The application's tests on a real X server: a private Xvfb with a system tray, started before
// Qt (xcb platform), and every per-user folder inside a private folder removed at the end.

#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include <QApplication>
#include <QStandardPaths>

#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb_server.hpp"
#include "tests/ui/fake_system_tray.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int status = 0;
    {
        ondalume::test::TempDir user;
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                                 "XDG_RUNTIME_DIR", "HOME", "PROGRAMDATA", "LOCALAPPDATA"}) {
            const auto folder = user.path() / name;
            std::filesystem::create_directories(folder);
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
            ::setenv(name, folder.c_str(), 1);
        }
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no keyring, no D-Bus tray: the X11 tray
        ondalume::test::XvfbServer xvfb(1280, 800);
        ondalume::test::FakeSystemTray tray(xvfb.display_name());
        ::setenv("DISPLAY", xvfb.display_name().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        QStandardPaths::setTestModeEnabled(true);
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        status = RUN_ALL_TESTS();
    }
    return status;
}
