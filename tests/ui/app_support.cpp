/*
 * Helpers for the widget tests: polling loops that run the Qt event loop, widget lookups by text
 * or placeholder, a guard that swaps in the program's theme, and AppFixture. AppFixture builds a
 * MainWindow over temporary folders, a virtual desktop, a manual clock and a loopback port.
 * request_access sends hello from a TestController on a thread of its own, because the host
 * answers only after the owner decides. wait_for_panel finds the pending consent panel, and admit
 * chains the two, clicks the panel's allow button and collects the reply.
 */
#include "tests/ui/app_support.hpp"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>

#include "app/host/host_service.hpp"
#include "security/secret_store.hpp"
#include "theme/app_qss.hpp"

namespace ondalume::test {

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // At the deadline cond is checked once more, so a condition met during the last round
            // still counts.
            return cond();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Deferred deletes are sent here so objects scheduled with deleteLater are really
        // destroyed between checks.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The short sleep keeps the loop from spinning at full speed between rounds.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void pump_events(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The first match in findChildren order wins; hidden buttons with the same text are skipped.
QPushButton* button_with_text(QWidget* root, const QString& text) {
    for (auto* button : root->findChildren<QPushButton*>()) {
        if (button->text() == text && button->isVisible()) {
            return button;
        }
    }
    return nullptr;
}

namespace {
QApplication& application() {
    // The cast assumes the running application object is a QApplication; both test mains construct
    // one.
    return *static_cast<QApplication*>(QCoreApplication::instance());
}
}  // namespace

// The current sheet, palette and style name are saved before install_theme replaces them, so the
// destructor can put them back.
InstalledTheme::InstalledTheme()
    : sheet_(application().styleSheet()),
      palette_(QApplication::palette()),
      style_(QApplication::style()->name()) {
    theme::install_theme(application());
}

InstalledTheme::~InstalledTheme() {
    application().setStyleSheet(sheet_);
    QApplication::setPalette(palette_);
    QApplication::setStyle(style_);
}

std::filesystem::path artifacts() {
    const char* folder = std::getenv("ONDALUME_TEST_ARTIFACTS");
    // A relative folder resolves against the working directory of the test run.
    std::filesystem::path path = folder != nullptr ? folder : "test-artifacts";
    std::filesystem::create_directories(path);
    return path;
}

QMessageBox* wait_for_message_box() {
    QMessageBox* box = nullptr;
    // The result of wait_until is ignored: box stays null when the time runs out.
    wait_until([&] {
        box = top_level_of_type<QMessageBox>();
        return box != nullptr;
    });
    return box;
}

AppOptions technician() {
    AppOptions options;
    options.role = BuildRole::technician;
    return options;
}

QLineEdit* connect_field(MainWindow& window, const char* placeholder) {
    for (auto* field : window.dashboard()->connect_card()->findChildren<QLineEdit*>()) {
        if (field->placeholderText() == QString::fromUtf8(placeholder)) {
            return field;
        }
    }
    return nullptr;
}

// The virtual desktop has one 800x600 screen at the origin.
AppFixture::AppFixture(AppOptions app, std::function<void(MainWindowOptions&)> adjust)
    : desktop(VirtualDesktop::create({{0, 0, 800, 600, true}}, {20, 30, 40})) {
    MainWindowOptions options;
    options.data_dir = data.path();
    // Secrets go to a key file in the fixture's own folder, so no desktop keyring is touched.
    options.secrets = make_key_file_store(keys.path() / "data.key");
    options.home = home.path();
    options.role = app.role;
    options.bind_address = "127.0.0.1";
    // With the default port 0, the listener takes a free port, and port() reads it back from the
    // host.
    options.tcp_port = app.port;
    options.discovery = false;
    auto desk = desktop;
    // The factory holds its own copy of the shared pointer, so every capture it makes keeps the
    // desktop alive.
    options.capture_factory = [desk] { return desk->make_capture(); };
    options.input = desktop;
    options.host_clock = &clock;
    options.shipped_relay_config = data.path() / "shipped_relay_config.json";
    options.tray = false;
    options.offer_autostart = false;
    options.autostart_folder = home.path() / "autostart";
    options.first_update_check = std::chrono::hours(1);
    // adjust runs after all defaults are set, so it can override any of them.
    if (adjust) {
        adjust(options);
    }
    window_ = std::make_unique<MainWindow>(std::move(options));
    window_->show();
    // The listener has reported whether it could bind.
    EXPECT_TRUE(wait_until([this] {
        return !window_->lan_badge()->text().contains(QStringLiteral("inicializando"));
    }));
}

AppFixture::~AppFixture() {
    // The window is destroyed and its deferred deletes flushed while the temporary folders and the
    // desktop still exist.
    window_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

AppFixture::Request AppFixture::request_access(const std::string& name) {
    Request request;
    request.controller = std::make_unique<TestController>(port());
    // Request declares reply after controller, so reply is destroyed first, and a future from
    // std::async blocks in its destructor until the thread ends; the controller therefore outlives
    // the thread that uses this raw pointer.
    TestController* controller = request.controller.get();
    // The ID and code are read on the GUI thread, before the thread starts, and are captured by
    // value.
    const std::string id = window_->computer_id();
    const std::string pin = window_->current_pin();
    request.reply = std::async(std::launch::async, [controller, id, pin, name] {
        return controller->hello(id, pin, std::nullopt,
                                 {"tiles", "cursor", "chat", "clipboard", "resume", "filebrowser"},
                                 "", name);
    });
    return request;
}

OwnerAccessWindow* AppFixture::wait_for_panel(std::size_t count) {
    OwnerAccessWindow* found = nullptr;
    // found ends as the last visible pending panel met in the map's order; it stays null on
    // timeout.
    wait_until([&] {
        std::size_t visible = 0;
        for (const auto& entry : window_->owner_windows()) {
            OwnerAccessWindow* panel = entry.second.data();
            if (panel == nullptr) {
                continue;
            }
            if (panel->isVisible() && panel->is_pending()) {
                ++visible;
                found = panel;
            }
        }
        // With count above 1, the wait lasts until that many requests are pending at once.
        return visible >= count;
    });
    return found;
}

std::unique_ptr<TestController> AppFixture::admit(nlohmann::json* hello_ok) {
    auto request = request_access();
    OwnerAccessWindow* panel = wait_for_panel();
    if (panel == nullptr) {
        ADD_FAILURE() << "no consent panel appeared";
        return nullptr;
    }
    panel->allow_button()->click();
    // get() blocks until the host, now allowed, answers the hello on the other thread.
    auto reply = request.reply.get();
    EXPECT_EQ(reply.value("type", ""), "hello_ok") << reply.dump();
    if (hello_ok != nullptr) {
        *hello_ok = reply;
    }
    return std::move(request.controller);
}

}  // namespace ondalume::test
