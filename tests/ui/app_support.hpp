#pragma once
// A MainWindow on temporary folders, port 0 on 127.0.0.1 and a virtual desktop, plus small
// helpers to drive widgets the way a person would and to wait for queued signals.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <QPalette>
#include <QString>

#include "app/core/clock.hpp"
#include "app/ui/dashboard_page.hpp"
#include "app/ui/login_page.hpp"
#include "app/ui/main_window.hpp"
#include "app/ui/owner_access_window.hpp"
#include "app/ui/sessions_page.hpp"
#include "app/ui/tray_menu.hpp"
#include "app/ui/updates_controller.hpp"
#include "platform/virtual/virtual_desktop.hpp"
#include "tests/host/host_harness.hpp"
#include "tests/support/temp_dir.hpp"

class QLineEdit;
class QMessageBox;
class QPushButton;
class QWidget;

namespace ondalume::test {

// Runs the event loop until cond() holds or the time limit passes; returns cond().
bool wait_until(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// Lets queued signals and zero-delay timers run for a moment.
void pump_events(std::chrono::milliseconds duration = std::chrono::milliseconds(50));

// The visible push button under root whose text is exactly `text`, or null.
QPushButton* button_with_text(QWidget* root, const QString& text);

// A visible top-level widget of type T, or null.
template <typename T>
T* top_level_of_type();

// The application's look (style, palette, sheet) for the lifetime of the object, as the program
// installs it at start-up; the other tests of a program keep the plain look.
class InstalledTheme {
public:
    InstalledTheme();
    ~InstalledTheme();
    InstalledTheme(const InstalledTheme&) = delete;
    InstalledTheme& operator=(const InstalledTheme&) = delete;

private:
    QString sheet_;
    QPalette palette_;
    QString style_;
};

// The folder for screenshots kept as test artifacts ($ONDALUME_TEST_ARTIFACTS, else
// "test-artifacts"), created when missing.
std::filesystem::path artifacts();

// Waits for a visible message box and returns it, or null when none came in time.
QMessageBox* wait_for_message_box();

struct AppOptions {
    BuildRole role = BuildRole::client;
    std::uint16_t port = 0;
};

// A technician build.
AppOptions technician();

// A field of the connect form, known by its placeholder, or null.
QLineEdit* connect_field(MainWindow& window, const char* placeholder);

class AppFixture {
public:
    explicit AppFixture(AppOptions app = {}, std::function<void(MainWindowOptions&)> adjust = {});
    ~AppFixture();

    MainWindow& window() { return *window_; }
    std::uint16_t port() { return window_->host().port(); }

    // A controller that sends hello with this computer's ID and code on a thread of its own,
    // because the host answers only after the owner's decision.
    struct Request {
        std::unique_ptr<TestController> controller;
        std::future<nlohmann::json> reply;
    };
    Request request_access(const std::string& name = "Ana");

    // The panel of the only pending request, once it is shown.
    OwnerAccessWindow* wait_for_panel(std::size_t count = 1);

    // Connects, waits for the panel, presses "Permitir acesso" and returns the controller after
    // hello_ok (stored in *hello_ok when given).
    std::unique_ptr<TestController> admit(nlohmann::json* hello_ok = nullptr);

    TempDir data;
    TempDir home;
    TempDir keys;
    std::shared_ptr<VirtualDesktop> desktop;
    ManualClock clock;

private:
    std::unique_ptr<MainWindow> window_;
};

// Implementation of the template.
}  // namespace ondalume::test

#include <QApplication>

namespace ondalume::test {

template <typename T>
T* top_level_of_type() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* typed = qobject_cast<T*>(widget); typed != nullptr && typed->isVisible()) {
            return typed;
        }
    }
    return nullptr;
}

}  // namespace ondalume::test
