// The application's widget tests: Qt on the offscreen platform (unless the environment picks
// another), with every per-user folder Qt or the program may write to (settings, caches, runtime
// files, the home folder) inside a private folder removed at the end.

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include <QApplication>
#include <QStandardPaths>

#include "tests/support/temp_dir.hpp"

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
        // No desktop keyring: secrets go to key files the tests name themselves.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        }
        QStandardPaths::setTestModeEnabled(true);
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        status = RUN_ALL_TESTS();
    }
    return status;
}
