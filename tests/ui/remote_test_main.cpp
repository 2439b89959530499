// The widget tests' program: Qt on the offscreen platform, with every per-user folder Qt may
// write to (settings, caches, runtime files) inside a private folder removed at the end.

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QStandardPaths>

#include "app/controller/widgets/engine_retirement.hpp"
#include "tests/support/temp_dir.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int status = 0;
    {
        ondalume::test::TempDir user;
        for (const char* name :
             {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
            const auto folder = user.path() / name;
            std::filesystem::create_directories(folder);
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
            ::setenv(name, folder.c_str(), 1);
        }
        if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        }
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString((user.path() / "settings").string()));
        QStandardPaths::setTestModeEnabled(true);
        QApplication app(argc, argv);
        status = RUN_ALL_TESTS();
        ondalume::join_retired_engines();
    }
    return status;
}
